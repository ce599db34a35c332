// A service table whose only service fails a check right away: the image
// must print the crash report and vantrel-sim must end with the halt status.
#include <applications.h>
#include <mivo/core.h>

static int32_t failing_service(void*) {
    mivo_delay_ms(5);
    mivo_check(false);
    return 0;
}

extern "C" {
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {failing_service, "Gui", "gui", 2048, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = 1;
const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 0;
}
