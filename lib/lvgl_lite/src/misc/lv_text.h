/**
 * @file lv_text.h
 * UTF-8 text measurement and line breaking.
 */
#ifndef LV_TEXT_H
#define LV_TEXT_H

#include "lv_types.h"
#include "lv_area.h"
#include "../draw/lv_draw.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Next code point at *i (advanced past it); invalid bytes count as one character each. */
uint32_t lv_text_encoded_next(const char * txt, uint32_t * i);
/** Byte length of the UTF-8 sequence starting with `first_byte`'s char (1 for invalid bytes). */
uint8_t lv_text_encoded_size(const char * txt);
/** Number of characters in txt. */
uint32_t lv_text_get_encoded_length(const char * txt);
/** Byte index of the letter_id-th character. */
uint32_t lv_text_encoded_get_char_id(const char * txt, uint32_t letter_id);

/**
 * Byte length of the next line of txt: breaks at '\n' (included), or before
 * a word that would exceed max_width (long words are cut). *used_width gets the
 * pixel width of the line without trailing spaces. max_width < 0: no wrapping.
 */
uint32_t lv_text_get_next_line(const char * txt, const lv_font_t * font, int32_t letter_space,
                               int32_t max_width, int32_t * used_width, lv_text_flag_t flag);
/** Pixel width of the first `length` bytes. */
int32_t lv_text_get_width(const char * txt, uint32_t length, const lv_font_t * font, int32_t letter_space);
/** Size of the laid-out text; max_width is the wrap width (LV_COORD_MAX = none). */
void lv_text_get_size(lv_point_t * size_res, const char * text, const lv_font_t * font, int32_t letter_space,
                      int32_t line_space, int32_t max_width, lv_text_flag_t flag);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_TEXT_H */
