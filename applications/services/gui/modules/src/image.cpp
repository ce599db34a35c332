// Image module and the built-in load-error icon.
#include <gui/modules/image.h>

#include <mivo/core.h>

// base must stay first, because the object pointer is cast straight to Image.
struct Image {
    Widget base;
    lv_obj_t* image;
};

// The data is an 8-byte palette followed by 9 rows. Nine 1-bit pixels need 9 bits, rounded up to a
// stride of 2 bytes per row, so data_size is 8 + 9 * 2 = 26 bytes.
static const uint8_t load_error_9x9_data[] = {
    // Palette: 0 transparent, 1 magenta (blue, green, red, alpha).
    0x4C, 0x70, 0x47, 0x00, 0xFF, 0x00, 0xFF, 0xFF,
    // Rows, 2 bytes each, leftmost pixel in the top bit.
    0xFF, 0x80, 0x80, 0x80, 0xA2, 0x80, 0x94, 0x80, 0x88, 0x80,
    0x94, 0x80, 0xA2, 0x80, 0x80, 0x80, 0xFF, 0x80,
};

// This descriptor is exported. image_set_source and the animation player both fall back to it on
// load failure.
const lv_image_dsc_t I_load_error_9x9 = {
    .header = {.magic = LV_IMAGE_HEADER_MAGIC, .cf = LV_COLOR_FORMAT_I1, .flags = 0, .w = 9, .h = 9, .stride = 2,
               .reserved_2 = 0},
    .data_size = sizeof(load_error_9x9_data),
    .data = load_error_9x9_data,
    .reserved = nullptr,
};

static void image_lvgl_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    reinterpret_cast<Image*>(obj)->image = lv_image_create(obj);
}

const lv_obj_class_t image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = image_lvgl_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(Image),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

Image* image_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&image_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Image*>(obj);
}

Widget* image_get_base(Image* image) {
    mivo_check(image);
    return &image->base;
}

bool image_set_source(Image* image, const void* source) {
    mivo_check(image);
    mivo_check(source);
    // Clearing the source first means the check below sees only the result of this call, never a
    // source left from before.
    lv_image_set_src(image->image, nullptr);
    lv_image_set_src(image->image, source);
    // If the library rejected the source, the error icon is shown and false is returned.
    if (lv_image_get_src(image->image) == nullptr) {
        lv_image_set_src(image->image, &I_load_error_9x9);
        return false;
    }
    return true;
}

const void* image_get_source(Image* image) {
    mivo_check(image);
    // After a failed set, this returns the error icon, not the rejected source.
    return lv_image_get_src(image->image);
}

}  // extern "C"
