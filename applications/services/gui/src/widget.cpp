// The widget class and the walk that passes input down a widget tree.
#include <gui/widget.h>

#include <mivo/core.h>

// LVGL calls this for every object made from widget_lvgl_class. Scrollbars start off, so
// widget_input_feed_default ignores keys on a new widget until widget_set_scrollbar_mode turns
// them on.
static void widget_lvgl_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

// instance_size is sizeof(Widget), so LVGL allocates room for Widget's extra fields such as
// input_feed_callback. A new widget fills 100% of its parent in both directions until resized.
const lv_obj_class_t widget_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = widget_lvgl_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(Widget),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

// Every widget needs a parent, so a tree is built down from an existing widget. init_obj runs the
// constructor chain. The cast back to Widget* relies on obj sitting at the start of Widget.
Widget* widget_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&widget_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Widget*>(obj);
}

void widget_free(Widget* widget) {
    mivo_check(widget);
    // lv_obj_delete also deletes the object's children, so freeing a widget frees its whole
    // subtree.
    lv_obj_delete(&widget->obj);
}

void widget_set_width(Widget* widget, int32_t width) {
    mivo_check(widget);
    lv_obj_set_width(&widget->obj, width);
}

void widget_set_height(Widget* widget, int32_t height) {
    mivo_check(widget);
    lv_obj_set_height(&widget->obj, height);
}

void widget_set_size(Widget* widget, int32_t width, int32_t height) {
    mivo_check(widget);
    lv_obj_set_size(&widget->obj, width, height);
}

void widget_set_size_content(Widget* widget) {
    mivo_check(widget);
    // LV_SIZE_CONTENT makes the widget size itself to its children.
    lv_obj_set_size(&widget->obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
}

void widget_set_height_content(Widget* widget) {
    mivo_check(widget);
    lv_obj_set_height(&widget->obj, LV_SIZE_CONTENT);
}

void widget_set_align(Widget* widget, Align align) {
    mivo_check(widget);
    // Align values are passed straight through as lv_align_t, so they must keep LVGL's order up to
    // AlignCenter.
    mivo_check((unsigned)align <= AlignCenter);
    lv_obj_set_align(&widget->obj, (lv_align_t)align);
}

void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    mivo_check(widget);
    // Padding is set only for the main part in the default state.
    lv_obj_set_style_pad_left(&widget->obj, left, LV_PART_MAIN | LV_STATE_DEFAULT);
    lv_obj_set_style_pad_right(&widget->obj, right, LV_PART_MAIN | LV_STATE_DEFAULT);
    lv_obj_set_style_pad_top(&widget->obj, top, LV_PART_MAIN | LV_STATE_DEFAULT);
    lv_obj_set_style_pad_bottom(&widget->obj, bottom, LV_PART_MAIN | LV_STATE_DEFAULT);
}

void widget_set_hidden(Widget* widget, bool hidden) {
    mivo_check(widget);
    lv_obj_update_flag(&widget->obj, LV_OBJ_FLAG_HIDDEN, hidden);
}

void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode) {
    mivo_check(widget);
    // The mode is cast directly to lv_scrollbar_mode_t, so WidgetScrollBarMode must follow LVGL's
    // order.
    mivo_check((unsigned)mode < WidgetScrollBarModeCount);
    lv_obj_set_scrollbar_mode(&widget->obj, (lv_scrollbar_mode_t)mode);
}

void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    mivo_check(widget);
    widget->input_feed_callback = callback;
}

// This is the fallback once nothing in the subtree took the event. It handles only short Up/Down
// presses, and only while scrollbars are on. The step is an eighth of the display height, for
// example 240 px gives 30 px. The bounded scroll stops at the content's edges.
static bool widget_input_feed_default(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = &widget->obj;
    if (lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF) return false;
    if (event->type != InputTypeShort) return false;
    int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(obj)) / 8;
    if (event->key == InputKeyUp) {
        lv_obj_scroll_by_bounded(obj, 0, -step, LV_ANIM_OFF);
        return true;
    }
    if (event->key == InputKeyDown) {
        lv_obj_scroll_by_bounded(obj, 0, step, LV_ANIM_OFF);
        return true;
    }
    return false;
}

// The walk is depth first. A hidden widget blocks its whole subtree. A widget's own callback runs
// first and, if it consumes the event, the children never see it. Otherwise every widget child is
// asked, and the default scroll runs only when none consumed the event.
bool widget_input(Widget* widget, const InputEvent* event) {
    mivo_check(widget);
    mivo_check(event);
    lv_obj_t* obj = &widget->obj;
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    if (widget->input_feed_callback && widget->input_feed_callback(widget, event)) return true;
    bool consumed = false;
    uint32_t count = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < count; ++i) {
        lv_obj_t* child = lv_obj_get_child(obj, (int32_t)i);
        // Plain LVGL children (labels and the like) are skipped. Only objects of exactly this
        // class are walked.
        if (!lv_obj_has_class(child, &widget_lvgl_class)) continue;
        // widget_input is evaluated before `|| consumed`, so later siblings still receive the
        // event after an earlier one consumed it.
        consumed = widget_input(reinterpret_cast<Widget*>(child), event) || consumed;
    }
    if (consumed) return true;
    return widget_input_feed_default(widget, event);
}

}  // extern "C"
