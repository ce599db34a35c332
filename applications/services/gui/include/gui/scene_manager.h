// The scene manager: a stack of scene ids over a constant table of scenes
// (enter, event, exit callbacks and a data block each). It takes no lock;
// one manager is used by one thread at a time.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SceneManager SceneManager;
typedef void SceneData;

typedef enum : uint8_t {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event;
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    uint32_t data_size;
} Scene;

typedef const Scene* const SceneArray[];

#define SCENE_MANAGER_NO_SCENE 0xFFFFFFFFu

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context);
void scene_manager_free(SceneManager* manager);
void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id);
bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id);
bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event);
uint32_t scene_manager_get_current_scene_id(const SceneManager* manager);
const Scene* scene_manager_get_current_scene(const SceneManager* manager);
SceneData* scene_manager_get_scene_data(const SceneManager* manager, uint32_t scene_id);

#ifdef __cplusplus
}
#endif
