// The Si917 stages: one image through the coprocessor updater, its upload
// and install progress turned into the task's stage progress.
#include "update_executor_task_i.h"

#include <mivo/core.h>
#include <sl_updater/sl_updater.h>

namespace {

// Moves a Write stage to its Install stage the first time the updater reports that it is awaiting
// install; after the move the stage no longer matches, so later reports in that phase change
// nothing. Every report then sets the stage percent, capped at 100.
void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
    auto* task = static_cast<UpdateExecutorTask*>(context);
    mivo_check(task);
    if (phase == SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL) {
        if (task->state.stage == UpdateExecutorTaskStage917RadioWrite) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917RadioInstall, 0);
        } else if (task->state.stage == UpdateExecutorTaskStage917Write) {
            update_executor_task_set_progress(task, UpdateExecutorTaskStage917Install, 0);
        }
    }
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percent > 100 ? 100 : percent);
}

}  // namespace

// use_stack_image picks the radio path and stages, otherwise the Si917 firmware ones. On success
// the Install stage is set to 100 even if the awaiting-install phase was never reported.
extern "C" bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image) {
    mivo_check(task);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const MivoString* path =
        updater_manifest_get_path(manifest, use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917);
    update_executor_task_set_progress(
        task, use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write, 0);
    const bool ok = sl_updater_install_image(mivo_string_get_cstr(path), use_stack_image,
                                             update_task_sl_updater_progress_callback, task);
    if (ok) {
        update_executor_task_set_progress(
            task, use_stack_image ? UpdateExecutorTaskStage917RadioInstall : UpdateExecutorTaskStage917Install, 100);
    }
    return ok;
}
