/* Default memory hooks of the engine: the C heap. The firmware links its own
 * definitions instead, which route to the device heap. */
#include <stdlib.h>

#include "ff.h"

void* ff_memalloc(UINT msize) {
    return malloc(msize);
}

void ff_memfree(void* mblock) {
    free(mblock);
}
