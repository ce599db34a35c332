#include <update_executor/update_executor.h>

#include <gui/gui.h>
#include <gui/scene_manager.h>
#include <gui/widget.h>
#include <mivo/core.h>
#include <storage/storage.h>
#include <update_executor/update_executor_scenes.h>

#include <stdlib.h>

namespace {

// The scenes read the first member (their context); the service keeps the
// rest. The scene manager's context is the executor itself, so the view
// must stay first.
struct UpdateExecutor {
    UpdateExecutorSceneContext view;  // gui, scene_manager, both containers, update_status, update_percent
    Storage* storage;
    MivoEventLoop* event_loop;
    UpdateExecutorTask* update_task;
};

// The screen a stage asks for: success once completed, failure for the error
// stage (or anything past it), the install screen before.
UpdateExecutorScene scene_for_stage(UpdateExecutorTaskStage stage) {
    if (stage == UpdateExecutorTaskStageCompleted) return UpdateExecutorSceneSuccess;
    if (stage > UpdateExecutorTaskStageCompleted) return UpdateExecutorSceneFail;
    return UpdateExecutorSceneInstall;
}

UpdateExecutor* update_executor_alloc() {
    auto* executor = static_cast<UpdateExecutor*>(malloc(sizeof(UpdateExecutor)));
    executor->view.gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));
    executor->storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    executor->update_task = update_executor_task_alloc();
    executor->event_loop = mivo_event_loop_alloc();
    executor->view.scene_manager = scene_manager_alloc(&update_executor_scenes, UpdateExecutorSceneCount, executor);
    executor->view.update_status = "";
    executor->view.update_percent = 0;

    Gui* gui = executor->view.gui;
    gui_lock(gui);
    GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
    executor->view.back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    executor->view.front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    gui_unlock(gui);

    scene_manager_next_scene(executor->view.scene_manager, UpdateExecutorSceneInstall);

    update_executor_task_set_progress_callback(executor->update_task, update_executor_task_on_progress, executor);
    update_executor_task_start(executor->update_task);
    return executor;
}

void update_executor_free(UpdateExecutor* executor) {
    // The worker must be gone before the screens it reports to.
    update_executor_task_set_progress_callback(executor->update_task, nullptr, nullptr);
    update_executor_task_free(executor->update_task);
    scene_manager_free(executor->view.scene_manager);
    Gui* gui = executor->view.gui;
    gui_lock(gui);
    widget_free(executor->view.back_container);
    widget_free(executor->view.front_container);
    gui_unlock(gui);
    mivo_event_loop_free(executor->event_loop);
    mivo_record_close(RECORD_STORAGE);
    mivo_record_close(RECORD_GUI);
    free(executor);
}

}  // namespace

extern "C" {

void update_executor_task_on_progress(const char* status, UpdateExecutorTaskStage stage, uint8_t percent,
                                      void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    mivo_check(executor);
    executor->view.update_status = status ? status : "";
    // The bars and texts take 0..100; the worker never reports more, but a
    // wider value must not draw past the bar's end.
    executor->view.update_percent = percent > 100 ? 100 : percent;
    SceneManager* scenes = executor->view.scene_manager;
    const UpdateExecutorScene wanted = scene_for_stage(stage);
    if (scene_manager_get_current_scene_id(scenes) != static_cast<uint32_t>(wanted)) {
        scene_manager_replace_current_scene(scenes, wanted);
    }
    scene_manager_handle_custom_event(scenes, 0);
}

int32_t update_executor_srv(void* context) {
    (void)context;
    UpdateExecutor* executor = update_executor_alloc();
    // Nothing stops this loop: the worker resets the device after a good
    // update, and a failed one leaves the failure screen up.
    mivo_event_loop_run(executor->event_loop);
    update_executor_free(executor);
    return 0;
}

}  // extern "C"
