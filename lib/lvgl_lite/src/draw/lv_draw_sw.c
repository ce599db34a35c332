/**
 * @file lv_draw_sw.c
 * Software renderer. Every primitive reduces to "blend colour c with coverage
 * a at pixel p" over the clipped area, row by row. Destination formats: L8
 * (colours become luminance), RGB888, XRGB8888 and ARGB8888.
 */
#include "lv_draw.h"
#include "../misc/lv_text.h"
#include "../font/lv_font.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"

static inline uint8_t div255(uint32_t x) { return (uint8_t)((x + 127) / 255); }
static inline uint8_t mix8(uint8_t fg, uint8_t bg, uint8_t a) { return div255(fg * (uint32_t)a + bg * (255u - a)); }

static inline uint8_t blend_channel(uint8_t fg, uint8_t bg, lv_blend_mode_t mode)
{
    switch(mode) {
        case LV_BLEND_MODE_ADDITIVE: return (uint8_t)LV_MIN(255, fg + bg);
        case LV_BLEND_MODE_SUBTRACTIVE: return (uint8_t)LV_MAX(0, bg - fg);
        case LV_BLEND_MODE_MULTIPLY: return div255((uint32_t)fg * bg);
        default: return fg;
    }
}

typedef struct {
    lv_color_format_t cf;
    uint32_t px_size;
    lv_blend_mode_t mode;
} blend_ctx_t;

static inline void blend_px(const blend_ctx_t * ctx, uint8_t * p, lv_color_t c, uint8_t a)
{
    if(a < LV_OPA_MIN) return;
    switch(ctx->cf) {
        case LV_COLOR_FORMAT_L8: {
            uint8_t l = lv_color_luminance(c);
            if(ctx->mode != LV_BLEND_MODE_NORMAL) l = blend_channel(l, p[0], ctx->mode);
            p[0] = a >= LV_OPA_MAX ? l : mix8(l, p[0], a);
            break;
        }
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_XRGB8888: {
            uint8_t b = c.blue, g = c.green, r = c.red;
            if(ctx->mode != LV_BLEND_MODE_NORMAL) {
                b = blend_channel(b, p[0], ctx->mode);
                g = blend_channel(g, p[1], ctx->mode);
                r = blend_channel(r, p[2], ctx->mode);
            }
            if(a >= LV_OPA_MAX) {
                p[0] = b;
                p[1] = g;
                p[2] = r;
            }
            else {
                p[0] = mix8(b, p[0], a);
                p[1] = mix8(g, p[1], a);
                p[2] = mix8(r, p[2], a);
            }
            if(ctx->cf == LV_COLOR_FORMAT_XRGB8888) p[3] = 0xFF;
            break;
        }
        case LV_COLOR_FORMAT_ARGB8888: {
            uint8_t b = c.blue, g = c.green, r = c.red;
            if(ctx->mode != LV_BLEND_MODE_NORMAL) {
                b = blend_channel(b, p[0], ctx->mode);
                g = blend_channel(g, p[1], ctx->mode);
                r = blend_channel(r, p[2], ctx->mode);
            }
            uint8_t da = p[3];
            if(a >= LV_OPA_MAX || da == 0) {
                p[0] = b;
                p[1] = g;
                p[2] = r;
                p[3] = a >= LV_OPA_MAX ? 255 : a;
                break;
            }
            uint32_t bg_w = (uint32_t)da * (255u - a) / 255u; /* weight of what is below */
            uint32_t res_a = a + bg_w;
            p[0] = (uint8_t)((b * (uint32_t)a + p[0] * bg_w) / res_a);
            p[1] = (uint8_t)((g * (uint32_t)a + p[1] * bg_w) / res_a);
            p[2] = (uint8_t)((r * (uint32_t)a + p[2] * bg_w) / res_a);
            p[3] = (uint8_t)LV_MIN(res_a, 255u);
            break;
        }
        default: break;
    }
}

/* n pixels of one colour and coverage: the common case of every fill, done without per-pixel dispatch */
static void fill_span(const blend_ctx_t * ctx, uint8_t * p, int32_t n, lv_color_t c, uint8_t a)
{
    if(a < LV_OPA_MIN || n <= 0) return;
    if(ctx->mode == LV_BLEND_MODE_NORMAL) {
        if(ctx->cf == LV_COLOR_FORMAT_L8) {
            uint8_t l = lv_color_luminance(c);
            if(a >= LV_OPA_MAX) {
                lv_memset(p, l, (size_t)n);
                return;
            }
            uint32_t fg = (uint32_t)l * a, inv = 255u - a;
            for(int32_t i = 0; i < n; i++) p[i] = div255(fg + p[i] * inv);
            return;
        }
        if(ctx->cf == LV_COLOR_FORMAT_RGB888 && a >= LV_OPA_MAX) {
            for(int32_t i = 0; i < n; i++, p += 3) {
                p[0] = c.blue;
                p[1] = c.green;
                p[2] = c.red;
            }
            return;
        }
    }
    for(int32_t i = 0; i < n; i++, p += ctx->px_size) blend_px(ctx, p, c, a);
}

static bool layer_ready(const lv_layer_t * layer, blend_ctx_t * ctx, lv_blend_mode_t mode)
{
    if(layer == NULL || layer->draw_buf == NULL || layer->draw_buf->data == NULL) return false;
    ctx->cf = (lv_color_format_t)layer->draw_buf->header.cf;
    ctx->mode = mode;
    switch(ctx->cf) {
        case LV_COLOR_FORMAT_L8: ctx->px_size = 1; return true;
        case LV_COLOR_FORMAT_RGB888: ctx->px_size = 3; return true;
        case LV_COLOR_FORMAT_XRGB8888:
        case LV_COLOR_FORMAT_ARGB8888: ctx->px_size = 4; return true;
        default: return false;
    }
}

/* Clip `area` against the layer's clip area and the buffer; false if nothing is left. */
static bool clip_to_layer(const lv_layer_t * layer, const lv_area_t * area, lv_area_t * out)
{
    if(!lv_area_intersect(out, area, &layer->_clip_area)) return false;
    lv_area_t buf_area = layer->buf_area;
    buf_area.x2 = LV_MIN(buf_area.x2, buf_area.x1 + (int32_t)layer->draw_buf->header.w - 1);
    buf_area.y2 = LV_MIN(buf_area.y2, buf_area.y1 + (int32_t)layer->draw_buf->header.h - 1);
    return lv_area_intersect(out, out, &buf_area);
}

static inline uint8_t * px_addr(const lv_layer_t * layer, const blend_ctx_t * ctx, int32_t x, int32_t y)
{
    const lv_draw_buf_t * b = layer->draw_buf;
    return b->data + (uint32_t)(y - layer->buf_area.y1) * b->header.stride + (uint32_t)(x - layer->buf_area.x1) * ctx->px_size;
}

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t * dsc)
{
    lv_memzero(dsc, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    dsc->bg_color = lv_color_white();
    dsc->bg_opa = LV_OPA_COVER;
    dsc->bg_grad_stop = 255;
    dsc->bg_main_opa = LV_OPA_COVER;
    dsc->bg_grad_opa = LV_OPA_COVER;
}

void lv_draw_label_dsc_init(lv_draw_label_dsc_t * dsc)
{
    lv_memzero(dsc, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    dsc->color = lv_color_black();
    dsc->font = LV_FONT_DEFAULT;
}

void lv_draw_image_dsc_init(lv_draw_image_dsc_t * dsc)
{
    lv_memzero(dsc, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
}

static uint32_t isqrt(uint32_t x)
{
    uint32_t r = 0, bit = 1u << 30;
    while(bit > x) bit >>= 2;
    while(bit) {
        if(x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        }
        else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

/* Coverage (0..255) of pixel (x, y) by the rounded rectangle c with radius r. */
static uint8_t corner_cov(const lv_area_t * c, int32_t r, int32_t x, int32_t y, bool aa)
{
    int32_t cx, cy;
    if(x < c->x1 + r) cx = c->x1 + r;
    else if(x > c->x2 - r) cx = c->x2 + 1 - r;
    else return 255;
    if(y < c->y1 + r) cy = c->y1 + r;
    else if(y > c->y2 - r) cy = c->y2 + 1 - r;
    else return 255;
    /* distances in 1/16 px from the corner circle's centre to the pixel centre */
    int32_t dx = LV_ABS(cx * 16 - (x * 16 + 8));
    int32_t dy = LV_ABS(cy * 16 - (y * 16 + 8));
    int32_t d = (int32_t)isqrt((uint32_t)(dx * dx + dy * dy));
    int32_t edge = r * 16 - d; /* > 0 inside */
    if(!aa) return edge >= 0 ? 255 : 0;
    int32_t cov = (edge + 8) * 255 / 16;
    return (uint8_t)LV_CLAMP(0, cov, 255);
}

static void grad_at(const lv_draw_rect_dsc_t * dsc, int32_t pos, int32_t size, lv_color_t * c, lv_opa_t * opa)
{
    int32_t main_px = dsc->bg_main_stop * size / 255;
    int32_t grad_px = dsc->bg_grad_stop * size / 255;
    if(pos <= main_px || grad_px <= main_px) {
        *c = dsc->bg_color;
        *opa = dsc->bg_main_opa;
        if(grad_px <= main_px && pos > main_px) {
            *c = dsc->bg_grad_color;
            *opa = dsc->bg_grad_opa;
        }
        return;
    }
    if(pos >= grad_px) {
        *c = dsc->bg_grad_color;
        *opa = dsc->bg_grad_opa;
        return;
    }
    uint8_t mix = (uint8_t)((pos - main_px) * 255 / (grad_px - main_px));
    *c = lv_color_mix(dsc->bg_grad_color, dsc->bg_color, mix);
    *opa = (lv_opa_t)(dsc->bg_main_opa + ((int32_t)dsc->bg_grad_opa - dsc->bg_main_opa) * mix / 255);
}

void lv_draw_rect(lv_layer_t * layer, const lv_draw_rect_dsc_t * dsc, const lv_area_t * coords)
{
    blend_ctx_t ctx;
    if(!layer_ready(layer, &ctx, dsc->blend_mode)) return;
    uint32_t base_opa = (uint32_t)dsc->opa * dsc->bg_opa / 255;
    if(base_opa < LV_OPA_MIN) return;
    lv_area_t a;
    if(!clip_to_layer(layer, coords, &a)) return;
    int32_t w = lv_area_get_width(coords), h = lv_area_get_height(coords);
    int32_t r = LV_MIN(dsc->radius, LV_MIN(w, h) / 2);
    if(r < 0) r = 0;
    bool grad = dsc->bg_grad_dir == LV_GRAD_DIR_VER || dsc->bg_grad_dir == LV_GRAD_DIR_HOR;
    bool hor = grad && dsc->bg_grad_dir == LV_GRAD_DIR_HOR;
    for(int32_t y = a.y1; y <= a.y2; y++) {
        bool corner_row = r > 0 && (y < coords->y1 + r || y > coords->y2 - r);
        lv_color_t c = dsc->bg_color;
        lv_opa_t gopa = 255;
        if(grad && dsc->bg_grad_dir == LV_GRAD_DIR_VER) grad_at(dsc, y - coords->y1, h, &c, &gopa);
        uint32_t row_opa = base_opa * gopa / 255;
        /* corners need per-pixel coverage; the span between them is solid */
        int32_t mid_l = corner_row ? LV_MAX(a.x1, coords->x1 + r) : a.x1;
        int32_t mid_r = corner_row ? LV_MIN(a.x2, coords->x2 - r) : a.x2;
        uint8_t * p = px_addr(layer, &ctx, a.x1, y);
        for(int32_t x = a.x1; x <= a.x2; x++, p += ctx.px_size) {
            if(x == mid_l && mid_l <= mid_r && !hor) {
                fill_span(&ctx, p, mid_r - mid_l + 1, c, (uint8_t)row_opa);
                p += (size_t)(mid_r - mid_l) * ctx.px_size;
                x = mid_r;
                continue;
            }
            uint32_t opa = row_opa;
            if(hor) {
                grad_at(dsc, x - coords->x1, w, &c, &gopa);
                opa = base_opa * gopa / 255;
            }
            if(corner_row && (x < mid_l || x > mid_r)) opa = opa * corner_cov(coords, r, x, y, layer->antialias) / 255;
            blend_px(&ctx, p, c, (uint8_t)opa);
        }
    }
}

void lv_draw_fill_solid(lv_layer_t * layer, lv_color_t color, lv_opa_t opa)
{
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = color;
    dsc.bg_opa = opa;
    lv_draw_rect(layer, &dsc, &layer->_clip_area);
}

/* ------------------------------------------------------------------ text */

static lv_draw_buf_t glyph_buf; /* scratch for A8 glyph coverage, grows as needed */

LV_INTERNAL void lv_draw_sw_deinit(void);
void lv_draw_sw_deinit(void)
{
    lv_free(glyph_buf.unaligned_data);
    lv_memzero(&glyph_buf, sizeof(glyph_buf));
}

static void draw_glyph(lv_layer_t * layer, const blend_ctx_t * ctx, const lv_area_t * clip, lv_font_glyph_dsc_t * g,
                       int32_t x, int32_t y, lv_color_t color, lv_opa_t opa)
{
    lv_area_t box = {x, y, x + g->box_w - 1, y + g->box_h - 1};
    lv_area_t a;
    if(!lv_area_intersect(&a, &box, clip)) return;
    if(!lv_draw_buf_reshape_owned(&glyph_buf, g->box_w, g->box_h, LV_COLOR_FORMAT_A8)) return;
    const uint8_t * mask = lv_font_get_glyph_bitmap(g, &glyph_buf);
    if(mask != NULL) {
        for(int32_t yy = a.y1; yy <= a.y2; yy++) {
            const uint8_t * m = mask + (uint32_t)(yy - box.y1) * g->box_w + (uint32_t)(a.x1 - box.x1);
            uint8_t * p = px_addr(layer, ctx, a.x1, yy);
            for(int32_t xx = a.x1; xx <= a.x2; xx++, p += ctx->px_size, m++) {
                if(*m == 0) continue;
                uint32_t cov = opa >= LV_OPA_MAX ? *m : (uint32_t)*m * opa / 255;
                blend_px(ctx, p, color, (uint8_t)cov);
            }
        }
    }
    lv_font_glyph_release_draw_data(g);
}

static int32_t line_x_offset(lv_text_align_t align, int32_t area_w, int32_t line_w)
{
    if(align == LV_TEXT_ALIGN_CENTER) return (area_w - line_w) / 2;
    if(align == LV_TEXT_ALIGN_RIGHT) return area_w - line_w;
    return 0;
}

void lv_draw_label(lv_layer_t * layer, const lv_draw_label_dsc_t * dsc, const lv_area_t * coords)
{
    blend_ctx_t ctx;
    if(dsc->text == NULL || dsc->font == NULL || dsc->opa < LV_OPA_MIN) return;
    if(!layer_ready(layer, &ctx, dsc->blend_mode)) return;
    lv_area_t clip;
    if(!clip_to_layer(layer, coords, &clip)) return;
    const lv_font_t * font = dsc->font;
    int32_t line_h = lv_font_get_line_height(font);
    int32_t w = lv_area_get_width(coords);
    int32_t max_w = (dsc->flag & LV_TEXT_FLAG_EXPAND) ? LV_COORD_MAX : w;
    int32_t y = coords->y1 + dsc->ofs_y;
    const char * txt = dsc->text;
    uint32_t start = 0;
    while(txt[start] != '\0' && y <= clip.y2) {
        int32_t line_w = 0;
        uint32_t len = lv_text_get_next_line(&txt[start], font, dsc->letter_space, max_w, &line_w, dsc->flag);
        if(len == 0) break;
        if(y + line_h > clip.y1) {
            int32_t x = coords->x1 + dsc->ofs_x + line_x_offset(dsc->align, w, line_w);
            uint32_t i = 0;
            while(i < len) {
                uint32_t letter = lv_text_encoded_next(&txt[start], &i);
                uint32_t peek = i;
                uint32_t next = i < len ? lv_text_encoded_next(&txt[start], &peek) : 0;
                if(letter == '\n' || letter == '\r') continue;
                lv_font_glyph_dsc_t g;
                lv_memzero(&g, sizeof(g));
                bool found = lv_font_get_glyph_dsc(font, &g, letter, next);
                if(found && !g.is_placeholder && g.box_w > 0 && g.box_h > 0 && x <= clip.x2) {
                    const lv_font_t * gf = g.resolved_font ? g.resolved_font : font;
                    int32_t gy = y + (line_h - gf->base_line) - g.box_h - g.ofs_y;
                    /* fonts of another height in the fallback chain sit on this line's base line */
                    gy += (line_h - font->base_line) - (lv_font_get_line_height(gf) - gf->base_line);
                    draw_glyph(layer, &ctx, &clip, &g, x + g.ofs_x, gy, dsc->color, dsc->opa);
                }
                x += g.adv_w + dsc->letter_space;
            }
        }
        start += len;
        y += line_h + dsc->line_space;
    }
}

/* ----------------------------------------------------------------- images */

static inline void read_src_px(const lv_draw_buf_t * img, int32_t x, int32_t y, lv_color_t * c, uint8_t * a)
{
    lv_color_format_t cf = (lv_color_format_t)img->header.cf;
    uint32_t pal = lv_draw_buf_palette_size(cf);
    const uint8_t * row = img->data + pal + (uint32_t)img->header.stride * (uint32_t)y;
    switch(cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8: {
            uint32_t bpp = lv_color_format_get_bpp(cf);
            uint32_t bit = (uint32_t)x * bpp;
            uint32_t idx = (row[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
            const uint8_t * e = img->data + idx * 4;
            c->blue = e[0];
            c->green = e[1];
            c->red = e[2];
            *a = e[3];
            break;
        }
        case LV_COLOR_FORMAT_A1:
        case LV_COLOR_FORMAT_A2:
        case LV_COLOR_FORMAT_A4: {
            uint32_t bpp = lv_color_format_get_bpp(cf);
            uint32_t bit = (uint32_t)x * bpp;
            uint32_t v = (row[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
            *a = (uint8_t)(v * 255 / ((1u << bpp) - 1));
            *c = lv_color_black();
            break;
        }
        case LV_COLOR_FORMAT_A8:
            *a = row[x];
            *c = lv_color_black();
            break;
        case LV_COLOR_FORMAT_L8:
            *c = lv_color_make(row[x], row[x], row[x]);
            *a = 255;
            break;
        case LV_COLOR_FORMAT_RGB888:
            c->blue = row[x * 3];
            c->green = row[x * 3 + 1];
            c->red = row[x * 3 + 2];
            *a = 255;
            break;
        case LV_COLOR_FORMAT_XRGB8888:
        case LV_COLOR_FORMAT_ARGB8888:
            c->blue = row[x * 4];
            c->green = row[x * 4 + 1];
            c->red = row[x * 4 + 2];
            *a = cf == LV_COLOR_FORMAT_ARGB8888 ? row[x * 4 + 3] : 255;
            break;
        case LV_COLOR_FORMAT_RGB565: {
            uint16_t v = (uint16_t)(row[x * 2] | (row[x * 2 + 1] << 8));
            c->red = (uint8_t)(((v >> 11) & 0x1F) * 255 / 31);
            c->green = (uint8_t)(((v >> 5) & 0x3F) * 255 / 63);
            c->blue = (uint8_t)((v & 0x1F) * 255 / 31);
            *a = 255;
            break;
        }
        default:
            *c = lv_color_black();
            *a = 0;
            break;
    }
}

void lv_draw_image_buf(lv_layer_t * layer, const lv_draw_image_dsc_t * dsc, const lv_draw_buf_t * img,
                       const lv_area_t * coords)
{
    blend_ctx_t ctx;
    if(img == NULL || img->data == NULL || dsc->opa < LV_OPA_MIN) return;
    if(!layer_ready(layer, &ctx, dsc->blend_mode)) return;
    lv_area_t img_area = {coords->x1, coords->y1, coords->x1 + (int32_t)img->header.w - 1,
                          coords->y1 + (int32_t)img->header.h - 1};
    lv_area_t clipped;
    if(!lv_area_intersect(&clipped, &img_area, coords)) return;
    lv_area_t a;
    if(!clip_to_layer(layer, &clipped, &a)) return;
    bool alpha_only = LV_COLOR_FORMAT_IS_ALPHA_ONLY(img->header.cf);
    for(int32_t y = a.y1; y <= a.y2; y++) {
        uint8_t * p = px_addr(layer, &ctx, a.x1, y);
        for(int32_t x = a.x1; x <= a.x2; x++, p += ctx.px_size) {
            lv_color_t c;
            uint8_t pa;
            read_src_px(img, x - img_area.x1, y - img_area.y1, &c, &pa);
            if(pa < LV_OPA_MIN) continue;
            if(alpha_only) c = dsc->recolor;
            else if(dsc->recolor_opa >= LV_OPA_MIN) c = lv_color_mix(dsc->recolor, c, dsc->recolor_opa);
            uint32_t opa = dsc->opa >= LV_OPA_MAX ? pa : (uint32_t)pa * dsc->opa / 255;
            blend_px(&ctx, p, c, (uint8_t)opa);
        }
    }
}
