/**
 * @file lv_image_dsc.h
 * The 12-byte image header and the in-memory image descriptor. The same header
 * starts every ".image" file, followed by the data exactly as in dsc->data.
 */
#ifndef LV_IMAGE_DSC_H
#define LV_IMAGE_DSC_H

#include "../misc/lv_types.h"
#include "../misc/lv_color.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_IMAGE_HEADER_MAGIC (0x19)

typedef enum {
    LV_IMAGE_FLAGS_PREMULTIPLIED = 0x0001,
    LV_IMAGE_FLAGS_COMPRESSED = 0x0008,
    LV_IMAGE_FLAGS_ALLOCATED = 0x0010,
    LV_IMAGE_FLAGS_MODIFIABLE = 0x0020,
    LV_IMAGE_FLAGS_USER1 = 0x0100,
    LV_IMAGE_FLAGS_USER2 = 0x0200,
    LV_IMAGE_FLAGS_USER3 = 0x0400,
    LV_IMAGE_FLAGS_USER4 = 0x0800,
    LV_IMAGE_FLAGS_USER5 = 0x1000,
    LV_IMAGE_FLAGS_USER6 = 0x2000,
    LV_IMAGE_FLAGS_USER7 = 0x4000,
    LV_IMAGE_FLAGS_USER8 = 0x8000,
} lv_image_flags_t;

typedef enum {
    LV_IMAGE_COMPRESS_NONE = 0,
    LV_IMAGE_COMPRESS_RLE,
    LV_IMAGE_COMPRESS_LZ4,
} lv_image_compress_t;

typedef struct {
    uint32_t magic : 8;  /**< LV_IMAGE_HEADER_MAGIC */
    uint32_t cf : 8;     /**< lv_color_format_t */
    uint32_t flags : 16; /**< lv_image_flags_t */
    uint32_t w : 16;
    uint32_t h : 16;
    uint32_t stride : 16; /**< bytes per row; 0 = computed from w and cf */
    uint32_t reserved_2 : 16;
} lv_image_header_t;

typedef struct {
    lv_image_header_t header;
    uint32_t data_size; /**< bytes at data, palette included */
    const uint8_t * data;
    const void * reserved;
} lv_image_dsc_t;

#define LV_IMAGE_DECLARE(var_name) extern const lv_image_dsc_t var_name

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_IMAGE_DSC_H */
