/**
 * @file lv_draw_buf.c
 */
#include "lv_draw_buf.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"

uint32_t lv_draw_buf_palette_size(lv_color_format_t cf)
{
    return (uint32_t)LV_COLOR_INDEXED_PALETTE_SIZE(cf) * 4u;
}

/* Rounds the row's bits up to whole bytes, then up to a multiple of LV_DRAW_BUF_STRIDE_ALIGN.
   Example: 10 pixels at 1 bpp give (10 + 7) >> 3 = 2 bytes, and with an alignment of 4 that
   becomes 4; an alignment of 0 or 1 leaves the byte count as it is. */
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf)
{
    uint32_t bpp = lv_color_format_get_bpp(cf);
    uint32_t stride = (w * bpp + 7) >> 3;
    uint32_t align = LV_DRAW_BUF_STRIDE_ALIGN;
    if(align > 1) stride = (stride + align - 1) / align * align;
    return stride;
}

/* Checks the geometry and returns the byte count of pixels plus palette. `stride` is in/out: 0 is
   replaced by the minimum, and anything below the minimum fails. The product is formed in 64 bits
   so stride * h cannot wrap before the 0x7FFFFFFF limit is tested. Example: 100 x 50 RGB888 with
   alignment 1 gives stride 300 and size 15000. Formats with 0 bpp are rejected. */
static bool buf_size(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t * stride, uint32_t * size)
{
    if(lv_color_format_get_bpp(cf) == 0 || w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF) return false;
    uint32_t min_stride = lv_draw_buf_width_to_stride(w, cf);
    if(*stride == 0) *stride = min_stride;
    if(*stride < min_stride || *stride > 0xFFFF) return false;
    uint64_t total = (uint64_t)(*stride) * h + lv_draw_buf_palette_size(cf);
    if(total > 0x7FFFFFFF) return false;
    *size = (uint32_t)total;
    return true;
}

/* Zeroes the header first so that flags and every field not set here start at 0; callers write the
   flags afterwards. */
static void set_header(lv_draw_buf_t * b, uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride)
{
    lv_memzero(&b->header, sizeof(b->header));
    b->header.magic = LV_IMAGE_HEADER_MAGIC;
    b->header.cf = cf;
    b->header.w = w;
    b->header.h = h;
    b->header.stride = stride;
}

/* Owned memory is allocated LV_DRAW_BUF_ALIGN - 1 bytes larger so the pixels can start aligned. */
static uint8_t * align_data(uint8_t * mem)
{
    /* Rounds the pointer up to the next multiple of LV_DRAW_BUF_ALIGN, so the mask only works if
       that value is a power of two. The LV_DRAW_BUF_ALIGN - 1 spare bytes that owners allocate
       keep `size` bytes available after the shift. */
    return (uint8_t *)(((uintptr_t)mem + LV_DRAW_BUF_ALIGN - 1) & ~(uintptr_t)(LV_DRAW_BUF_ALIGN - 1));
}

lv_draw_buf_t * lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride)
{
    uint32_t size;
    if(!buf_size(w, h, cf, &stride, &size)) return NULL;
    lv_draw_buf_t * b = lv_malloc_zeroed(sizeof(lv_draw_buf_t));
    if(b == NULL) return NULL;
    uint8_t * mem = lv_malloc_zeroed(size + LV_DRAW_BUF_ALIGN - 1);
    if(mem == NULL) {
        lv_free(b);
        return NULL;
    }
    set_header(b, w, h, cf, stride);
    /* LV_IMAGE_FLAGS_ALLOCATED is what lets lv_draw_buf_destroy free both the struct and
       unaligned_data; data_size records the requested size, not the padded allocation. */
    b->header.flags = LV_IMAGE_FLAGS_ALLOCATED | LV_IMAGE_FLAGS_MODIFIABLE;
    b->unaligned_data = mem;
    b->data = align_data(mem);
    b->data_size = size;
    return b;
}

void lv_draw_buf_destroy(lv_draw_buf_t * draw_buf)
{
    if(draw_buf == NULL) return;
    /* Buffers set up by lv_draw_buf_init lack LV_IMAGE_FLAGS_ALLOCATED and are left untouched,
       because both the struct and its pixels belong to the caller. */
    if(draw_buf->header.flags & LV_IMAGE_FLAGS_ALLOCATED) {
        lv_free(draw_buf->unaligned_data);
        lv_free(draw_buf);
    }
}

lv_result_t lv_draw_buf_init(lv_draw_buf_t * draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf,
                             uint32_t stride, void * data, uint32_t data_size)
{
    uint32_t size;
    if(draw_buf == NULL || data == NULL || !buf_size(w, h, cf, &stride, &size) || data_size < size) {
        return LV_RESULT_INVALID;
    }
    /* The whole struct is cleared, so any earlier owned memory is forgotten rather than freed.
       data_size is the caller's figure and may exceed what the pixels need. */
    lv_memzero(draw_buf, sizeof(*draw_buf));
    set_header(draw_buf, w, h, cf, stride);
    draw_buf->header.flags = LV_IMAGE_FLAGS_MODIFIABLE;
    draw_buf->data = data;
    draw_buf->unaligned_data = data;
    draw_buf->data_size = data_size;
    return LV_RESULT_OK;
}

/* The stride is always recomputed as the minimum for w and cf. Memory is reallocated only when the
   new size exceeds data_size, so a smaller shape keeps the larger block. A zeroed struct has
   data_size 0, so its first successful call always allocates. */
bool lv_draw_buf_reshape_owned(lv_draw_buf_t * draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf)
{
    uint32_t stride = 0, size;
    if(!buf_size(w, h, cf, &stride, &size)) return false;
    if(size > draw_buf->data_size) {
        uint8_t * mem = lv_realloc(draw_buf->unaligned_data, size + LV_DRAW_BUF_ALIGN - 1);
        if(mem == NULL) return false;
        draw_buf->unaligned_data = mem;
        draw_buf->data = align_data(mem);
        draw_buf->data_size = size;
    }
    /* set_header clears the flags, so they are saved here and written back after it. */
    uint16_t flags = (uint16_t)draw_buf->header.flags;
    set_header(draw_buf, w, h, cf, stride);
    draw_buf->header.flags = flags;
    return true;
}

void * lv_draw_buf_goto_xy(const lv_draw_buf_t * buf, uint32_t x, uint32_t y)
{
    if(buf == NULL || buf->data == NULL || x >= buf->header.w || y >= buf->header.h) return NULL;
    lv_color_format_t cf = (lv_color_format_t)buf->header.cf;
    uint32_t bpp = lv_color_format_get_bpp(cf);
    /* For formats below 8 bpp this points at the byte that holds the pixel, and the caller still
       has to pick the bits. Example: I1 at x = 10 gives byte 10 * 1 / 8 = 1 of the row. */
    uint8_t * p = buf->data + lv_draw_buf_palette_size(cf) + (uint32_t)buf->header.stride * y;
    return p + (x * bpp) / 8;
}

void lv_draw_buf_clear(lv_draw_buf_t * draw_buf, const lv_area_t * area)
{
    if(draw_buf == NULL || draw_buf->data == NULL) return;
    lv_color_format_t cf = (lv_color_format_t)draw_buf->header.cf;
    uint32_t pal = lv_draw_buf_palette_size(cf);
    uint32_t stride = draw_buf->header.stride;
    /* With no area, every row from the end of the palette onward is zeroed. */
    if(area == NULL) {
        lv_memzero(draw_buf->data + pal, (size_t)stride * draw_buf->header.h);
        return;
    }
    lv_area_t full = {0, 0, (int32_t)draw_buf->header.w - 1, (int32_t)draw_buf->header.h - 1};
    lv_area_t a;
    if(!lv_area_intersect(&a, area, &full)) return;
    uint32_t bpp = lv_color_format_get_bpp(cf);
    /* Below 8 bpp a column cannot be addressed by byte, so every row the area touches is cleared
       across its full stride. */
    if(bpp < 8) {
        lv_memzero(draw_buf->data + pal + stride * (uint32_t)a.y1, (size_t)stride * (uint32_t)lv_area_get_height(&a));
        return;
    }
    uint32_t bytes = bpp / 8;
    for(int32_t y = a.y1; y <= a.y2; y++) {
        /* Example: RGB888 with a.x1 = 2 and a width of 3 zeroes 9 bytes starting at byte 6 of each
           row. */
        lv_memzero(draw_buf->data + pal + stride * (uint32_t)y + (uint32_t)a.x1 * bytes,
                   (size_t)lv_area_get_width(&a) * bytes);
    }
}
