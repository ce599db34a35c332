/**
 * @file lv_image_decoder.c
 * Image sources: descriptors in memory and ".image" files read through lv_fs.
 * Every size in a header is checked against what is really there (the
 * descriptor's data_size, the file's length) before anything is allocated or
 * read, so a bad or truncated file is refused, never trusted.
 */
#include "lv_image_decoder.h"
#include "../widgets/lv_image.h"
#include "../misc/lv_fs.h"
#include "../misc/lv_log.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"

/* Only paths whose extension, as returned by lv_fs_get_ext, is exactly this string are read. */
#define IMAGE_FILE_EXT "image"
/* On-disk header: the magic and cf bytes, then 16-bit little-endian flags, w, h, stride and a
   reserved field. */
#define IMAGE_HEADER_SIZE 12

/* Formats the decoder accepts; lv_image_header_check refuses every other one. */
static bool cf_supported(uint32_t cf)
{
    switch(cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8:
        case LV_COLOR_FORMAT_A1:
        case LV_COLOR_FORMAT_A2:
        case LV_COLOR_FORMAT_A4:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_RGB565:
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888: return true;
        default: return false;
    }
}

/* A stride of 0 means it is computed from width and format. A non-zero stride may exceed the
   minimum (padded rows) but may not be smaller. The format and size tests come first, so the
   stride is only computed for a known format and a non-zero width. */
lv_result_t lv_image_header_check(const lv_image_header_t * header)
{
    if(header->magic != LV_IMAGE_HEADER_MAGIC) return LV_RESULT_INVALID;
    if(!cf_supported(header->cf)) return LV_RESULT_INVALID;
    if(header->w == 0 || header->h == 0) return LV_RESULT_INVALID;
    if(header->flags & LV_IMAGE_FLAGS_COMPRESSED) return LV_RESULT_INVALID;
    uint32_t min_stride = lv_draw_buf_width_to_stride(header->w, (lv_color_format_t)header->cf);
    /* the stride field has 16 bits: a wider row cannot be described */
    if(min_stride > 0xFFFF) return LV_RESULT_INVALID;
    if(header->stride != 0 && header->stride < min_stride) return LV_RESULT_INVALID;
    return LV_RESULT_OK;
}

/* Uses the header's stride, or the minimum one when it is 0, times the row count, plus the palette
   for indexed formats. Example: stride 20, h 10 and a format without a palette give 200 bytes. */
uint32_t lv_image_header_data_size(const lv_image_header_t * header)
{
    uint32_t stride = header->stride ? header->stride : lv_draw_buf_width_to_stride(header->w, (lv_color_format_t)header->cf);
    return stride * header->h + lv_draw_buf_palette_size((lv_color_format_t)header->cf);
}

/* Fills in a zero stride, so the size checks and the draw buffer use the same value. */
static void normalise(lv_image_header_t * h)
{
    if(h->stride == 0) h->stride = lv_draw_buf_width_to_stride(h->w, (lv_color_format_t)h->cf);
}

static bool is_image_file(const char * path)
{
    return lv_strcmp(lv_fs_get_ext(path), IMAGE_FILE_EXT) == 0;
}

/* Open a ".image" file and read and check its header; the file stays open on success. */
static lv_result_t open_file(const char * path, lv_fs_file_t * f, lv_image_header_t * header)
{
    /* Every failure after lv_fs_open closes the file before returning, so the caller only has to
       close it on success. */
    if(!is_image_file(path)) {
        LV_LOG_WARN("no decoder for \"%s\"", path);
        return LV_RESULT_INVALID;
    }
    lv_fs_res_t res = lv_fs_open(f, path, LV_FS_MODE_RD);
    if(res != LV_FS_RES_OK) {
        LV_LOG_WARN("cannot open \"%s\" (%d)", path, (int)res);
        return LV_RESULT_INVALID;
    }
    uint8_t b[IMAGE_HEADER_SIZE];
    uint32_t br = 0;
    res = lv_fs_read(f, b, sizeof(b), &br);
    if(res != LV_FS_RES_OK || br != sizeof(b)) {
        LV_LOG_WARN("\"%s\": truncated header", path);
        lv_fs_close(f);
        return LV_RESULT_INVALID;
    }
    lv_memzero(header, sizeof(*header));
    /* Fields are assembled byte by byte as little-endian, independent of host byte order and
       struct packing. */
    header->magic = b[0];
    header->cf = b[1];
    header->flags = (uint32_t)b[2] | ((uint32_t)b[3] << 8);
    header->w = (uint32_t)b[4] | ((uint32_t)b[5] << 8);
    header->h = (uint32_t)b[6] | ((uint32_t)b[7] << 8);
    header->stride = (uint32_t)b[8] | ((uint32_t)b[9] << 8);
    header->reserved_2 = (uint32_t)b[10] | ((uint32_t)b[11] << 8);
    if(lv_image_header_check(header) != LV_RESULT_OK) {
        LV_LOG_WARN("\"%s\": bad image header", path);
        lv_fs_close(f);
        return LV_RESULT_INVALID;
    }
    normalise(header);
    uint32_t size = 0;
    /* The length is found by seeking to the end. The position is then put back just past the
       header, so decode reads the data from there. */
    if(lv_fs_seek(f, 0, LV_FS_SEEK_END) != LV_FS_RES_OK || lv_fs_tell(f, &size) != LV_FS_RES_OK ||
       lv_fs_seek(f, IMAGE_HEADER_SIZE, LV_FS_SEEK_SET) != LV_FS_RES_OK) {
        LV_LOG_WARN("\"%s\": cannot determine the file size", path);
        lv_fs_close(f);
        return LV_RESULT_INVALID;
    }
    /* The first test keeps the subtraction from wrapping below zero. A file longer than needed is
       accepted; its extra bytes are never read. */
    if(size < IMAGE_HEADER_SIZE || size - IMAGE_HEADER_SIZE < lv_image_header_data_size(header)) {
        LV_LOG_WARN("\"%s\": truncated data", path);
        lv_fs_close(f);
        return LV_RESULT_INVALID;
    }
    return LV_RESULT_OK;
}

/* Works on a copy of the descriptor's header, so normalising the stride never writes to the
   descriptor. */
static lv_result_t dsc_info(const lv_image_dsc_t * dsc, lv_image_header_t * header)
{
    *header = dsc->header;
    if(lv_image_header_check(header) != LV_RESULT_OK || dsc->data == NULL) return LV_RESULT_INVALID;
    normalise(header);
    if(dsc->data_size < lv_image_header_data_size(header)) return LV_RESULT_INVALID;
    return LV_RESULT_OK;
}

lv_result_t lv_image_decoder_get_info(const void * src, lv_image_header_t * header)
{
    if(src == NULL || header == NULL) return LV_RESULT_INVALID;
    switch(lv_image_src_get_type(src)) {
        case LV_IMAGE_SRC_VARIABLE: return dsc_info((const lv_image_dsc_t *)src, header);
        case LV_IMAGE_SRC_FILE: {
            lv_fs_file_t f;
            /* The file is opened only to read and check the header, then closed again. */
            if(open_file((const char *)src, &f, header) != LV_RESULT_OK) return LV_RESULT_INVALID;
            lv_fs_close(&f);
            return LV_RESULT_OK;
        }
        default: return LV_RESULT_INVALID;
    }
}

/* Both paths create the buffer with the header's stride and fill it with exactly
   lv_image_header_data_size bytes. On the file path the file is closed on every return. */
lv_draw_buf_t * lv_image_decoder_decode(const void * src)
{
    lv_image_header_t header;
    if(src == NULL) return NULL;
    lv_image_src_t type = lv_image_src_get_type(src);
    if(type == LV_IMAGE_SRC_VARIABLE) {
        const lv_image_dsc_t * dsc = src;
        if(dsc_info(dsc, &header) != LV_RESULT_OK) return NULL;
        lv_draw_buf_t * b = lv_draw_buf_create(header.w, header.h, (lv_color_format_t)header.cf, header.stride);
        if(b == NULL) return NULL;
        /* dsc_info has already checked that the descriptor holds at least this many bytes. */
        lv_memcpy(b->data, dsc->data, lv_image_header_data_size(&header));
        return b;
    }
    if(type != LV_IMAGE_SRC_FILE) return NULL;
    lv_fs_file_t f;
    if(open_file((const char *)src, &f, &header) != LV_RESULT_OK) return NULL;
    lv_draw_buf_t * b = lv_draw_buf_create(header.w, header.h, (lv_color_format_t)header.cf, header.stride);
    if(b == NULL) {
        LV_LOG_WARN("\"%s\": no memory for %u x %u pixels", (const char *)src, (unsigned)header.w, (unsigned)header.h);
        lv_fs_close(&f);
        return NULL;
    }
    uint32_t need = lv_image_header_data_size(&header);
    uint32_t br = 0;
    lv_fs_res_t res = lv_fs_read(&f, b->data, need, &br);
    /* Closed before the result is tested, so both the success path and the short-read path release
       the file. */
    lv_fs_close(&f);
    if(res != LV_FS_RES_OK || br != need) {
        LV_LOG_WARN("\"%s\": short read", (const char *)src);
        lv_draw_buf_destroy(b);
        return NULL;
    }
    return b;
}
