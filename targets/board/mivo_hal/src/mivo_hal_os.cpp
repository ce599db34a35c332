/*
 * Only logs that the OS layer has initialised.
 */
#include <mivo_hal/mivo_hal_os.h>

#include "hal_common.h"

extern "C" void mivo_hal_os_init(void) {
    MIVO_LOG_I("MivoHalOs", "Init OK");
}
