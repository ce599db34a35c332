// The product's storage service plus a service that runs the update worker
// straight away (no screens), so the whole update can be run through
// vantrel-sim — reset into the new firmware, boot stage, power cuts — while
// the product's table grows.
#include <applications.h>
#include <mivo/core.h>
#include <storage/storage_service.h>
#include <update_executor/update_executor_task.h>

static int32_t update_worker_service(void*) {
    UpdateExecutorTask* task = update_executor_task_alloc();
    update_executor_task_start(task);
    for (;;) mivo_delay_ms(1000);  // the worker resets the device when it is done
}

extern "C" {
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, VantrelInternalApplicationFlagDefault},
    {update_worker_service, "UpdateWorkerSrv", "update_executor", 2048, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = sizeof(VANTREL_SERVICES) / sizeof(VANTREL_SERVICES[0]);
const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 0;
}
