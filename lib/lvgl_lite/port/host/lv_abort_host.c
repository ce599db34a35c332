/**
 * @file lv_abort_host.c
 * The library stops on a failed LV_ASSERT with abort(). In the firmware image
 * the build renames that call to mivo_fw_abort, the firmware's crash report;
 * a host program that runs the library on its own ends the process instead.
 */
#include <stdlib.h>

void mivo_fw_abort(void);

void mivo_fw_abort(void)
{
    abort();
}
