// Planted fault: getline hands back memory from the C library's heap, which
// the firmware would later give to its own free.
#include <stdio.h>
#include <stdlib.h>

long planted_getline(FILE* file) {
    char* line = nullptr;
    size_t size = 0;
    long n = getline(&line, &size, file);
    free(line);
    return n;
}
