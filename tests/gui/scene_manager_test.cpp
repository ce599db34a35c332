// The scene manager on the core runtime: the stack of scene ids, the order
// of enter and exit callbacks, and the data blocks.
#include <gtest/gtest.h>

#include <gui/scene_manager.h>
#include <mivo/core.h>

#include <string>

#include "core_machine.h"

namespace {

std::string g_calls;

struct Data {
    int entered;
};

template <char Name>
void enter(void*) {
    g_calls += std::string("+") + Name;
}
template <char Name>
void leave(void*) {
    g_calls += std::string("-") + Name;
}
template <char Name>
bool on_event(const SceneManagerEvent* event, void*) {
    g_calls += std::string("e") + Name + std::to_string(event->type) + ":" + std::to_string(event->event);
    return Name == 'A';
}

const Scene kA = {enter<'A'>, leave<'A'>, on_event<'A'>, sizeof(Data)};
const Scene kB = {enter<'B'>, leave<'B'>, on_event<'B'>, sizeof(Data)};
const Scene kC = {enter<'C'>, leave<'C'>, on_event<'C'>, 0};
const SceneArray kScenes = {&kA, &kB, &kC};

core_test::RunResult on_core(const std::function<void()>& body) {
    g_calls.clear();
    return core_test::run(body);
}

TEST(SceneManager, StackCallbacksAndDataBlocks) {
    auto r = on_core([] {
        SceneManager* m = scene_manager_alloc(&kScenes, 3, nullptr);
        // Fresh: no scene, nothing entered, nothing to replace or to tell.
        EXPECT_EQ(scene_manager_get_current_scene_id(m), SCENE_MANAGER_NO_SCENE);
        EXPECT_EQ(scene_manager_get_current_scene(m), nullptr);
        EXPECT_FALSE(scene_manager_handle_custom_event(m, 1));
        EXPECT_FALSE(scene_manager_replace_current_scene(m, 1));
        EXPECT_EQ(g_calls, "");

        scene_manager_next_scene(m, 0);
        Data* a = static_cast<Data*>(scene_manager_get_scene_data(m, 0));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->entered, 0) << "zero-filled";
        a->entered = 7;
        EXPECT_TRUE(scene_manager_handle_custom_event(m, 42));

        // Replacing keeps the depth: A leaves before B enters, B's block is current.
        EXPECT_TRUE(scene_manager_replace_current_scene(m, 1));
        EXPECT_EQ(scene_manager_get_current_scene_id(m), 1u);
        EXPECT_EQ(scene_manager_get_current_scene(m), &kB);
        EXPECT_NE(scene_manager_get_scene_data(m, 1), nullptr);
        EXPECT_FALSE(scene_manager_handle_custom_event(m, 3));

        // A scene without data has none; the same id again runs exit then enter.
        scene_manager_next_scene(m, 2);
        EXPECT_EQ(scene_manager_get_scene_data(m, 2), nullptr);
        scene_manager_replace_current_scene(m, 2);

        // Back on A: its block kept what it held.
        scene_manager_replace_current_scene(m, 0);
        EXPECT_EQ(static_cast<Data*>(scene_manager_get_scene_data(m, 0))->entered, 7);
        g_calls += "|";
        scene_manager_free(m);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_EQ(g_calls, "+AeA0:42-A+BeB0:3-B+C-C+C-C+A|-A");
}

TEST(SceneManager, MisuseStopsTheSystem) {
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* reason;
    };
    const Case cases[] = {
        {"data of a scene that is not current",
         [] {
             SceneManager* m = scene_manager_alloc(&kScenes, 3, nullptr);
             scene_manager_next_scene(m, 0);
             scene_manager_get_scene_data(m, 1);
         },
         "SceneManager: data of a scene not current"},
        {"scene id out of range",
         [] { scene_manager_next_scene(scene_manager_alloc(&kScenes, 3, nullptr), 3); }, "mivo_check failed"},
        {"no scenes", [] { scene_manager_alloc(&kScenes, 0, nullptr); }, "mivo_check failed"},
    };
    for (const Case& c : cases) {
        auto r = on_core(c.body);
        EXPECT_EQ(core_test::crash_reason(r.log), c.reason) << c.what << "\n" << r.log;
    }
}

}  // namespace
