/**
 * @file lv_canvas.c
 * Canvas: an image over caller memory. The memory is described by a draw
 * buffer and shown through an image descriptor that points at it.
 */
#include "lv_canvas.h"
#include "../misc/lv_log.h"
#include "../stdlib/lv_string.h"

#define MY_CLASS (&lv_canvas_class)

static void lv_canvas_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj);

const lv_obj_class_t lv_canvas_class = {
    .base_class = &lv_image_class,
    .constructor_cb = lv_canvas_constructor,
    .destructor_cb = NULL,
    .event_cb = NULL,
    .name = "canvas",
    .instance_size = sizeof(lv_canvas_t),
};

lv_obj_t * lv_canvas_create(lv_obj_t * parent)
{
    lv_obj_t * obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

/* Only draw_buf is cleared. Every pixel, palette and fill call returns early while it is NULL,
   until a buffer is set. */
static void lv_canvas_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj)
{
    LV_UNUSED(class_p);
    lv_canvas_t * canvas = (lv_canvas_t *)obj;
    canvas->draw_buf = NULL;
}

/* Needs a non-NULL draw_buf. It copies the buffer's header, data pointer and size into the
   embedded dsc, which the image class then holds by pointer as a descriptor source. */
static void show(lv_obj_t * obj)
{
    lv_canvas_t * canvas = (lv_canvas_t *)obj;
    lv_draw_buf_t * b = canvas->draw_buf;
    lv_memzero(&canvas->dsc, sizeof(canvas->dsc));
    canvas->dsc.header = b->header;
    canvas->dsc.data = b->data;
    canvas->dsc.data_size = b->data_size;
    /* force a fresh look at the same descriptor: the pixels may be new */
    lv_image_set_src(obj, NULL);
    lv_image_set_src(obj, &canvas->dsc);
    lv_obj_invalidate(obj);
}

/* Bad input or a failing lv_draw_buf_init empties the canvas instead of leaving the previous
   buffer shown. */
void lv_canvas_set_buffer(lv_obj_t * obj, void * buf, int32_t w, int32_t h, lv_color_format_t cf)
{
    if(obj == NULL) return;
    lv_canvas_t * canvas = (lv_canvas_t *)obj;
    if(buf == NULL || w <= 0 || h <= 0) {
        LV_LOG_WARN("canvas: no buffer");
        canvas->draw_buf = NULL;
        lv_image_set_src(obj, NULL);
        return;
    }
    uint32_t stride = lv_draw_buf_width_to_stride((uint32_t)w, cf);
    /* Rows times stride plus the palette: with a stride of 40 bytes and h 20, size is 800 plus
       lv_draw_buf_palette_size(cf). */
    uint32_t size = stride * (uint32_t)h + lv_draw_buf_palette_size(cf);
    if(lv_draw_buf_init(&canvas->static_buf, (uint32_t)w, (uint32_t)h, cf, stride, buf, size) != LV_RESULT_OK) {
        LV_LOG_WARN("canvas: unsupported buffer");
        canvas->draw_buf = NULL;
        lv_image_set_src(obj, NULL);
        return;
    }
    /* static_buf only describes buf; the memory stays the caller's and is read on every draw, so
       it must outlive its use by the canvas. */
    canvas->draw_buf = &canvas->static_buf;
    show(obj);
}

/* Only the pointer is kept, and static_buf is left unused; this file neither copies nor frees
   draw_buf. */
void lv_canvas_set_draw_buf(lv_obj_t * obj, lv_draw_buf_t * draw_buf)
{
    if(obj == NULL) return;
    lv_canvas_t * canvas = (lv_canvas_t *)obj;
    canvas->draw_buf = draw_buf;
    if(draw_buf == NULL) {
        lv_image_set_src(obj, NULL);
        return;
    }
    show(obj);
}

/* A NULL obj yields NULL, so each pixel helper below also returns early for a NULL obj. */
lv_draw_buf_t * lv_canvas_get_draw_buf(lv_obj_t * obj) { return obj ? ((lv_canvas_t *)obj)->draw_buf : NULL; }

const void * lv_canvas_get_buf(lv_obj_t * obj)
{
    lv_draw_buf_t * b = lv_canvas_get_draw_buf(obj);
    return b ? b->data : NULL;
}

/* Writes one pixel in the buffer's own format and leaves unlisted formats untouched. A NULL from
   lv_draw_buf_goto_xy skips the write. */
static void put_px(lv_draw_buf_t * b, int32_t x, int32_t y, lv_color_t c, lv_opa_t opa)
{
    uint8_t * p = lv_draw_buf_goto_xy(b, (uint32_t)x, (uint32_t)y);
    if(p == NULL) return;
    lv_color_format_t cf = (lv_color_format_t)b->header.cf;
    switch(cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8: {
            uint32_t bpp = lv_color_format_get_bpp(cf);
            /* The first pixel of a byte sits in its top bits. For bpp 2 and x 5 the bit offset is
               10 & 7 = 2, so shift = 8 - 2 - 2 = 4 and mask = 0x30. */
            uint32_t shift = 8 - bpp - (((uint32_t)x * bpp) & 7);
            uint32_t mask = ((1u << bpp) - 1) << shift;
            *p = (uint8_t)((*p & ~mask) | (((uint32_t)c.blue << shift) & mask));
            break;
        }
        /* A8 stores only opa and ignores the color; L8 stores the color's luminance and ignores
           opa. */
        case LV_COLOR_FORMAT_A8: *p = opa; break;
        case LV_COLOR_FORMAT_L8: *p = lv_color_luminance(c); break;
        /* Byte order in memory is blue, green, red, then alpha; XRGB8888 forces the fourth byte to
           0xFF whatever opa is. */
        case LV_COLOR_FORMAT_RGB888:
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
            break;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888:
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
            p[3] = cf == LV_COLOR_FORMAT_ARGB8888 ? opa : 0xFF;
            break;
        default: break;
    }
}

/* Only negative coordinates are rejected here. Each successful call invalidates the whole object. */
void lv_canvas_set_px(lv_obj_t * obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa)
{
    lv_draw_buf_t * b = lv_canvas_get_draw_buf(obj);
    if(b == NULL || x < 0 || y < 0) return;
    put_px(b, x, y, color, opa);
    lv_obj_invalidate(obj);
}

/* Every failure, whether no buffer, a negative coordinate, a NULL position or an unlisted format,
   returns the all-zero color. */
lv_color32_t lv_canvas_get_px(lv_obj_t * obj, int32_t x, int32_t y)
{
    lv_color32_t r = {0, 0, 0, 0};
    lv_draw_buf_t * b = lv_canvas_get_draw_buf(obj);
    if(b == NULL || x < 0 || y < 0) return r;
    const uint8_t * p = lv_draw_buf_goto_xy(b, (uint32_t)x, (uint32_t)y);
    if(p == NULL) return r;
    lv_color_format_t cf = (lv_color_format_t)b->header.cf;
    switch(cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8: {
            uint32_t bpp = lv_color_format_get_bpp(cf);
            uint32_t shift = 8 - bpp - (((uint32_t)x * bpp) & 7);
            /* Uses the same shift as put_px. The palette sits at the start of data as four-byte
               entries in blue, green, red, alpha order. */
            uint32_t idx = (*p >> shift) & ((1u << bpp) - 1);
            const uint8_t * e = b->data + idx * 4;
            return lv_color32_make(e[2], e[1], e[0], e[3]);
        }
        /* A8 reads back as black with that alpha; L8 as an opaque gray. */
        case LV_COLOR_FORMAT_A8: return lv_color32_make(0, 0, 0, p[0]);
        case LV_COLOR_FORMAT_L8: return lv_color32_make(p[0], p[0], p[0], 255);
        case LV_COLOR_FORMAT_RGB888: return lv_color32_make(p[2], p[1], p[0], 255);
        case LV_COLOR_FORMAT_ARGB8888: return lv_color32_make(p[2], p[1], p[0], p[3]);
        case LV_COLOR_FORMAT_XRGB8888: return lv_color32_make(p[2], p[1], p[0], 255);
        default: return r;
    }
}

/* Indexes at or past the palette size for the buffer's format are ignored. The entry layout
   matches what lv_canvas_get_px reads. */
void lv_canvas_set_palette(lv_obj_t * obj, uint8_t index, lv_color32_t color)
{
    lv_draw_buf_t * b = lv_canvas_get_draw_buf(obj);
    if(b == NULL) return;
    uint32_t n = (uint32_t)LV_COLOR_INDEXED_PALETTE_SIZE(b->header.cf);
    if(index >= n) return;
    uint8_t * e = b->data + index * 4u;
    e[0] = color.blue;
    e[1] = color.green;
    e[2] = color.red;
    e[3] = color.alpha;
    lv_obj_invalidate(obj);
}

/* Goes through put_px for each of the w * h pixels, so indexed formats fill with color.blue as the
   index and A8 with opa alone. */
void lv_canvas_fill_bg(lv_obj_t * obj, lv_color_t color, lv_opa_t opa)
{
    lv_draw_buf_t * b = lv_canvas_get_draw_buf(obj);
    if(b == NULL) return;
    for(uint32_t y = 0; y < b->header.h; y++) {
        for(uint32_t x = 0; x < b->header.w; x++) put_px(b, (int32_t)x, (int32_t)y, color, opa);
    }
    lv_obj_invalidate(obj);
}
