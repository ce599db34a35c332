// The update screens: install (stage text, percentage, two bars), success
// (spinners while the device restarts) and failure (message and code), each
// drawn on both displays at once. They are the scenes of the executor's
// scene manager; its context is the executor's view below.
#pragma once

#include <stdint.h>

#include <gui/gui.h>
#include <gui/scene_manager.h>
#include <gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UpdateExecutorSceneInstall = 0,
    UpdateExecutorSceneSuccess = 1,
    UpdateExecutorSceneFail = 2,
    UpdateExecutorSceneCount = 3,
} UpdateExecutorScene;

// What the scenes read of the update executor: the GUI, the scene manager
// over these scenes, the two containers under the main layer's back and
// front roots, and the last status text and overall percentage.
typedef struct {
    Gui* gui;
    SceneManager* scene_manager;
    Widget* back_container;
    Widget* front_container;
    const char* update_status;
    uint8_t update_percent;
} UpdateExecutorSceneContext;

extern const SceneArray update_executor_scenes;

extern const Scene update_executor_scene_install;
extern const Scene update_executor_scene_success;
extern const Scene update_executor_scene_fail;

// Built-in icons (1-bit indexed, entry 0 transparent).
extern const lv_image_dsc_t I_install_back_12x12;
extern const lv_image_dsc_t I_fail_back_12x12;
extern const lv_image_dsc_t I_fail_front_8x8;

#ifdef __cplusplus
}
#endif
