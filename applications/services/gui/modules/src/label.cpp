// Label module.
#include <gui/modules/label.h>

#include <font_registry/font_registry.h>
#include <mivo/core.h>

#include <stdarg.h>

// The inner label shows text's buffer statically without copying it, so text must outlive the
// inner label. loaded_font is the font obtained from the registry, if any; it is unloaded when
// replaced or when the label is destroyed.
struct Label {
    Widget base;
    lv_obj_t* label;
    MivoString* text;
    FontRegistry* font_registry;
    const lv_font_t* loaded_font;
};

static void label_lvgl_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Label* label = reinterpret_cast<Label*>(obj);
    // The string is created before the inner label, so the static text points at a valid, empty
    // string from the start.
    label->text = mivo_string_alloc();
    label->font_registry = static_cast<FontRegistry*>(mivo_record_open(RECORD_FONT_REGISTRY));
    label->loaded_font = nullptr;
    label->label = lv_label_create(obj);
    // Since the text is set statically, every change to text must be followed by this call again.
    // That makes the label re-read a buffer that may have moved.
    lv_label_set_text_static(label->label, mivo_string_get_cstr(label->text));
}

static void label_lvgl_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Label* label = reinterpret_cast<Label*>(obj);
    // Children go first: the inner label that showed this string is gone.
    mivo_string_free(label->text);
    // A font is unloaded only if label_set_font loaded one; theme fonts are never unloaded here.
    if (label->loaded_font) font_registry_unload_font(label->font_registry, label->loaded_font);
    mivo_record_close(RECORD_FONT_REGISTRY);
}

// A label sized to content shrinks to its text; a label given a size makes
// its text wrap or cut at that size.
static void label_lvgl_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    (void)class_p;
    if (lv_obj_event_base(&label_lvgl_class, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) != LV_EVENT_SIZE_CHANGED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    Label* label = reinterpret_cast<Label*>(obj);
    // The style size, not the resolved size, tells content sizing apart from a fixed size. For
    // example, an outer width of 100 px gives the inner label 100% width, so text wraps at 100 px;
    // a content width stays content.
    int32_t w = lv_obj_get_style_width(obj, LV_PART_MAIN);
    int32_t h = lv_obj_get_style_height(obj, LV_PART_MAIN);
    lv_obj_set_size(label->label, w == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100),
                    h == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100));
}

const lv_obj_class_t label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = label_lvgl_constructor,
    .destructor_cb = label_lvgl_destructor,
    .event_cb = label_lvgl_event,
    .user_data = nullptr,
    .name = "widget-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(Label),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

Label* label_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&label_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Label*>(obj);
}

Widget* label_get_base(Label* label) {
    mivo_check(label);
    return &label->base;
}

void label_set_text(Label* label, const char* text) {
    mivo_check(label);
    mivo_check(text);
    // The string is updated first and the label is then re-pointed at its buffer, because the
    // update may reallocate it.
    mivo_string_set_str(label->text, text);
    lv_label_set_text_static(label->label, mivo_string_get_cstr(label->text));
}

void label_set_text_fmt(Label* label, const char* fmt, ...) {
    mivo_check(label);
    mivo_check(fmt);
    va_list args;
    va_start(args, fmt);
    // The text is formatted into a temporary string, copied into text, and the temporary is freed.
    MivoString* text = mivo_string_alloc_vprintf(fmt, args);
    va_end(args);
    mivo_string_set(label->text, text);
    mivo_string_free(text);
    lv_label_set_text_static(label->label, mivo_string_get_cstr(label->text));
}

const char* label_get_text(Label* label) {
    mivo_check(label);
    return mivo_string_get_cstr(label->text);
}

void label_set_text_color(Label* label, Color color) {
    mivo_check(label);
    lv_obj_set_style_text_color(label->label, lv_color_make(color.red, color.green, color.blue), 0);
    // Alpha is applied as a separate text opacity, since the color is built from the RGB parts
    // only.
    lv_obj_set_style_text_opa(label->label, color.alpha, 0);
}

void label_set_text_font_size(Label* label, LabelFontSize size) {
    mivo_check(label);
    const lv_font_t* font = nullptr;
    // The three sizes map to the theme's small, normal and large fonts. Any other value crashes.
    switch (size) {
    case LabelFontSizeSmall:
        font = lv_theme_get_font_small(&label->base.obj);
        break;
    case LabelFontSizeNormal:
        font = lv_theme_get_font_normal(&label->base.obj);
        break;
    case LabelFontSizeLarge:
        font = lv_theme_get_font_large(&label->base.obj);
        break;
    default:
        mivo_crash("Label: font size out of range");
    }
    lv_obj_set_style_text_font(label->label, font, 0);
}

void label_set_text_align(Label* label, TextAlign align) {
    mivo_check(label);
    // The alignment is cast straight to lv_text_align_t, so the enum order must match the
    // library's.
    mivo_check((unsigned)align < TextAlignMax);
    lv_obj_set_style_text_align(label->label, (lv_text_align_t)align, 0);
}

void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration) {
    mivo_check(label);
    mivo_check((unsigned)mode <= LabelLongContentModeClip);
    // The mode may go up to Clip. The duration is stored as the inner label's animation duration
    // before the mode is applied.
    lv_obj_set_style_anim_duration(label->label, duration, 0);
    lv_label_set_long_mode(label->label, (lv_label_long_mode_t)mode);
}

void label_set_font(Label* label, const char* font_path) {
    mivo_check(label);
    mivo_check(font_path);
    // The previous registry font is unloaded before the next is loaded, so each label holds at
    // most one.
    if (label->loaded_font) font_registry_unload_font(label->font_registry, label->loaded_font);
    label->loaded_font = font_registry_load_font(label->font_registry, font_path);
    lv_obj_set_style_text_font(label->label, label->loaded_font, 0);
}

const lv_font_t* label_get_font(Label* label) {
    mivo_check(label);
    // This returns the font in effect, which is either a theme font or the registry font.
    return lv_obj_get_style_text_font(label->label, LV_PART_MAIN);
}

}  // extern "C"
