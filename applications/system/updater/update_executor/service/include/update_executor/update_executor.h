// The update executor service ("UpdateExecutorSvc", record-less): shows the
// install screen on both displays, starts the update worker and turns every
// stage and progress report of the worker into the update screens (install,
// then success and the reset, or failure with its message and code).
#pragma once

#include <stdint.h>

#include <update_executor/update_executor_task.h>

#ifdef __cplusplus
extern "C" {
#endif

// Service thread entry ("UpdateExecutorSvc", 2048-byte stack): never returns
// while the device runs; the worker resets the device after a good update.
int32_t update_executor_srv(void* context);

// The worker's progress callback: `context` is the service's executor.
void update_executor_task_on_progress(const char* status, UpdateExecutorTaskStage stage, uint8_t percent,
                                      void* context);

#ifdef __cplusplus
}
#endif
