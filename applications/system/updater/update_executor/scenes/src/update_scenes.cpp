// The three update scenes. Each callback does its graphics work under the
// GUI lock; the success scene's wait happens outside it so that the GUI
// thread keeps the spinners turning.
#include <update_executor/update_executor_scenes.h>

#include <gui/modules/anim_player.h>
#include <gui/modules/flex_layout.h>
#include <gui/modules/image.h>
#include <gui/modules/label.h>
#include <gui/modules/progress_bar.h>
#include <mivo/core.h>

#define FONT_5 "/ext/shared/fonts/dorv_regular_5.font"
#define FONT_7 "/ext/shared/fonts/dorv_regular_7.font"
#define FONT_9 "/ext/shared/fonts/dorv_regular_9.font"
#define SPINNER_BACK "/ext/shared/animations/spinner_back_16x16.anim"
#define SPINNER_FRONT "/ext/shared/animations/spinner_front_8x8.anim"
// Milliseconds the success scene's event callback sleeps before returning.
#define SUCCESS_HOLD_MS 1500

namespace {

// Opaque gray used for the secondary status text on the install and fail screens.
const Color kGray = {0x77, 0x77, 0x77, 0xFF};

// Per-scene storage that the scene manager sizes from sizeof(InstallScene); the labels and bars
// are kept so on_event can update them, and the two roots are kept so on_exit can free them.
struct InstallScene {
    FlexLayout* back_flex;
    Label* back_status_percent_label;
    Label* back_extras_label;
    ProgressBar* back_progress_bar;
    FlexLayout* front_flex;
    Label* front_status_percent_label;
    ProgressBar* front_progress_bar;
};

// Only the roots are kept because nothing on this screen changes after it is built.
struct SuccessScene {
    FlexLayout* back_flex;
    FlexLayout* front_flex;
};

// The extras label is kept so on_event can show the status text that explains the failure.
struct FailScene {
    FlexLayout* back_flex;
    Label* back_extras_label;
    FlexLayout* front_flex;
};

// Every callback goes through this helper, so a null context stops at the check instead of being
// dereferenced.
UpdateExecutorSceneContext* scene_context(void* context) {
    mivo_check(context);
    return static_cast<UpdateExecutorSceneContext*>(context);
}

// Fetches the storage for scene id; T must be the struct whose sizeof the matching Scene entry
// declares.
template <typename T>
T* scene_data(UpdateExecutorSceneContext* ctx, UpdateExecutorScene id) {
    return static_cast<T*>(scene_manager_get_scene_data(ctx->scene_manager, id));
}

// Column under parent with the given spacing, main-axis and cross-axis alignment; track alignment
// is always Start.
FlexLayout* column(Widget* parent, int32_t spacing, FlexLayoutAlign main, FlexLayoutAlign cross) {
    FlexLayout* flex = flex_layout_alloc(parent, FlexLayoutTypeColumn);
    flex_layout_set_spacing(flex, spacing);
    flex_layout_set_align(flex, main, cross, FlexLayoutAlignStart);
    return flex;
}

// The back status line: an icon and a heading side by side.
FlexLayout* back_status_line(FlexLayout* back_flex, const lv_image_dsc_t* icon) {
    FlexLayout* row = flex_layout_alloc(flex_layout_get_base(back_flex), FlexLayoutTypeRow);
    flex_layout_set_spacing(row, 5);
    flex_layout_set_align(row, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    widget_set_height_content(flex_layout_get_base(row));
    Image* image = image_alloc(flex_layout_get_base(row));
    image_set_source(image, icon);
    widget_set_size_content(image_get_base(image));
    return row;
}

// Sized to its content so that the flex layouts place it by its text width.
Label* content_label(Widget* parent, const char* text) {
    Label* label = label_alloc(parent);
    label_set_text(label, text);
    widget_set_size_content(label_get_base(label));
    return label;
}

// Only the two roots are freed; every other widget of a scene was allocated under one of them.
void free_layouts(FlexLayout* back_flex, FlexLayout* front_flex) {
    flex_layout_free(back_flex);
    flex_layout_free(front_flex);
}

// ---- install ---------------------------------------------------------------------

void install_scene_on_enter(void* context) {
    UpdateExecutorSceneContext* ctx = scene_context(context);
    InstallScene* scene = scene_data<InstallScene>(ctx, UpdateExecutorSceneInstall);
    // The whole tree is built under the lock so that the GUI thread never draws it half-built.
    gui_lock(ctx->gui);

    scene->back_flex = column(ctx->back_container, 6, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    widget_set_padding(flex_layout_get_base(scene->back_flex), 4, 4, 0, 0);
    FlexLayout* row = back_status_line(scene->back_flex, &I_install_back_12x12);
    content_label(flex_layout_get_base(row), "Installing");
    // Starts empty and stays so until the first custom event supplies a percentage.
    scene->back_status_percent_label = content_label(flex_layout_get_base(row), "");
    scene->back_progress_bar = progress_bar_alloc(flex_layout_get_base(scene->back_flex));
    widget_set_height(progress_bar_get_base(scene->back_progress_bar), 8);
    // Shows the worker's latest status text in small gray type under the bar.
    scene->back_extras_label = label_alloc(flex_layout_get_base(scene->back_flex));
    label_set_font(scene->back_extras_label, FONT_7);
    label_set_text_color(scene->back_extras_label, kGray);

    scene->front_flex = column(ctx->front_container, 2, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    // Plain container holding the heading on the left and the percentage on the right in one line,
    // as tall as its content.
    Widget* status = widget_alloc(flex_layout_get_base(scene->front_flex));
    widget_set_height_content(status);
    Label* heading = label_alloc(status);
    label_set_text(heading, "Installing");
    widget_set_align(label_get_base(heading), AlignLeftMid);
    scene->front_status_percent_label = label_alloc(status);
    widget_set_align(label_get_base(scene->front_status_percent_label), AlignRightMid);
    scene->front_progress_bar = progress_bar_alloc(flex_layout_get_base(scene->front_flex));
    widget_set_height(progress_bar_get_base(scene->front_progress_bar), 4);

    gui_unlock(ctx->gui);
}

bool install_scene_on_event(const SceneManagerEvent* event, void* context) {
    UpdateExecutorSceneContext* ctx = scene_context(context);
    InstallScene* scene = scene_data<InstallScene>(ctx, UpdateExecutorSceneInstall);
    // Events of other types are reported as handled without touching the widgets.
    if (event->type != SceneManagerEventTypeCustom) return true;
    // Read once so that both screens show the same value; for example 42 gives "(42%)" on the
    // back, "42%" on the front and both bars at 42.
    unsigned percent = ctx->update_percent;
    gui_lock(ctx->gui);
    label_set_text_fmt(scene->back_status_percent_label, "(%u%%)", percent);
    progress_bar_set_value(scene->back_progress_bar, (int32_t)percent);
    // A null status clears the line instead of passing null to the label.
    label_set_text(scene->back_extras_label, ctx->update_status ? ctx->update_status : "");
    label_set_text_fmt(scene->front_status_percent_label, "%u%%", percent);
    progress_bar_set_value(scene->front_progress_bar, (int32_t)percent);
    gui_unlock(ctx->gui);
    return true;
}

void install_scene_on_exit(void* context) {
    UpdateExecutorSceneContext* ctx = scene_context(context);
    InstallScene* scene = scene_data<InstallScene>(ctx, UpdateExecutorSceneInstall);
    gui_lock(ctx->gui);
    // Taken under the lock like the build, since the GUI thread may be drawing these widgets.
    free_layouts(scene->back_flex, scene->front_flex);
    gui_unlock(ctx->gui);
}

// ---- success ---------------------------------------------------------------------------

void success_scene_on_enter(void* context) {
    UpdateExecutorSceneContext* ctx = scene_context(context);
    SuccessScene* scene = scene_data<SuccessScene>(ctx, UpdateExecutorSceneSuccess);
    gui_lock(ctx->gui);

    // Unlike the other back columns, this one is sized to its content and centered, so the spinner
    // and text sit in the middle of the screen.
    scene->back_flex = column(ctx->back_container, 6, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    widget_set_size_content(flex_layout_get_base(scene->back_flex));
    widget_set_align(flex_layout_get_base(scene->back_flex), AlignCenter);
    AnimPlayer* back_spinner = anim_player_alloc(flex_layout_get_base(scene->back_flex));
    anim_player_set_source(back_spinner, SPINNER_BACK);
    widget_set_size_content(anim_player_get_base(back_spinner));
    Label* back_label = label_alloc(flex_layout_get_base(scene->back_flex));
    label_set_text_font_size(back_label, LabelFontSizeLarge);
    label_set_text(back_label, "Restarting device...");
    label_set_font(back_label, FONT_9);
    widget_set_size_content(label_get_base(back_label));

    // Front screen: a row with the small spinner followed by the text, aligned to the left edge
    // and vertically centered.
    scene->front_flex = flex_layout_alloc(ctx->front_container, FlexLayoutTypeRow);
    flex_layout_set_spacing(scene->front_flex, 2);
    widget_set_size_content(flex_layout_get_base(scene->front_flex));
    widget_set_align(flex_layout_get_base(scene->front_flex), AlignLeftMid);
    AnimPlayer* front_spinner = anim_player_alloc(flex_layout_get_base(scene->front_flex));
    anim_player_set_source(front_spinner, SPINNER_FRONT);
    widget_set_size_content(anim_player_get_base(front_spinner));
    content_label(flex_layout_get_base(scene->front_flex), "Restarting device...");

    gui_unlock(ctx->gui);
}

bool success_scene_on_event(const SceneManagerEvent* event, void* context) {
    // Validates the context only; this scene has no data to update.
    scene_context(context);
    // Only custom events are expected here; any other type fails the check.
    mivo_check(event->type == SceneManagerEventTypeCustom, "UpdateScenes: unexpected event");
    // Keep the restart screen up before the worker goes on to reset.
    mivo_delay_ms(SUCCESS_HOLD_MS);
    // Returned after the hold, so the caller that sent the event is blocked for SUCCESS_HOLD_MS.
    return true;
}

void success_scene_on_exit(void* context) {
    UpdateExecutorSceneContext* ctx = scene_context(context);
    SuccessScene* scene = scene_data<SuccessScene>(ctx, UpdateExecutorSceneSuccess);
    gui_lock(ctx->gui);
    free_layouts(scene->back_flex, scene->front_flex);
    gui_unlock(ctx->gui);
}

// ---- failure ------------------------------------------------------------------------------

void fail_scene_on_enter(void* context) {
    UpdateExecutorSceneContext* ctx = scene_context(context);
    FailScene* scene = scene_data<FailScene>(ctx, UpdateExecutorSceneFail);
    gui_lock(ctx->gui);

    // Same padded column as the install screen, with the failure icon in place of the install one.
    scene->back_flex = column(ctx->back_container, 6, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    widget_set_padding(flex_layout_get_base(scene->back_flex), 4, 4, 0, 0);
    FlexLayout* row = back_status_line(scene->back_flex, &I_fail_back_12x12);
    Label* heading = label_alloc(flex_layout_get_base(row));
    label_set_text(heading, "Update failed");
    label_set_font(heading, FONT_9);
    widget_set_size_content(label_get_base(heading));

    Label* description = label_alloc(flex_layout_get_base(scene->back_flex));
    // Wraps the fixed explanation over several lines instead of letting it run past the width.
    label_set_long_content_mode(description, LabelLongContentModeWrap, 0);
    label_set_font(description, FONT_5);
    label_set_text(description, "An error occurred during the update. Try again later.");

    // Filled by on_event with the status text in small gray type; empty until then.
    scene->back_extras_label = label_alloc(flex_layout_get_base(scene->back_flex));
    label_set_text_font_size(scene->back_extras_label, LabelFontSizeSmall);
    label_set_text_color(scene->back_extras_label, kGray);

    // Front screen: the failure icon followed by a short heading, aligned left and centered
    // vertically.
    scene->front_flex = flex_layout_alloc(ctx->front_container, FlexLayoutTypeRow);
    flex_layout_set_spacing(scene->front_flex, 2);
    widget_set_size_content(flex_layout_get_base(scene->front_flex));
    widget_set_align(flex_layout_get_base(scene->front_flex), AlignLeftMid);
    Image* icon = image_alloc(flex_layout_get_base(scene->front_flex));
    image_set_source(icon, &I_fail_front_8x8);
    widget_set_size_content(image_get_base(icon));
    content_label(flex_layout_get_base(scene->front_flex), "Update failed");

    gui_unlock(ctx->gui);
}

bool fail_scene_on_event(const SceneManagerEvent* event, void* context) {
    UpdateExecutorSceneContext* ctx = scene_context(context);
    FailScene* scene = scene_data<FailScene>(ctx, UpdateExecutorSceneFail);
    // Unlike the install scene, a non-custom event here fails the check instead of being ignored.
    mivo_check(event->type == SceneManagerEventTypeCustom, "UpdateScenes: unexpected event");
    gui_lock(ctx->gui);
    // Falls back to an empty string when no status was set.
    label_set_text(scene->back_extras_label, ctx->update_status ? ctx->update_status : "");
    gui_unlock(ctx->gui);
    return true;
}

void fail_scene_on_exit(void* context) {
    UpdateExecutorSceneContext* ctx = scene_context(context);
    FailScene* scene = scene_data<FailScene>(ctx, UpdateExecutorSceneFail);
    gui_lock(ctx->gui);
    free_layouts(scene->back_flex, scene->front_flex);
    gui_unlock(ctx->gui);
}

}  // namespace

extern "C" {

// Each entry lists enter, exit and event callbacks, then the data size the scene manager allocates
// for scene_data.
const Scene update_executor_scene_install = {install_scene_on_enter, install_scene_on_exit, install_scene_on_event,
                                             sizeof(InstallScene)};
const Scene update_executor_scene_success = {success_scene_on_enter, success_scene_on_exit, success_scene_on_event,
                                             sizeof(SuccessScene)};
const Scene update_executor_scene_fail = {fail_scene_on_enter, fail_scene_on_exit, fail_scene_on_event,
                                          sizeof(FailScene)};

// Order matches UpdateExecutorScene values 0 to 2, so an enum value indexes its own Scene.
const SceneArray update_executor_scenes = {
    &update_executor_scene_install,
    &update_executor_scene_success,
    &update_executor_scene_fail,
};

}  // extern "C"
