/**
 * @file lv_image.h
 */
#ifndef LV_IMAGE_H
#define LV_IMAGE_H

#include "../core/lv_obj.h"
#include "../draw/lv_image_dsc.h"
#include "../draw/lv_draw_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_IMAGE_SRC_VARIABLE = 0,
    LV_IMAGE_SRC_FILE = 1,
    LV_IMAGE_SRC_SYMBOL = 2,
    LV_IMAGE_SRC_UNKNOWN = 3,
} lv_image_src_t;

typedef struct {
    lv_obj_t obj;
    const void * src;        /**< descriptor, or our own copy of the path */
    lv_draw_buf_t * decoded; /**< pixels of a file source, read when the source was set */
    lv_draw_buf_t wrapped;   /**< descriptor sources viewed as a draw buffer */
    int32_t w;
    int32_t h;
    uint8_t src_type : 2;
    uint8_t cf;
} lv_image_t;

extern const lv_obj_class_t lv_image_class;

lv_obj_t * lv_image_create(lv_obj_t * parent);
/**
 * Set the source: an lv_image_dsc_t*, a file path or NULL (drop the source).
 * If the image's header cannot be read the old source is kept and a warning is
 * logged; lv_image_get_src tells the caller what is shown.
 */
void lv_image_set_src(lv_obj_t * obj, const void * src);
const void * lv_image_get_src(lv_obj_t * obj);
/** Classify a source by its first byte. */
lv_image_src_t lv_image_src_get_type(const void * src);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_IMAGE_H */
