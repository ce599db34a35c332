// Image module: a widget with an inner graphics-library image. A source
// that cannot be read shows the 9 x 9 load-error icon.
#pragma once

#include <gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Image Image;

extern const lv_obj_class_t image_lvgl_class;
// Magenta frame with a cross: shown where an image or animation is missing.
extern const lv_image_dsc_t I_load_error_9x9;

Image* image_alloc(Widget* parent);
Widget* image_get_base(Image* image);
// A file path (".image", read through the storage driver) or the address of
// a built-in descriptor. False (and the load-error icon) when unreadable.
bool image_set_source(Image* image, const void* source);
const void* image_get_source(Image* image);

#ifdef __cplusplus
}
#endif
