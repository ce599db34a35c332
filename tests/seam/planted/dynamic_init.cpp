// Planted fault: a global whose value is computed at start-up runs once per
// process, not once per power-on.
#include <stdlib.h>

int planted_dynamic = atoi("12");
