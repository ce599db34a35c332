/**
 * @file lv_label.h
 */
#ifndef LV_LABEL_H
#define LV_LABEL_H

#include "../core/lv_obj.h"
#include "../misc/lv_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_LABEL_TEXT_SELECTION_OFF 0xFFFF
#define LV_LABEL_POS_LAST 0xFFFF

typedef enum {
    LV_LABEL_LONG_WRAP = 0,
    LV_LABEL_LONG_DOT = 1,
    LV_LABEL_LONG_SCROLL = 2,
    LV_LABEL_LONG_SCROLL_CIRCULAR = 3,
    LV_LABEL_LONG_CLIP = 4,
    LV_LABEL_LONG_MODE_WRAP = LV_LABEL_LONG_WRAP,
    LV_LABEL_LONG_MODE_DOTS = LV_LABEL_LONG_DOT,
    LV_LABEL_LONG_MODE_SCROLL = LV_LABEL_LONG_SCROLL,
    LV_LABEL_LONG_MODE_SCROLL_CIRCULAR = LV_LABEL_LONG_SCROLL_CIRCULAR,
    LV_LABEL_LONG_MODE_CLIP = LV_LABEL_LONG_CLIP,
} lv_label_long_mode_t;

typedef struct {
    lv_obj_t obj;
    char * text;
    char * dot_text;          /**< text shown in DOT mode when it does not fit, else NULL */
    lv_timer_t * scroll_timer; /**< drives the scrolling modes */
    uint32_t scroll_start;    /**< tick when the scroll animation (re)started */
    lv_point_t offset;        /**< current scroll offset of the text */
    lv_point_t text_size;     /**< last laid-out text size */
    uint8_t static_txt : 1;
    uint8_t expand : 1;
    uint8_t long_mode : 3;
} lv_label_t;

extern const lv_obj_class_t lv_label_class;

lv_obj_t * lv_label_create(lv_obj_t * parent);
/** Copy text (NULL: keep and refresh the current text). */
void lv_label_set_text(lv_obj_t * obj, const char * text);
void lv_label_set_text_fmt(lv_obj_t * obj, const char * fmt, ...) __attribute__((format(printf, 2, 3)));
/** Show text without copying it; it must outlive the label or the next set_text. */
void lv_label_set_text_static(lv_obj_t * obj, const char * text);
void lv_label_set_long_mode(lv_obj_t * obj, lv_label_long_mode_t long_mode);
char * lv_label_get_text(const lv_obj_t * obj);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t * obj);
/** Index of the character under `pos_in` (label-relative); for DOT mode and hit tests. */
uint32_t lv_label_get_letter_on(const lv_obj_t * obj, lv_point_t * pos_in, bool bidi);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_LABEL_H */
