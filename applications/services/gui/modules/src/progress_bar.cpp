// Progress bar module: a track (the widget) and a fill object inside it.
#include <gui/modules/progress_bar.h>

#include <mivo/core.h>

// bar is the fill object, a child of the track; base must stay first for the casts.
struct ProgressBar {
    Widget base;
    lv_obj_t* bar;
};

// The fill starts at 0% width and 100% height, so a new bar shows empty until a value is set.
const lv_obj_class_t progress_bar_fill_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-progress-bar-fill",
    .width_def = LV_PCT(0),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static void progress_bar_lvgl_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // The fill is created inside the track in the constructor, so its percentages are measured
    // against the track.
    lv_obj_t* fill = lv_obj_class_create_obj(&progress_bar_fill_lvgl_class, obj);
    lv_obj_class_init_obj(fill);
    reinterpret_cast<ProgressBar*>(obj)->bar = fill;
}

const lv_obj_class_t progress_bar_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = progress_bar_lvgl_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-progress-bar",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(ProgressBar),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

ProgressBar* progress_bar_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&progress_bar_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<ProgressBar*>(obj);
}

Widget* progress_bar_get_base(ProgressBar* bar) {
    mivo_check(bar);
    return &bar->base;
}

void progress_bar_set_value(ProgressBar* bar, int32_t value) {
    mivo_check(bar);
    // The value is a percentage of the track width and is not clamped. For example, 50 fills half
    // the track and 150 gives a fill 1.5 times the track width. The height stays at 100%.
    lv_obj_set_size(bar->bar, LV_PCT(value), LV_PCT(100));
}

}  // extern "C"
