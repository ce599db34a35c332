/**
 * @file lv_image_decoder.h
 * Reading images: descriptors in memory and ".image" files (the library's own
 * binary format: the 12-byte header followed by the data). Anything that does
 * not check out (bad magic, unknown format, sizes that do not match the file,
 * compressed data) is refused with an error.
 */
#ifndef LV_IMAGE_DECODER_H
#define LV_IMAGE_DECODER_H

#include "../misc/lv_types.h"
#include "../draw/lv_image_dsc.h"
#include "../draw/lv_draw_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Header of a source (lv_image_dsc_t* or path). */
lv_result_t lv_image_decoder_get_info(const void * src, lv_image_header_t * header);
/**
 * Pixels of a source as a new draw buffer (to free with lv_draw_buf_destroy).
 * For descriptors the data is copied. NULL if the source is refused.
 */
lv_draw_buf_t * lv_image_decoder_decode(const void * src);
/** Check a header: magic, supported format, non-zero size, stride large enough. */
lv_result_t lv_image_header_check(const lv_image_header_t * header);
/** Bytes of image data (palette included) a checked header describes. */
uint32_t lv_image_header_data_size(const lv_image_header_t * header);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_IMAGE_DECODER_H */
