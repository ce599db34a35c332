/**
 * @file lv_draw_sw.c
 * Software renderer. Every primitive reduces to "blend colour c with coverage
 * a at pixel p" over the clipped area, row by row. Destination formats: L8
 * (colours become luminance), RGB888, XRGB8888 and ARGB8888.
 */
#include "lv_draw.h"
#include "lv_draw_sw_private.h"
#include "../misc/lv_text.h"
#include "../font/lv_font.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"

/* Divides by 255 with rounding: 255 * 128 = 32640 gives (32640 + 127) / 255 = 128. */
static inline uint8_t div255(uint32_t x) { return (uint8_t)((x + 127) / 255); }
/* the renderer's mix truncates: (fg * a + bg * (255 - a)) >> 8 */
static inline uint8_t mix8(uint8_t fg, uint8_t bg, uint8_t a) { return (uint8_t)((fg * (uint32_t)a + bg * (255u - a)) >> 8); }

/* Combines the source and destination channel before any opacity mixing. Additive saturates at
   255. Subtractive is computed in int, so a negative bg - fg is caught by LV_MAX and becomes 0.
   Multiply scales through div255, so 200 and 128 give 100. */
static inline uint8_t blend_channel(uint8_t fg, uint8_t bg, lv_blend_mode_t mode)
{
    switch(mode) {
        case LV_BLEND_MODE_ADDITIVE: return (uint8_t)LV_MIN(255, fg + bg);
        case LV_BLEND_MODE_SUBTRACTIVE: return (uint8_t)LV_MAX(0, bg - fg);
        case LV_BLEND_MODE_MULTIPLY: return div255((uint32_t)fg * bg);
        default: return fg;
    }
}

/* Filled by layer_ready once per draw call. px_size is the byte step between destination pixels. */
typedef struct {
    lv_color_format_t cf;
    uint32_t px_size;
    lv_blend_mode_t mode;
} blend_ctx_t;

static inline void blend_px(const blend_ctx_t * ctx, uint8_t * p, lv_color_t c, uint8_t a)
{
    /* Coverage below LV_OPA_MIN is dropped, and coverage at or above LV_OPA_MAX is written without
       mixing. All formats keep blue, green, red in bytes 0, 1, 2. */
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
            /* In XRGB8888 the fourth byte is forced to 0xFF whatever was there. */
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
            /* A fully transparent destination simply takes the new colour, with the source
               coverage as its alpha. */
            if(a >= LV_OPA_MAX || da == 0) {
                p[0] = b;
                p[1] = g;
                p[2] = r;
                p[3] = a >= LV_OPA_MAX ? 255 : a;
                break;
            }
            /* Source-over compositing: the pixel below keeps da * (255 - a) / 255 of the weight,
               and the colour is the weighted mean. Example: a = 128 on da = 255 gives bg_w = 127
               and res_a = 255, so each channel becomes (src * 128 + dst * 127) / 255. */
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
    /* Fast paths exist only for normal blending into L8 and RGB888; every other case falls through
       to blend_px per pixel. */
    if(a < LV_OPA_MIN || n <= 0) return;
    if(ctx->mode == LV_BLEND_MODE_NORMAL) {
        if(ctx->cf == LV_COLOR_FORMAT_L8) {
            uint8_t l = lv_color_luminance(c);
            if(a >= LV_OPA_MAX) {
                lv_memset(p, l, (size_t)n);
                return;
            }
            /* fg is premultiplied once per span and shifted by 8, matching the truncation of mix8,
               so the result equals what blend_px would write. */
            uint32_t fg = (uint32_t)l * a, inv = 255u - a;
            for(int32_t i = 0; i < n; i++) p[i] = (uint8_t)((fg + p[i] * inv) >> 8);
            return;
        }
        if(ctx->cf == LV_COLOR_FORMAT_RGB888 && a < LV_OPA_MAX) {
            uint32_t inv = 255u - a;
            uint32_t fb = (uint32_t)c.blue * a, fg = (uint32_t)c.green * a, fr = (uint32_t)c.red * a;
            for(int32_t i = 0; i < n; i++, p += 3) {
                p[0] = (uint8_t)((fb + p[0] * inv) >> 8);
                p[1] = (uint8_t)((fg + p[1] * inv) >> 8);
                p[2] = (uint8_t)((fr + p[2] * inv) >> 8);
            }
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
    /* Handles XRGB8888, ARGB8888 and every non-normal blend mode, one pixel at a time. */
    for(int32_t i = 0; i < n; i++, p += ctx->px_size) blend_px(ctx, p, c, a);
}

static bool layer_ready(const lv_layer_t * layer, blend_ctx_t * ctx, lv_blend_mode_t mode)
{
    /* A layer without pixel memory, or with a destination format not listed below (for example
       RGB565), makes every primitive return without drawing. */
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
    /* buf_area may claim more than the buffer holds, so its end is limited to the header size.
       Example: x1 = 100 with header.w = 50 allows x up to 149. After this, px_addr stays inside
       the buffer. */
    if(!lv_area_intersect(out, area, &layer->_clip_area)) return false;
    lv_area_t buf_area = layer->buf_area;
    buf_area.x2 = LV_MIN(buf_area.x2, buf_area.x1 + (int32_t)layer->draw_buf->header.w - 1);
    buf_area.y2 = LV_MIN(buf_area.y2, buf_area.y1 + (int32_t)layer->draw_buf->header.h - 1);
    return lv_area_intersect(out, out, &buf_area);
}

static inline uint8_t * px_addr(const lv_layer_t * layer, const blend_ctx_t * ctx, int32_t x, int32_t y)
{
    const lv_draw_buf_t * b = layer->draw_buf;
    /* Turns screen coordinates into a buffer address. The stride absorbs row padding, and the
       caller must pass a point already clipped by clip_to_layer. */
    return b->data + (uint32_t)(y - layer->buf_area.y1) * b->header.stride + (uint32_t)(x - layer->buf_area.x1) * ctx->px_size;
}

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t * dsc)
{
    /* memzero leaves radius, border width, gradient direction and blend mode at 0, so the default
       is an opaque white fill with no border. */
    lv_memzero(dsc, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    dsc->bg_color = lv_color_white();
    dsc->bg_opa = LV_OPA_COVER;
    dsc->bg_grad_stop = 255;
    dsc->bg_main_opa = LV_OPA_COVER;
    dsc->bg_grad_opa = LV_OPA_COVER;
    dsc->border_color = lv_color_black();
    dsc->border_opa = LV_OPA_COVER;
    dsc->border_side = LV_BORDER_SIDE_FULL;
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
    /* recolor_opa stays 0, so images are drawn with their own colours unless a caller sets it. */
    lv_memzero(dsc, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
}

/* ------------------------------------------------------------ rounded corners
 * Anti-aliased quarter circles, traced with a midpoint circle at four times the
 * radius: each output pixel's coverage is the sum of the sub-pixel fractions
 * the four traced rows leave in it (0..15, times 16), radius 1 is fixed at 180.
 * One table per radius, kept in a small cache: drawing a corner then costs a
 * table read per pixel instead of a square root. */

typedef struct {
    /* Because 0 marks a free slot, lookups are only made for radii above 0. */
    int32_t radius;     /* 0 = free slot */
    uint32_t last_use;
    uint8_t * buf;
    lv_opa_t * cir_opa;        /* coverage of every traced point */
    uint16_t * opa_start_on_y; /* first entry of each circle row in cir_opa */
    uint16_t * x_start_on_y;   /* leftmost x of each circle row */
} circle_t;

#define CIRCLE_CACHE_SIZE 4
static circle_t circle_cache[CIRCLE_CACHE_SIZE];
/* Counter that increases by one on every cache hit or fill; the slot with the lowest last_use is
   evicted next. */
static uint32_t circle_use;

static bool circle_calc(circle_t * c, int32_t radius)
{
    /* One allocation of 6r + 6 bytes holds three tables: 2r + 2 coverage bytes, then r + 1 uint16
       row starts, then r + 1 uint16 x starts. Both uint16 tables begin at even offsets. */
    size_t buf_size = (size_t)radius * 6 + 6;
    uint8_t * buf = lv_malloc(buf_size);
    if(buf == NULL) return false;
    lv_memzero(buf, buf_size);
    c->buf = buf;
    c->radius = radius;
    c->cir_opa = buf;
    c->opa_start_on_y = (uint16_t *)(void *)(buf + 2 * radius + 2);
    c->x_start_on_y = (uint16_t *)(void *)(buf + 4 * radius + 4);
    /* A radius of 1 has a single point at coverage 180, forming one row whose end index 1 is
       written here. */
    if(radius == 1) {
        c->cir_opa[0] = 180;
        c->opa_start_on_y[0] = 0;
        c->opa_start_on_y[1] = 1;
        c->x_start_on_y[0] = 0;
        return true;
    }
    /* Temporary x and y lists for the traced points share one block: 2(r + 1) ints each. */
    int32_t * cir_x = lv_malloc(sizeof(int32_t) * (size_t)(radius + 1) * 4);
    if(cir_x == NULL) {
        lv_free(buf);
        c->buf = NULL;
        c->radius = 0;
        return false;
    }
    lv_memzero(cir_x, sizeof(int32_t) * (size_t)(radius + 1) * 4);
    int32_t * cir_y = &cir_x[(radius + 1) * 2];
    int32_t size = 0;
    int32_t y8 = 0;
    /* midpoint circle of radius 4r: x, y and the decision variable */
    int32_t px = radius * 4, py = 0, dec = 1 - radius * 4;
    int32_t x_int[4], x_fract[4];
    x_int[0] = px >> 2;
    x_fract[0] = 0;
    /* px and py are in quarter pixels. Each outer pass steps four sub-rows, making one output row
       y8; x_int is the whole pixel and x_fract the quarter remainder, 0..3. */
    while(py <= px) {
        int32_t i;
        for(i = 0; i < 4; i++) {
            if(dec <= 0) dec += 2 * py + 3;
            else {
                dec += 2 * (py - px) + 5;
                px--;
            }
            py++;
            if(py > px) break;
            x_int[i] = px >> 2;
            x_fract[i] = px & 0x3;
        }
        /* An inner loop cut short means the trace reached the 45 degree line; that point is added
           separately below. */
        if(i != 4) break;
        /* All four sub-rows end in the same pixel, so one entry sums their quarters at 16 each.
           Example: fractions 3, 2, 2, 1 give 8 * 16 = 128. */
        if(x_int[0] == x_int[3]) {
            cir_x[size] = x_int[0];
            cir_y[size] = y8;
            c->cir_opa[size++] = (lv_opa_t)((x_fract[0] + x_fract[1] + x_fract[2] + x_fract[3]) * 16);
        }
        else if(x_int[0] != x_int[1]) {
            cir_x[size] = x_int[0];
            cir_y[size] = y8;
            c->cir_opa[size++] = (lv_opa_t)(x_fract[0] * 16);
            cir_x[size] = x_int[0] - 1;
            cir_y[size] = y8;
            c->cir_opa[size++] = (lv_opa_t)((1 * 4 + x_fract[1] + x_fract[2] + x_fract[3]) * 16);
        }
        else if(x_int[0] != x_int[2]) {
            cir_x[size] = x_int[0];
            cir_y[size] = y8;
            c->cir_opa[size++] = (lv_opa_t)((x_fract[0] + x_fract[1]) * 16);
            cir_x[size] = x_int[0] - 1;
            cir_y[size] = y8;
            c->cir_opa[size++] = (lv_opa_t)((2 * 4 + x_fract[2] + x_fract[3]) * 16);
        }
        else {
            cir_x[size] = x_int[0];
            cir_y[size] = y8;
            c->cir_opa[size++] = (lv_opa_t)((x_fract[0] + x_fract[1] + x_fract[2]) * 16);
            cir_x[size] = x_int[0] - 1;
            cir_y[size] = y8;
            c->cir_opa[size++] = (lv_opa_t)((3 * 4 + x_fract[3]) * 16);
        }
        y8++;
    }
    /* the point on the 45 degree line, by hand (723 / 1024 ~ 1 / sqrt(2)) */
    int32_t mid = radius * 723;
    int32_t mid_int = mid >> 10;
    /* Adds the diagonal point unless the trace already ended on it. t is its fraction in 1/1024,
       turned into a coverage of 0..15 by a quadratic on whichever side of one half it falls. */
    if(size == 0 || cir_x[size - 1] != mid_int || cir_y[size - 1] != mid_int) {
        int32_t t = mid - (mid_int << 10);
        if(t <= 512) {
            t = (t * t * 2) >> (10 + 6);
        }
        else {
            t = 1024 - t;
            t = 15 - ((t * t * 2) >> (10 + 6));
        }
        cir_x[size] = mid_int;
        cir_y[size] = mid_int;
        c->cir_opa[size++] = (lv_opa_t)(t * 16);
    }
    /* the second octant mirrors the first */
    for(int32_t i = size - 2; i >= 0; i--, size++) {
        cir_x[size] = cir_y[i];
        cir_y[size] = cir_x[i];
        c->cir_opa[size] = c->cir_opa[i];
    }
    /* Groups consecutive points by y: opa_start_on_y[y] is the first entry of row y, the next
       row's start ends it, and x_start_on_y[y] is the smallest x in the row. */
    int32_t y = 0, i = 0;
    c->opa_start_on_y[0] = 0;
    while(i < size) {
        c->opa_start_on_y[y] = (uint16_t)i;
        c->x_start_on_y[y] = (uint16_t)cir_x[i];
        for(; i < size && cir_y[i] == y; i++) {
            if(cir_x[i] < c->x_start_on_y[y]) c->x_start_on_y[y] = (uint16_t)cir_x[i];
        }
        y++;
    }
    lv_free(cir_x);
    return true;
}

/* Looks up a table by radius. On a miss, the least recently used slot is freed and refilled; a
   free slot has last_use 0, so it is taken first. Because the slot just returned holds the highest
   last_use, a second call in the same draw never evicts it. On allocation failure the slot is left
   zeroed and NULL is returned. */
static const circle_t * circle_get(int32_t radius)
{
    circle_t * lru = &circle_cache[0];
    for(int i = 0; i < CIRCLE_CACHE_SIZE; i++) {
        if(circle_cache[i].radius == radius) {
            circle_cache[i].last_use = ++circle_use;
            return &circle_cache[i];
        }
        if(circle_cache[i].last_use < lru->last_use) lru = &circle_cache[i];
    }
    lv_free(lru->buf);
    lv_memzero(lru, sizeof(*lru));
    if(!circle_calc(lru, radius)) return NULL;
    lru->last_use = ++circle_use;
    return lru;
}

static inline lv_opa_t mask_mix(lv_opa_t mask_act, lv_opa_t mask_new)
{
    /* Combines two coverages by multiplying them (for example 128 and 128 give about 64). A new
       value at or above LV_OPA_MAX keeps the old one, and one at or below LV_OPA_MIN clears it. */
    if(mask_new >= LV_OPA_MAX) return mask_act;
    if(mask_new <= LV_OPA_MIN) return 0;
    return (lv_opa_t)LV_UDIV255((uint32_t)mask_act * mask_new);
}

/* Apply the rounded rectangle `r` (radius `radius`, already clamped to half the
 * short side) to the mask row buf[0..len) whose first pixel is at (x, y).
 * `outer` keeps what lies outside the shape instead of inside. */
static void mask_radius_row(lv_opa_t * buf, int32_t x, int32_t y, int32_t len, const lv_area_t * r,
                            int32_t radius, const circle_t * c, bool outer)
{
    /* A row above or below the shape is all outside: an inner mask is cleared and an outer mask is
       left as it is. */
    if(y < r->y1 || y > r->y2) {
        if(!outer) lv_memzero(buf, (size_t)len);
        return;
    }
    /* Rows between the corners, or spans that avoid both corner columns, need only the straight
       left and right edges. */
    if(radius == 0 || c == NULL || (x >= r->x1 + radius && x + len <= r->x2 - radius) ||
       (y >= r->y1 + radius && y <= r->y2 - radius)) {
        int32_t first = r->x1 - x;  /* first pixel inside */
        int32_t end = r->x2 - x + 1; /* first pixel past the right edge */
        /* For an inner mask, pixels before `first` and from `end` on are cleared. For an outer
           mask, the pixels in between are cleared. */
        if(!outer) {
            if(first > 0) lv_memzero(buf, (size_t)LV_MIN(first, len));
            if(end < len) lv_memzero(&buf[LV_MAX(end, 0)], (size_t)(len - LV_MAX(end, 0)));
        }
        else {
            first = LV_MAX(first, 0);
            end = LV_MIN(end, len);
            if(end > first) lv_memzero(&buf[first], (size_t)(end - first));
        }
        return;
    }
    int32_t k = r->x1 - x;
    int32_t w = lv_area_get_width(r);
    int32_t h = lv_area_get_height(r);
    int32_t ay = y - r->y1;
    /* Picks the circle row, counting inward from the shape's top or bottom edge. Example: radius 4
       and height 20 map rows 0..3 to 3..0 and rows 16..19 to 0..3. */
    int32_t cir_y = ay < radius ? radius - ay - 1 : ay - (h - radius);
    const lv_opa_t * aa = &c->cir_opa[c->opa_start_on_y[cir_y]];
    int32_t aa_len = c->opa_start_on_y[cir_y + 1] - c->opa_start_on_y[cir_y];
    int32_t x_start = c->x_start_on_y[cir_y];
    /* The anti-aliased span starts at x_start beyond the straight part of each side. Entries are
       read from the last one, so i walks outward: right + i to the right, left - i to the left. */
    int32_t right = k + w - radius + x_start;
    int32_t left = k + radius - x_start - 1;
    int32_t i;
    for(i = 0; i < aa_len; i++) {
        lv_opa_t o = aa[aa_len - i - 1];
        if(outer) o = (lv_opa_t)(255 - o);
        if(right + i >= 0 && right + i < len) buf[right + i] = mask_mix(o, buf[right + i]);
        if(left - i >= 0 && left - i < len) buf[left - i] = mask_mix(o, buf[left - i]);
    }
    /* For an inner mask, everything past the anti-aliased spans lies outside and is cleared. */
    if(!outer) {
        int32_t r_clr = LV_CLAMP(0, right + i, len);
        lv_memzero(&buf[r_clr], (size_t)(len - r_clr));
        int32_t l_clr = LV_CLAMP(0, left - aa_len + 1, len);
        lv_memzero(buf, (size_t)l_clr);
    }
    else {
        /* For an outer mask, the interior between the two spans is cleared. */
        int32_t clr_start = LV_CLAMP(0, left + 1, len);
        int32_t clr_len = LV_CLAMP(0, right - clr_start, len - clr_start);
        lv_memzero(&buf[clr_start], (size_t)clr_len);
    }
}

/* ---------------------------------------------------------------- gradients */

/* Colour and opacity at `frac` of a two-stop gradient `range` pixels long. A stop
 * at s (0..255) lies on pixel (s * range) >> 8, so stop 255 is the last pixel. */
static void grad_color(const lv_draw_rect_dsc_t * dsc, int32_t range, int32_t frac, lv_color_t * c, lv_opa_t * opa)
{
    /* Example: range 100 with stops 0 and 255 gives min 0 and max 99, so frac 50 yields mix = 50 *
       255 / 99 = 128. Reaching the division implies max > min. */
    int32_t min = (dsc->bg_main_stop * range) >> 8;
    if(frac <= min) {
        *c = dsc->bg_color;
        *opa = dsc->bg_main_opa;
        return;
    }
    int32_t max = (dsc->bg_grad_stop * range) >> 8;
    if(frac >= max) {
        *c = dsc->bg_grad_color;
        *opa = dsc->bg_grad_opa;
        return;
    }
    uint32_t mix = (uint32_t)((frac - min) * 255 / (max - min));
    uint32_t imix = 255 - mix;
    c->red = (uint8_t)LV_UDIV255(dsc->bg_grad_color.red * mix + dsc->bg_color.red * imix);
    c->green = (uint8_t)LV_UDIV255(dsc->bg_grad_color.green * mix + dsc->bg_color.green * imix);
    c->blue = (uint8_t)LV_UDIV255(dsc->bg_grad_color.blue * mix + dsc->bg_color.blue * imix);
    *opa = (lv_opa_t)LV_UDIV255(dsc->bg_grad_opa * mix + dsc->bg_main_opa * imix);
}

/* ---------------------------------------------------------------- blending */

/* One row of n pixels: colours from `colors` (one per pixel) or the single `c`,
 * coverage from `mask` (one per pixel) or the single `opa`. */
static void blend_row(const blend_ctx_t * ctx, uint8_t * p, int32_t n, lv_color_t c, const lv_color_t * colors,
                      const lv_opa_t * mask, lv_opa_t opa)
{
    if(n <= 0) return;
    /* With neither per-pixel colours nor a mask, the row is one colour at one coverage, which
       fill_span handles. */
    if(mask == NULL && colors == NULL) {
        fill_span(ctx, p, n, c, opa);
        return;
    }
    /* Normal blending into L8 computes the luminance once unless colours vary per pixel. A
       translucent opa is folded into each mask value. */
    if(ctx->mode == LV_BLEND_MODE_NORMAL && ctx->cf == LV_COLOR_FORMAT_L8) {
        uint8_t l = lv_color_luminance(c);
        for(int32_t i = 0; i < n; i++) {
            uint32_t a = mask ? mask[i] : opa;
            if(mask && opa < LV_OPA_MAX) a = LV_OPA_MIX2(a, opa);
            if(a == 0) continue;
            if(colors) l = lv_color_luminance(colors[i]);
            p[i] = a >= LV_OPA_MAX ? l : (uint8_t)((l * a + p[i] * (255u - a)) >> 8);
        }
        return;
    }
    for(int32_t i = 0; i < n; i++, p += ctx->px_size) {
        uint32_t a = mask ? mask[i] : opa;
        if(mask && opa < LV_OPA_MAX) a = LV_OPA_MIX2(a, opa);
        if(a == 0) continue;
        blend_px(ctx, p, colors ? colors[i] : c, (uint8_t)a);
    }
}

/* Scratch rows for masks and gradient colours, grown on demand. */
static lv_opa_t * mask_row;
/* mask_row is the mask being built for the current row, mask_row2 holds the horizontal gradient's
   opacity for the whole fill, mask_row3 holds the extra clip shape, and color_row holds the
   horizontal gradient colours. They are shared by every draw call. */
static lv_opa_t * mask_row2;
static lv_opa_t * mask_row3;
static lv_color_t * color_row;
static int32_t scratch_len;

static bool scratch_reserve(int32_t len)
{
    /* Rows only grow. scratch_len is raised only after all four have been reallocated, so a
       failure makes the next call try again. */
    if(len <= scratch_len) return true;
    lv_opa_t * m1 = lv_realloc(mask_row, (size_t)len);
    if(m1 == NULL) return false;
    mask_row = m1;
    lv_opa_t * m2 = lv_realloc(mask_row2, (size_t)len);
    if(m2 == NULL) return false;
    mask_row2 = m2;
    lv_opa_t * m3 = lv_realloc(mask_row3, (size_t)len);
    if(m3 == NULL) return false;
    mask_row3 = m3;
    lv_color_t * c = lv_realloc(color_row, sizeof(lv_color_t) * (size_t)len);
    if(c == NULL) return false;
    color_row = c;
    scratch_len = len;
    return true;
}

static int32_t clamp_radius(int32_t radius, const lv_area_t * a)
{
    /* Example: a 30 x 10 area with radius 20 gets 5; a negative radius becomes 0. */
    int32_t short_side = LV_MIN(lv_area_get_width(a), lv_area_get_height(a));
    if(radius > short_side >> 1) radius = short_side >> 1;
    return radius < 0 ? 0 : radius;
}

static void draw_fill(lv_layer_t * layer, const blend_ctx_t * ctx, const lv_draw_rect_dsc_t * dsc,
                      const lv_area_t * coords, lv_opa_t opa, const lv_draw_rect_shape_t * shape)
{
    lv_area_t a;
    /* Every row is the clipped area's width, starting at a.x1; the corners, however, are measured
       against the unclipped coords. */
    if(!clip_to_layer(layer, coords, &a)) return;
    if(opa >= LV_OPA_MAX) opa = LV_OPA_COVER;
    int32_t rout = clamp_radius(dsc->radius, coords);
    const circle_t * circle = rout > 0 ? circle_get(rout) : NULL;
    /* Without a circle table the fill falls back to square corners instead of failing. */
    if(rout > 0 && circle == NULL) rout = 0;
    lv_grad_dir_t dir = dsc->bg_grad_dir;
    /* Gradient directions other than horizontal and vertical are drawn as a plain fill. */
    if(dir != LV_GRAD_DIR_HOR && dir != LV_GRAD_DIR_VER) dir = LV_GRAD_DIR_NONE;
    const lv_area_t * garea = shape && shape->grad_area ? shape->grad_area : coords;
    const lv_area_t * clip_shape = shape ? shape->clip_area : NULL;
    int32_t clip_r = clip_shape ? clamp_radius(shape->clip_radius, clip_shape) : 0;
    const circle_t * clip_circle = clip_r > 0 ? circle_get(clip_r) : NULL;
    int32_t len = lv_area_get_width(&a);
    /* Scratch rows are needed only for corners, gradients or a clip shape; a plain rectangle goes
       straight to fill_span without allocating. */
    if((rout > 0 || dir != LV_GRAD_DIR_NONE || clip_shape) && !scratch_reserve(len)) return;

    bool transp_grad = false;
    /* Every row has the same horizontal gradient, so its colours and opacities are computed once.
       Columns outside garea are clamped to the end colours. */
    if(dir == LV_GRAD_DIR_HOR) {
        int32_t range = lv_area_get_width(garea);
        for(int32_t i = 0; i < len; i++) {
            int32_t f = LV_CLAMP(0, a.x1 + i - garea->x1, range - 1);
            lv_opa_t go;
            grad_color(dsc, range, f, &color_row[i], &go);
            mask_row2[i] = go;
            if(go < LV_OPA_MAX) transp_grad = true;
        }
    }
    /* the gradient's own opacity per column, kept apart from the per-row masks */
    const lv_opa_t * grad_opa = transp_grad ? mask_row2 : NULL;

    for(int32_t y = a.y1; y <= a.y2; y++) {
        lv_color_t c = dsc->bg_color;
        lv_opa_t row_opa = opa;
        /* A vertical gradient gives one colour per row, and its opacity is folded into that row's
           opacity. */
        if(dir == LV_GRAD_DIR_VER) {
            int32_t range = lv_area_get_height(garea);
            lv_opa_t go;
            grad_color(dsc, range, LV_CLAMP(0, y - garea->y1, range - 1), &c, &go);
            if(go < LV_OPA_MAX) row_opa = (lv_opa_t)LV_OPA_MIX2(go, opa);
        }
        bool corner = rout > 0 && (y < coords->y1 + rout || y > coords->y2 - rout);
        bool clipped = clip_shape != NULL;
        const lv_opa_t * m = NULL;
        lv_opa_t blend_opa = row_opa;
        if(corner || clipped || grad_opa) {
            /* In corner rows the mask starts at the row opacity and is blended at full cover, so
               the circle's coverage is scaled by the opacity once. Other rows start at cover and
               carry the opacity while blending. */
            lv_memset(mask_row, corner ? row_opa : LV_OPA_COVER, (size_t)len);
            if(corner) mask_radius_row(mask_row, a.x1, y, len, coords, rout, circle, false);
            if(grad_opa) {
                for(int32_t i = 0; i < len; i++) {
                    if(grad_opa[i] < LV_OPA_MAX) mask_row[i] = (lv_opa_t)LV_OPA_MIX2(mask_row[i], grad_opa[i]);
                }
            }
            if(clipped) {
                /* the extra shape masks what the fill left, as a mask over a drawn layer would (>> 8) */
                lv_memset(mask_row3, LV_OPA_COVER, (size_t)len);
                mask_radius_row(mask_row3, a.x1, y, len, clip_shape, clip_r, clip_circle, false);
                /* Each pixel's coverage is multiplied by the clip shape's mask. */
                for(int32_t i = 0; i < len; i++) mask_row[i] = (lv_opa_t)LV_OPA_MIX2(mask_row[i], mask_row3[i]);
            }
            m = mask_row;
            blend_opa = corner ? LV_OPA_COVER : row_opa;
        }
        /* With a horizontal gradient, colours come from color_row per pixel; otherwise one colour
           is used for the row. */
        blend_row(ctx, px_addr(layer, ctx, a.x1, y), len, c, dir == LV_GRAD_DIR_HOR ? color_row : NULL, m, blend_opa);
    }
}

static void draw_border(lv_layer_t * layer, const blend_ctx_t * ctx, const lv_draw_rect_dsc_t * dsc,
                        const lv_area_t * coords)
{
    lv_opa_t opa = dsc->border_opa;
    if(dsc->opa < LV_OPA_MAX) opa = (lv_opa_t)LV_OPA_MIX2(opa, dsc->opa);
    if(opa <= LV_OPA_MIN || dsc->border_width <= 0 || dsc->border_side == LV_BORDER_SIDE_NONE) return;
    if(opa >= LV_OPA_MAX) opa = LV_OPA_COVER;
    lv_area_t a;
    if(!clip_to_layer(layer, coords, &a)) return;
    int32_t rout = clamp_radius(dsc->radius, coords);
    int32_t bw = dsc->border_width;
    lv_area_t in = *coords;
    /* The inner edge moves in only on the sides that are drawn, so a missing side extends the
       inner shape to the outer edge. The inner radius shrinks by the width: 10 and 3 give 7. */
    if(dsc->border_side & LV_BORDER_SIDE_LEFT) in.x1 += bw;
    if(dsc->border_side & LV_BORDER_SIDE_RIGHT) in.x2 -= bw;
    if(dsc->border_side & LV_BORDER_SIDE_TOP) in.y1 += bw;
    if(dsc->border_side & LV_BORDER_SIDE_BOTTOM) in.y2 -= bw;
    int32_t rin = LV_MAX(rout - bw, 0);
    /* When the border is wider than the shape, there is no inner shape and the whole rounded
       rectangle is filled. */
    bool has_inner = in.x1 <= in.x2 && in.y1 <= in.y2;
    if(has_inner) rin = clamp_radius(rin, &in);
    const circle_t * cout = rout > 0 ? circle_get(rout) : NULL;
    const circle_t * cin = rin > 0 ? circle_get(rin) : NULL;
    /* If a needed circle table cannot be built, no border is drawn at all. */
    if((rout > 0 && cout == NULL) || (rin > 0 && cin == NULL)) return;
    int32_t len = lv_area_get_width(&a);
    if(!scratch_reserve(len)) return;
    lv_color_t c = dsc->border_color;
    /* Straight parts are blended with the border's opacity as it is; in the
     * rows of rounded corners the mask is built at full strength and the
     * opacity applied while blending, so there a translucent border is
     * (mask * opa) >> 8. */
    for(int32_t y = a.y1; y <= a.y2; y++) {
        bool corner = rout > 0 && (y < coords->y1 + rout || y > coords->y2 - rout);
        lv_opa_t mask_init = corner ? LV_OPA_COVER : opa;
        lv_opa_t blend_opa = corner ? opa : LV_OPA_COVER;
        lv_memset(mask_row, mask_init, (size_t)len);
        mask_radius_row(mask_row, a.x1, y, len, coords, rout, cout, false);
        /* The outer mask punches out the inner rounded rectangle, leaving only the ring. */
        if(has_inner) mask_radius_row(mask_row, a.x1, y, len, &in, rin, cin, true);
        blend_row(ctx, px_addr(layer, ctx, a.x1, y), len, c, NULL, mask_row, blend_opa);
    }
}

void lv_draw_rect_shaped(lv_layer_t * layer, const lv_draw_rect_dsc_t * dsc, const lv_area_t * coords,
                         const lv_draw_rect_shape_t * shape)
{
    blend_ctx_t ctx;
    if(!layer_ready(layer, &ctx, dsc->blend_mode)) return;
    lv_opa_t bg_opa = dsc->bg_opa;
    /* The descriptor's overall opa scales the fill here and is folded into the border separately,
       so both are scaled once. */
    if(dsc->opa < LV_OPA_MAX) bg_opa = (lv_opa_t)LV_OPA_MIX2(bg_opa, dsc->opa);
    if(bg_opa > LV_OPA_MIN) draw_fill(layer, &ctx, dsc, coords, bg_opa, shape);
    /* The border is drawn after the fill, so it lies on top of it. */
    if(dsc->border_width > 0) draw_border(layer, &ctx, dsc, coords);
}

void lv_draw_rect(lv_layer_t * layer, const lv_draw_rect_dsc_t * dsc, const lv_area_t * coords)
{
    lv_draw_rect_shaped(layer, dsc, coords, NULL);
}

void lv_draw_fill_solid(lv_layer_t * layer, lv_color_t color, lv_opa_t opa)
{
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = color;
    dsc.bg_opa = opa;
    /* Uses init's defaults for the rest of the descriptor, so the radius and border width are 0
       and blending is normal. */
    lv_draw_rect(layer, &dsc, &layer->_clip_area);
}

/* ------------------------------------------------------------------ text */

static lv_draw_buf_t glyph_buf; /* scratch for A8 glyph coverage, grows as needed */

LV_INTERNAL void lv_draw_sw_deinit(void);
/* Frees the circle tables, scratch rows and glyph buffer, then zeroes them, so the next draw
   allocates again from scratch. */
void lv_draw_sw_deinit(void)
{
    for(int i = 0; i < CIRCLE_CACHE_SIZE; i++) lv_free(circle_cache[i].buf);
    lv_memzero(circle_cache, sizeof(circle_cache));
    circle_use = 0;
    lv_free(mask_row);
    lv_free(mask_row2);
    lv_free(mask_row3);
    lv_free(color_row);
    mask_row = mask_row2 = mask_row3 = NULL;
    color_row = NULL;
    scratch_len = 0;
    lv_free(glyph_buf.unaligned_data);
    lv_memzero(&glyph_buf, sizeof(glyph_buf));
}

static void draw_glyph(lv_layer_t * layer, const blend_ctx_t * ctx, const lv_area_t * clip, lv_font_glyph_dsc_t * g,
                       int32_t x, int32_t y, lv_color_t color, lv_opa_t opa)
{
    lv_area_t box = {x, y, x + g->box_w - 1, y + g->box_h - 1};
    lv_area_t a;
    if(!lv_area_intersect(&a, &box, clip)) return;
    /* The shared A8 scratch is shaped to the glyph box before the font fills it. The stride below
       comes from the buffer the font returns. */
    if(!lv_draw_buf_reshape_owned(&glyph_buf, g->box_w, g->box_h, LV_COLOR_FORMAT_A8)) return;
    const lv_draw_buf_t * bmp = lv_font_get_glyph_bitmap(g, &glyph_buf);
    if(bmp != NULL && bmp->data != NULL) {
        uint32_t stride = bmp->header.stride;
        for(int32_t yy = a.y1; yy <= a.y2; yy++) {
            const uint8_t * m = bmp->data + (uint32_t)(yy - box.y1) * stride + (uint32_t)(a.x1 - box.x1);
            uint8_t * p = px_addr(layer, ctx, a.x1, yy);
            for(int32_t xx = a.x1; xx <= a.x2; xx++, p += ctx->px_size, m++) {
                if(*m == 0) continue;
                /* Glyph coverage is scaled by the label's opacity: 200 at opa 128 gives 100. */
                uint32_t cov = opa >= LV_OPA_MAX ? *m : (uint32_t)*m * opa / 255;
                blend_px(ctx, p, color, (uint8_t)cov);
            }
        }
    }
    /* Called whether or not a bitmap was produced. */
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
    /* With EXPAND, lines wrap only at explicit breaks, because the width limit is effectively
       unbounded. */
    int32_t max_w = (dsc->flag & LV_TEXT_FLAG_EXPAND) ? LV_COORD_MAX : w;
    int32_t y = coords->y1 + dsc->ofs_y;
    const char * txt = dsc->text;
    uint32_t start = 0;
    /* Lines are laid out from the top. Laying out stops once a line's top passes below the clip,
       and lines above it are measured but not drawn. */
    while(txt[start] != '\0' && y <= clip.y2) {
        int32_t line_w = 0;
        uint32_t len = lv_text_get_next_line(&txt[start], font, dsc->letter_space, max_w, &line_w, dsc->flag);
        /* A zero-length line would never advance `start`, so layout stops. */
        if(len == 0) break;
        if(y + line_h > clip.y1) {
            /* aligned lines keep their trailing space (it counts in the width) */
            if(dsc->align == LV_TEXT_ALIGN_CENTER || dsc->align == LV_TEXT_ALIGN_RIGHT)
                line_w = lv_text_get_width(&txt[start], len, font, dsc->letter_space);
            int32_t x = coords->x1 + dsc->ofs_x + line_x_offset(dsc->align, w, line_w);
            uint32_t i = 0;
            while(i < len) {
                uint32_t letter = lv_text_encoded_next(&txt[start], &i);
                uint32_t peek = i;
                /* The following code point is passed for kerning; 0 at the end of the line. */
                uint32_t next = i < len ? lv_text_encoded_next(&txt[start], &peek) : 0;
                /* Line breaks draw nothing and skip the advance as well. */
                if(letter == '\n' || letter == '\r') continue;
                lv_font_glyph_dsc_t g;
                lv_memzero(&g, sizeof(g));
                bool found = lv_font_get_glyph_dsc(font, &g, letter, next);
                /* Glyphs starting right of the clip are not drawn, but the pen still advances. */
                if(found && !g.is_placeholder && g.box_w > 0 && g.box_h > 0 && x <= clip.x2) {
                    const lv_font_t * gf = g.resolved_font ? g.resolved_font : font;
                    /* Places the glyph box above the base line. Example: line_h 20, base_line 4,
                       box_h 10 and ofs_y 0 put its top at y + 6. */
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
            /* Sub-byte pixels are packed from the high bits. I2 at x = 5 is bit 10, that is byte 1
               shifted right by 4. Palette entries are four bytes each (blue, green, red, alpha) at
               the start of data. */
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
            /* The two bytes are read low byte first, and each field is stretched to 0..255. */
            uint16_t v = (uint16_t)(row[x * 2] | (row[x * 2 + 1] << 8));
            c->red = (uint8_t)(((v >> 11) & 0x1F) * 255 / 31);
            c->green = (uint8_t)(((v >> 5) & 0x3F) * 255 / 63);
            c->blue = (uint8_t)((v & 0x1F) * 255 / 31);
            *a = 255;
            break;
        }
        /* Unknown source formats read as transparent, so their pixels are skipped. */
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
    /* The image is drawn at its own size with its top-left at coords, and anything beyond coords
       is cut off; it is never scaled. */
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
            /* Alpha-only images take the recolor as their colour. Other images are mixed toward it
               by recolor_opa. */
            if(alpha_only) c = dsc->recolor;
            else if(dsc->recolor_opa >= LV_OPA_MIN) c = lv_color_mix(dsc->recolor, c, dsc->recolor_opa);
            /* Pixel alpha is scaled by the descriptor's opacity: 255 at opa 128 gives 128. */
            uint32_t opa = dsc->opa >= LV_OPA_MAX ? pa : (uint32_t)pa * dsc->opa / 255;
            blend_px(&ctx, p, c, (uint8_t)opa);
        }
    }
}
