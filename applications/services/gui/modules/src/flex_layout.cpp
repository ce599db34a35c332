// Flex layout module.
#include <gui/modules/flex_layout.h>

#include <mivo/core.h>

// A new child of a column spans its width, of a row its height; sizes set
// afterwards win.
static void flex_layout_lvgl_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    (void)class_p;
    // The base class handlers run first. Any result other than OK stops this handler.
    if (lv_obj_event_base(&flex_layout_lvgl_class, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) != LV_EVENT_CHILD_CREATED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    // The library sends the child-created event to the parent. Comparing target with current
    // target ignores events that bubble up from nested objects, and the type check limits this to
    // flex layouts.
    if (lv_event_get_target_obj(e) != obj || !lv_obj_check_type(obj, &flex_layout_lvgl_class)) return;
    lv_obj_t* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
    if (!child) return;
    // The flow is read back from the style. A column gets full-width children; every other flow is
    // treated as a row and gets full-height children.
    if (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) == LV_FLEX_FLOW_COLUMN) {
        lv_obj_set_width(child, LV_PCT(100));
    } else {
        lv_obj_set_height(child, LV_PCT(100));
    }
}

const lv_obj_class_t flex_layout_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = flex_layout_lvgl_event,
    .user_data = nullptr,
    .name = "widget-flex-layout",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(Widget),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    mivo_check(parent);
    // The type must be below FlexLayoutTypeMax. FlexLayoutTypeRow maps to a row flow and every
    // other valid type maps to a column.
    mivo_check((unsigned)type < FlexLayoutTypeMax);
    lv_obj_t* obj = lv_obj_class_create_obj(&flex_layout_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    lv_obj_set_flex_flow(obj, type == FlexLayoutTypeRow ? LV_FLEX_FLOW_ROW : LV_FLEX_FLOW_COLUMN);
    return reinterpret_cast<FlexLayout*>(obj);
}

void flex_layout_free(FlexLayout* layout) {
    mivo_check(layout);
    lv_obj_delete(&layout->obj);
}

Widget* flex_layout_get_base(FlexLayout* layout) {
    mivo_check(layout);
    // A FlexLayout is used directly as a Widget (its instance size is sizeof(Widget)), so it is
    // returned unchanged.
    return layout;
}

void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
    mivo_check(layout);
    // Spacing is the gap along the main axis: the row gap for a column, the column gap for a row.
    // Because the flow is read from the style, this reflects the flow set in flex_layout_alloc.
    if (lv_obj_get_style_flex_flow(&layout->obj, LV_PART_MAIN) == LV_FLEX_FLOW_COLUMN) {
        lv_obj_set_style_pad_row(&layout->obj, spacing, 0);
    } else {
        lv_obj_set_style_pad_column(&layout->obj, spacing, 0);
    }
}

void flex_layout_set_align(FlexLayout* layout, FlexLayoutAlign main, FlexLayoutAlign cross, FlexLayoutAlign track_cross) {
    mivo_check(layout);
    // The cross value may go up to Center, while main and track_cross may go up to SpaceBetween.
    // All three are cast straight to lv_flex_align_t, so the enum order must match the library's.
    mivo_check((unsigned)cross <= FlexLayoutAlignCenter);
    mivo_check((unsigned)main <= FlexLayoutAlignSpaceBetween);
    mivo_check((unsigned)track_cross <= FlexLayoutAlignSpaceBetween);
    lv_obj_set_flex_align(&layout->obj, (lv_flex_align_t)main, (lv_flex_align_t)cross, (lv_flex_align_t)track_cross);
}

}  // extern "C"
