// The task object, shared by the worker and the stages.
#pragma once

#include <update_executor/update_executor_task.h>

struct UpdateExecutorTask {
    UpdateExecutorTaskState state;
    UpdateConfig* config;
    UpdaterSessionConfig session_config;
    MivoThread* thread;
    Storage* storage;
    File* file;
    UpdateExecutorTaskProgressCallback status_change_callback;
    void* status_change_callback_context;
};

// Percentages from positions, in 64 bits and never above 100: a value past
// 100 would select the wrong row of the error table.
uint8_t update_task_percent(uint64_t done, uint64_t total);
