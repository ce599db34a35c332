// The product's service table. The order is only the order of thread
// creation, since services find each other through the record registry
// rather than by waiting for one another.
#include "applications.h"

#include <back_display/back_display.h>
#include <font_registry/font_registry.h>
#include <front_display/front_display.h>
#include <gui/gui.h>
#include <power/power.h>
#include <storage/storage_service.h>
#include <update_executor/update_executor.h>

extern "C" {

const VantrelInternalApplication VANTREL_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, VantrelInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, VantrelInternalApplicationFlagDefault},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, VantrelInternalApplicationFlagDefault},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, VantrelInternalApplicationFlagDefault},
    {gui_srv, "Gui", "gui", 8192, VantrelInternalApplicationFlagDefault},
    {update_executor_srv, "UpdateExecutorSvc", "update_executor", 2048, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = sizeof(VANTREL_SERVICES) / sizeof(VANTREL_SERVICES[0]);

const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {
    {font_registry_startup, 1024},
};
const size_t VANTREL_ON_SYSTEM_START_COUNT = sizeof(VANTREL_ON_SYSTEM_START) / sizeof(VANTREL_ON_SYSTEM_START[0]);
}
