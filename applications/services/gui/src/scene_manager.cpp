// Scene manager: scene ids on a growable stack, data blocks allocated once.
#include <gui/scene_manager.h>

#include <mivo/core.h>

#include <stdlib.h>
#include <string.h>

namespace {

// ids[size - 1] is the current scene, and size 0 means no scene.
struct SceneIdStack {
    uint32_t size;
    uint32_t capacity;
    uint32_t* ids;
};

void stack_push(SceneIdStack* stack, uint32_t id) {
    // The stack grows by doubling, starting at 4 slots: 0, then 4, 8, 16.
    mivo_assert(stack->size <= stack->capacity);
    if (stack->size == stack->capacity) {
        uint32_t capacity = stack->capacity ? stack->capacity * 2 : 4;
        stack->ids = static_cast<uint32_t*>(realloc(stack->ids, capacity * sizeof(uint32_t)));
        stack->capacity = capacity;
    }
    stack->ids[stack->size++] = id;
}

}  // namespace

// One data block per scene is allocated up front and kept for the manager's lifetime, so a scene's
// data persists between enter and exit.
struct SceneManager {
    const SceneArray* scenes;
    void** scene_data;
    uint32_t scene_count;
    SceneIdStack scene_id_stack;
    void* context;
};

static const Scene* scene_of(const SceneManager* manager, uint32_t id) {
    // There is no range check here; callers check scene_id against scene_count first.
    return (*manager->scenes)[id];
}

extern "C" {

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context) {
    mivo_check(scenes);
    mivo_check(scene_count > 0);
    SceneManager* manager = static_cast<SceneManager*>(calloc(1, sizeof(SceneManager)));
    manager->scenes = scenes;
    manager->scene_count = scene_count;
    manager->context = context;
    manager->scene_data = static_cast<void**>(calloc(scene_count, sizeof(void*)));
    for (uint32_t i = 0; i < scene_count; ++i) {
        uint32_t size = scene_of(manager, i)->data_size;
        // Scenes with a data_size of 0 keep a null data pointer.
        if (size > 0) manager->scene_data[i] = calloc(1, size);
    }
    return manager;
}

void scene_manager_free(SceneManager* manager) {
    mivo_check(manager);
    const Scene* current = scene_manager_get_current_scene(manager);
    // Only the current scene is exited; scenes lower on the stack get no exit callback.
    if (current) current->exit_callback(manager->context);
    free(manager->scene_id_stack.ids);
    for (uint32_t i = 0; i < manager->scene_count; ++i) free(manager->scene_data[i]);
    free(manager->scene_data);
    free(manager);
}

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id) {
    mivo_check(manager);
    mivo_check(scene_id < manager->scene_count);
    const Scene* current = scene_manager_get_current_scene(manager);
    // The old scene exits before the push, and the new one enters after it, so the current id
    // during enter is the new scene.
    if (current) current->exit_callback(manager->context);
    stack_push(&manager->scene_id_stack, scene_id);
    scene_of(manager, scene_id)->enter_callback(manager->context);
}

bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id) {
    mivo_check(manager);
    mivo_check(scene_id < manager->scene_count);
    SceneIdStack* stack = &manager->scene_id_stack;
    // On an empty stack, nothing is replaced, no callbacks run and false is returned.
    if (stack->size == 0) return false;
    scene_of(manager, stack->ids[stack->size - 1])->exit_callback(manager->context);
    // The top entry is overwritten in place, so the stack depth is unchanged.
    stack->ids[stack->size - 1] = scene_id;
    scene_of(manager, scene_id)->enter_callback(manager->context);
    return true;
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event) {
    mivo_check(manager);
    const Scene* current = scene_manager_get_current_scene(manager);
    if (!current) return false;
    SceneManagerEvent event = {SceneManagerEventTypeCustom, custom_event};
    // Only the current scene gets the event, and its return value says whether it handled the
    // event.
    return current->event_callback(&event, manager->context);
}

uint32_t scene_manager_get_current_scene_id(const SceneManager* manager) {
    mivo_check(manager);
    const SceneIdStack* stack = &manager->scene_id_stack;
    // An empty stack yields SCENE_MANAGER_NO_SCENE.
    return stack->size ? stack->ids[stack->size - 1] : SCENE_MANAGER_NO_SCENE;
}

const Scene* scene_manager_get_current_scene(const SceneManager* manager) {
    uint32_t id = scene_manager_get_current_scene_id(manager);
    // This relies on scene_manager_get_current_scene_id for the manager check; it returns null
    // with no scene.
    return id == SCENE_MANAGER_NO_SCENE ? nullptr : scene_of(manager, id);
}

SceneData* scene_manager_get_scene_data(const SceneManager* manager, uint32_t scene_id) {
    mivo_check(manager);
    // Data may be fetched only for the scene that is currently on top.
    mivo_check(scene_id == scene_manager_get_current_scene_id(manager), "SceneManager: data of a scene not current");
    return manager->scene_data[scene_id];
}

}  // extern "C"
