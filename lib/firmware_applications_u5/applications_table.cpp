// The product's service table. Services join it as they are built; the order
// is only the order of thread creation, since services find each other through
// the record registry rather than by waiting for one another.
#include "applications.h"

extern "C" {

// A zero-length array is not valid C++, so the table keeps one slot that the
// count excludes until the first service lands.
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {nullptr, nullptr, nullptr, 0, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = 0;

const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {
    {nullptr, 0},
};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 0;
}
