// The update task: the worker thread that runs an update from the package on
// the card, stage by stage, and reports every change of stage and progress
// through one callback. The stages (internal flash, the two Si917 images, the
// card's resources) call `update_executor_task_set_progress`, the single
// entry for stage and progress changes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <mivo/core/mivo_string.h>
#include <mivo/core/thread.h>
#include <storage/storage.h>
#include <update_lib/update_config.h>
#include <updater_session/session_config.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UpdateExecutorTaskStageProgress = 0,  // as an argument: the stage stays, only its progress changes
    UpdateExecutorTaskStageReadManifest = 1,
    UpdateExecutorTaskStageValidateDFUImage = 2,
    UpdateExecutorTaskStageFlashWrite = 3,
    UpdateExecutorTaskStageFlashValidate = 4,
    UpdateExecutorTaskStage917RadioWrite = 5,
    UpdateExecutorTaskStage917RadioInstall = 6,
    UpdateExecutorTaskStage917Write = 7,
    UpdateExecutorTaskStage917Install = 8,
    UpdateExecutorTaskStageResourcesFileCleanup = 9,
    UpdateExecutorTaskStageResourcesDirCleanup = 10,
    UpdateExecutorTaskStageResourcesFileUnpack = 11,
    UpdateExecutorTaskStageCompleted = 12,
    UpdateExecutorTaskStageError = 13,
    UpdateExecutorTaskStageMAX = 14,
} UpdateExecutorTaskStage;

typedef enum {
    UpdateExecutorTaskStageGroupMisc = 0,
    UpdateExecutorTaskStageGroupPrepare = 2,
    UpdateExecutorTaskStageGroupFirmware = 4,
    UpdateExecutorTaskStageGroup917Radio = 8,
    UpdateExecutorTaskStageGroup917 = 16,
    UpdateExecutorTaskStageGroupResources = 32,
} UpdateExecutorTaskStageGroup;

typedef struct {
    uint8_t group;
    uint8_t weight;
} UpdateTaskStageGroupMap;

// Indexed by stage: the status text on entering it, its group and weight.
extern const char* const update_task_stage_descr[UpdateExecutorTaskStageMAX];
extern const UpdateTaskStageGroupMap update_task_stage_progress[UpdateExecutorTaskStageMAX];

typedef struct {
    UpdateExecutorTaskStage stage;
    uint8_t percent_min;
    uint8_t percent_max;
    const char* descr;
} UpdateTaskErrorDetail;

#define UPDATE_TASK_ERROR_DETAIL_COUNT 19
extern const UpdateTaskErrorDetail update_task_error_detail[UPDATE_TASK_ERROR_DETAIL_COUNT];

typedef struct {
    UpdateExecutorTaskStage stage;
    uint8_t overall_progress;
    uint8_t stage_progress;
    MivoString* status;
    uint8_t groups;  // UpdateExecutorTaskStageGroup bits of the groups that run
    uint32_t total_progress_points;
    uint32_t completed_stages_points;
} UpdateExecutorTaskState;

typedef void (*UpdateExecutorTaskProgressCallback)(const char* status, UpdateExecutorTaskStage stage, uint8_t percent,
                                                   void* context);

typedef struct UpdateExecutorTask UpdateExecutorTask;

UpdateExecutorTask* update_executor_task_alloc(void);
void update_executor_task_free(UpdateExecutorTask* task);
void update_executor_task_set_progress_callback(UpdateExecutorTask* task, UpdateExecutorTaskProgressCallback callback,
                                                void* context);
void update_executor_task_start(UpdateExecutorTask* task);
bool update_executor_task_is_running(UpdateExecutorTask* task);
const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task);

void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress);

bool update_executor_task_open_file(UpdateExecutorTask* task, const MivoString* filename);
void update_task_close_file(UpdateExecutorTask* task);
bool update_task_check_file_exists(UpdateExecutorTask* task, const MivoString* filename);

const char* update_task_get_error_message(UpdateExecutorTaskStage stage, uint8_t percent);
UpdateExecutorTaskStageGroup update_task_get_task_groups(UpdateExecutorTask* task);
void update_task_calc_completed_stages(UpdateExecutorTask* task);
bool update_executor_task_parse_manifest(UpdateExecutorTask* task);

int32_t update_executor_task_worker_general(void* context);
void update_task_worker_thread_cb(MivoThread* thread, MivoThreadState state, void* context);

// The stages.
bool update_task_write_dfu(UpdateExecutorTask* task);
bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image);
bool update_task_handle_resources(UpdateExecutorTask* task);
void update_task_cleanup_resources(UpdateExecutorTask* task);

// What the stages read of the task.
Storage* update_executor_task_get_storage(UpdateExecutorTask* task);
File* update_executor_task_get_file(UpdateExecutorTask* task);
const UpdateManifest* update_executor_task_get_manifest(UpdateExecutorTask* task);

#ifdef __cplusplus
}
#endif
