/**
 * @file lv_font_fmt_txt.c
 * Glyph look-up, kerning and bitmap expansion for compiled text fonts.
 *
 * Bitmaps are expanded straight into the caller's A8 buffer. Compressed glyphs
 * are decoded to raw bpp values first (the XOR prefilter works on raw values),
 * then mapped to coverage in a final pass, so no scratch memory is needed.
 */
#include "lv_font_fmt_txt.h"

#include "../draw/lv_draw_buf.h"

#include <string.h>

#define LV_MIN_U32(a, b) ((a) < (b) ? (a) : (b))

/* Raw bpp value -> 0..255 coverage. */
static const uint8_t opa2_table[4] = {0, 85, 170, 255};
static const uint8_t opa3_table[8] = {0, 36, 73, 109, 146, 182, 218, 255};

/* Masks v to the low bpp bits, then scales it to 0..255. For 4 bpp, multiplying by 17 sends 15 to
   255. For example, bpp 2 and v = 2 give 170. Depths of 8 or any other unlisted value pass v
   through unchanged. */
static uint8_t raw_to_opa(uint8_t v, uint8_t bpp)
{
    switch(bpp) {
        case 1: return v ? 255 : 0;
        case 2: return opa2_table[v & 0x3];
        case 3: return opa3_table[v & 0x7];
        case 4: return (uint8_t)((v & 0xF) * 17);
        default: return v;
    }
}

/* MSB-first bit reader. Reads past `len` yield zero bits, so a corrupt stream
 * can only produce wrong pixels, never an out-of-bounds read. len == 0 means
 * the length is unknown (compiled-in data, trusted). */
typedef struct {
    const uint8_t * data;
    uint32_t len;
    uint32_t bit_pos;
} bit_reader_t;

/* Collects n bits (at most 8, since the result is a byte) most significant first. For example,
   data byte 0xB0 read 3 bits from position 0 gives binary 101 = 5, leaving bit_pos at 3. */
static uint8_t read_bits(bit_reader_t * r, uint8_t n)
{
    uint8_t v = 0;
    for(uint8_t i = 0; i < n; i++) {
        uint32_t byte = r->bit_pos >> 3;
        uint8_t bit = 0;
        if(r->len == 0 || byte < r->len) bit = (uint8_t)((r->data[byte] >> (7 - (r->bit_pos & 7))) & 1);
        v = (uint8_t)((v << 1) | bit);
        r->bit_pos++;
    }
    return v;
}

/* Plain 1/2/4/8 bpp bitmaps, packed across rows: a byte at a time, each byte
 * giving 8 / bpp pixels through a shift and a table. */
static void expand_plain(const uint8_t * src, uint32_t src_len, uint8_t * dst, uint32_t px_cnt, uint8_t bpp)
{
    /* At 8 bpp source bytes are already coverage and are copied as is. A source shorter than the
       glyph is padded with zero pixels. */
    if(bpp == 8) {
        if(src_len == 0 || src_len >= px_cnt) memcpy(dst, src, px_cnt);
        else {
            memcpy(dst, src, src_len);
            memset(dst + src_len, 0, px_cnt - src_len);
        }
        return;
    }
    /* Depths such as 3 let pixels straddle byte edges, so they go through the bit reader one pixel
       at a time. */
    if(bpp != 1 && bpp != 2 && bpp != 4) {
        bit_reader_t r = {src, src_len, 0};
        for(uint32_t i = 0; i < px_cnt; i++) dst[i] = raw_to_opa(read_bits(&r, bpp), bpp);
        return;
    }
    uint32_t per_byte = 8u / bpp;
    /* Example: 10 pixels at 2 bpp need (20 + 7) / 8 = 3 bytes with 4 pixels each. For the last
       byte, n = min(4, 10 - 8) = 2, so padding bits never become pixels. */
    uint32_t bytes = (px_cnt * bpp + 7) / 8;
    uint32_t i = 0;
    for(uint32_t b = 0; b < bytes; b++) {
        /* Bytes past a known src_len read as 0, giving transparent pixels instead of reading
           outside the stream. */
        uint32_t v = (src_len == 0 || b < src_len) ? src[b] : 0;
        uint32_t n = LV_MIN_U32(per_byte, px_cnt - i);
        if(bpp == 1) {
            /* Shifting v left after each pixel keeps the next pixel in the top bits, so one mask
               serves every position. */
            for(uint32_t k = 0; k < n; k++, v <<= 1) dst[i++] = (v & 0x80) ? 255 : 0;
        }
        else if(bpp == 2) {
            for(uint32_t k = 0; k < n; k++, v <<= 2) dst[i++] = opa2_table[(v >> 6) & 0x3];
        }
        else {
            for(uint32_t k = 0; k < n; k++, v <<= 4) dst[i++] = (uint8_t)(((v >> 4) & 0xF) * 17);
        }
    }
}

/* Decoder states: SINGLE reads literal values, REPEATED consumes one repeat bit per pixel, and
   COUNTER replays the previous value from a 6-bit count. */
typedef enum { RLE_SINGLE, RLE_REPEATED, RLE_COUNTER } rle_state_t;

typedef struct {
    bit_reader_t in;
    uint8_t bpp;
    uint8_t prev;
    uint8_t count;
    rle_state_t state;
} rle_t;

/* Returns one raw pixel per call. In SINGLE, a literal equal to the previous one enters REPEATED.
   There each 1 bit repeats the value and a 0 bit ends the run with a fresh literal. After the
   eleventh 1 bit a 6-bit counter c follows. If c is nonzero, COUNTER yields c - 1 more repeats and
   then a new literal on the c-th call. If c is 0, a new literal is read at once. */
static uint8_t rle_next(rle_t * rle)
{
    uint8_t ret = 0;
    switch(rle->state) {
        case RLE_SINGLE: {
            /* bit_pos 0 marks the very first pixel, so the zero that prev starts with cannot begin
               a run. */
            bool first = rle->in.bit_pos == 0;
            ret = read_bits(&rle->in, rle->bpp);
            if(!first && ret == rle->prev) {
                rle->count = 0;
                rle->state = RLE_REPEATED;
            }
            rle->prev = ret;
            break;
        }
        case RLE_REPEATED: {
            uint8_t bit = read_bits(&rle->in, 1);
            /* count numbers the repeat bits of this run, including the current one, so it reaches
               11 on the eleventh. */
            rle->count++;
            if(bit) {
                ret = rle->prev;
                if(rle->count == 11) {
                    rle->count = read_bits(&rle->in, 6);
                    if(rle->count != 0) {
                        rle->state = RLE_COUNTER;
                    }
                    else {
                        ret = read_bits(&rle->in, rle->bpp);
                        rle->prev = ret;
                        rle->state = RLE_SINGLE;
                    }
                }
            }
            else {
                ret = read_bits(&rle->in, rle->bpp);
                rle->prev = ret;
                rle->state = RLE_SINGLE;
            }
            break;
        }
        case RLE_COUNTER:
            ret = rle->prev;
            rle->count--;
            if(rle->count == 0) {
                ret = read_bits(&rle->in, rle->bpp);
                rle->prev = ret;
                rle->state = RLE_SINGLE;
            }
            break;
    }
    return ret;
}

static void expand_compressed(const uint8_t * src, uint32_t src_len, uint8_t * dst, uint32_t w, uint32_t h,
                              uint8_t bpp, bool prefilter)
{
    /* The reader is bounded by src_len, so a corrupt stream can only produce wrong pixels. */
    rle_t rle = {{src, src_len, 0}, bpp, 0, 0, RLE_SINGLE};
    for(uint32_t y = 0; y < h; y++) {
        uint8_t * row = dst + y * w;
        for(uint32_t x = 0; x < w; x++) row[x] = rle_next(&rle);
        /* With the prefilter, each row was stored XORed with the row above. The row above is
           already restored and still holds raw values, because coverage mapping waits until the
           end. For example, above 2 and stored 3 decode to 1. */
        if(prefilter && y > 0) {
            const uint8_t * above = row - w; /* still raw values */
            for(uint32_t x = 0; x < w; x++) row[x] ^= above[x];
        }
    }
    /* One pass maps every raw value to coverage after all XORs are done. */
    uint32_t px_cnt = w * h;
    for(uint32_t i = 0; i < px_cnt; i++) dst[i] = raw_to_opa(dst[i], bpp);
}

/* src_size 0 means the bitmap length is unknown and reads are unbounded. Otherwise reads stop at
   src_size bytes past glyph_bitmap. Returns draw_buf on success, NULL when there is nothing to
   draw or the buffer is too small. */
const void * lv_font_fmt_txt_expand_glyph(lv_font_glyph_dsc_t * g_dsc, lv_draw_buf_t * draw_buf, uint32_t src_size)
{
    if(g_dsc == NULL || draw_buf == NULL || g_dsc->resolved_font == NULL) return NULL;
    const lv_font_fmt_txt_dsc_t * fdsc = (const lv_font_fmt_txt_dsc_t *)g_dsc->resolved_font->dsc;
    uint32_t gid = g_dsc->gid.index;
    /* Glyph id 0 is the "not found" answer of lv_font_fmt_txt_get_glyph_id, so it never has a
       bitmap. */
    if(fdsc == NULL || gid == 0) return NULL;

    const lv_font_fmt_txt_glyph_dsc_t * gdsc = &fdsc->glyph_dsc[gid];
    uint32_t w = gdsc->box_w;
    uint32_t h = gdsc->box_h;
    if(w == 0 || h == 0) return NULL;

    uint8_t * out = draw_buf->data;
    /* A stride of 0 is treated as tightly packed rows. */
    uint32_t stride = draw_buf->header.stride ? draw_buf->header.stride : w;
    /* The last row needs only w bytes. For example, w 5, h 3 and stride 8 need 8 * 2 + 5 = 21
       bytes. This bound also covers the packed w * h expansion, since stride >= w. */
    if(out == NULL || stride < w || draw_buf->data_size < stride * (h - 1) + w) return NULL;

    const uint8_t * src = &fdsc->glyph_bitmap[gdsc->bitmap_index];
    uint32_t src_len = 0;
    if(src_size != 0) {
        /* A bitmap offset past the source yields a blank box of the glyph's size rather than a
           read outside it. */
        if(gdsc->bitmap_index >= src_size) {
            for(uint32_t y = 0; y < h; y++) memset(out + y * stride, 0, w);
            return draw_buf;
        }
        src_len = src_size - gdsc->bitmap_index;
    }

    uint8_t bpp = (uint8_t)fdsc->bpp;
    if(fdsc->bitmap_format == LV_FONT_FMT_TXT_PLAIN) {
        expand_plain(src, src_len, out, w * h, bpp);
    }
    else {
        expand_compressed(src, src_len, out, w, h, bpp, fdsc->bitmap_format == LV_FONT_FMT_TXT_COMPRESSED);
    }
    /* expanded packed; spread the rows out to the buffer's stride, last row first */
    if(stride != w) {
        /* Pixels are first written packed at the start of the buffer. Moving rows from last to
           first means each destination y * stride is at or after its source y * w, so rows not yet
           moved are never overwritten. Row 0 already sits in place. */
        for(uint32_t y = h; y-- > 1;) memmove(out + y * stride, out + y * w, w);
    }
    return draw_buf;
}

/* Callback for compiled fonts. It passes size 0 because their bitmap arrays carry no length. */
const void * lv_font_get_bitmap_fmt_txt(lv_font_glyph_dsc_t * g_dsc, lv_draw_buf_t * draw_buf)
{
    /* compiled-in data is trusted: its streams are read without a bound */
    return lv_font_fmt_txt_expand_glyph(g_dsc, draw_buf, 0);
}

/* Binary search over an ascending list. Returns the index of key, or -1 when it is absent. */
static int32_t find_u16(const uint16_t * list, uint32_t len, uint16_t key)
{
    uint32_t lo = 0, hi = len;
    while(lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if(list[mid] == key) return (int32_t)mid;
        if(list[mid] < key) lo = mid + 1;
        else hi = mid;
    }
    return -1;
}

uint32_t lv_font_fmt_txt_get_glyph_id(const lv_font_fmt_txt_dsc_t * fdsc, uint32_t letter)
{
    /* Letter 0 never maps to a glyph, so 0 can double as "no next letter" and "not found". */
    if(letter == 0 || fdsc == NULL) return 0;
    for(uint32_t i = 0; i < fdsc->cmap_num; i++) {
        const lv_font_fmt_txt_cmap_t * cmap = &fdsc->cmaps[i];
        if(letter < cmap->range_start) continue;
        /* Offset of the letter inside the map's range. For example, start 0x20 and 'A' (0x41) give
           0x21. */
        uint32_t rcp = letter - cmap->range_start;
        if(rcp >= cmap->range_length) continue;

        /* The first map whose range holds the letter decides. */
        switch(cmap->type) {
            /* Consecutive glyphs. For example, glyph_id_start 1 and offset 0x21 give id 34. */
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY:
                return cmap->glyph_id_start + rcp;
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL: {
                const uint8_t * ofs = (const uint8_t *)cmap->glyph_id_ofs_list;
                return cmap->glyph_id_start + ofs[rcp];
            }
            case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY: {
                /* Sparse maps list the present offsets in ascending order. The position of the
                   match is added to glyph_id_start. */
                int32_t idx = find_u16(cmap->unicode_list, cmap->list_length, (uint16_t)rcp);
                return idx < 0 ? 0 : cmap->glyph_id_start + (uint32_t)idx;
            }
            case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL: {
                int32_t idx = find_u16(cmap->unicode_list, cmap->list_length, (uint16_t)rcp);
                const uint16_t * ofs = (const uint16_t *)cmap->glyph_id_ofs_list;
                return idx < 0 ? 0 : cmap->glyph_id_start + ofs[idx];
            }
            default:
                return 0;
        }
    }
    return 0;
}

/* glyph_ids holds (left, right) pairs, as bytes when glyph_ids_size is 0 and as 16-bit values
   otherwise. Both ids are joined into one sortable key, so left 3 and right 7 give 0x0307 in byte
   mode. Ids too wide for the stored width cannot match, so they return 0. */
static int8_t kern_pair_value(const lv_font_fmt_txt_kern_pair_t * kdsc, uint32_t left, uint32_t right)
{
    /* Pairs are sorted by (left, right): search the combined key. */
    uint32_t lo = 0, hi = kdsc->pair_cnt;
    if(kdsc->glyph_ids_size == 0) {
        if(left > 0xFF || right > 0xFF) return 0;
        const uint8_t * ids = (const uint8_t *)kdsc->glyph_ids;
        uint32_t key = (left << 8) | right;
        while(lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            uint32_t k = ((uint32_t)ids[2 * mid] << 8) | ids[2 * mid + 1];
            if(k == key) return kdsc->values[mid];
            if(k < key) lo = mid + 1;
            else hi = mid;
        }
    }
    else {
        if(left > 0xFFFF || right > 0xFFFF) return 0;
        const uint16_t * ids = (const uint16_t *)kdsc->glyph_ids;
        uint32_t key = (left << 16) | right;
        while(lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            uint32_t k = ((uint32_t)ids[2 * mid] << 16) | ids[2 * mid + 1];
            if(k == key) return kdsc->values[mid];
            if(k < key) lo = mid + 1;
            else hi = mid;
        }
    }
    return 0;
}

static int8_t kern_value(const lv_font_fmt_txt_dsc_t * fdsc, uint32_t left, uint32_t right)
{
    if(fdsc->kern_dsc == NULL) return 0;
    if(fdsc->kern_classes == 0) {
        return kern_pair_value((const lv_font_fmt_txt_kern_pair_t *)fdsc->kern_dsc, left, right);
    }
    const lv_font_fmt_txt_kern_classes_t * kdsc = (const lv_font_fmt_txt_kern_classes_t *)fdsc->kern_dsc;
    /* Class 0 means the glyph takes part in no kerning. Values form a row-major table by left
       class. For example, lc 2, rc 3 and 4 right classes select index 1 * 4 + 2 = 6. */
    uint8_t lc = kdsc->left_class_mapping[left];
    uint8_t rc = kdsc->right_class_mapping[right];
    if(lc == 0 || rc == 0) return 0;
    return kdsc->class_pair_values[(uint32_t)(lc - 1) * kdsc->right_class_cnt + (uint32_t)(rc - 1)];
}

bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t * font, lv_font_glyph_dsc_t * dsc_out, uint32_t unicode_letter,
                                   uint32_t unicode_letter_next)
{
    if(font == NULL || dsc_out == NULL || font->dsc == NULL) return false;
    const lv_font_fmt_txt_dsc_t * fdsc = (const lv_font_fmt_txt_dsc_t *)font->dsc;

    /* A tab is measured as a double-width space. */
    bool is_tab = unicode_letter == '\t';
    if(is_tab) unicode_letter = ' ';

    uint32_t gid = lv_font_fmt_txt_get_glyph_id(fdsc, unicode_letter);
    if(gid == 0) return false;

    int32_t kv = 0;
    if(fdsc->kern_dsc != NULL && unicode_letter_next != 0) {
        uint32_t gid_next = lv_font_fmt_txt_get_glyph_id(fdsc, unicode_letter_next);
        /* The stored value is scaled by kern_scale, shifted right by 4. For example, kern -8 with
           scale 16 gives -8, in the same sixteenth-pixel units as adv_w. */
        if(gid_next != 0) kv = ((int32_t)kern_value(fdsc, gid, gid_next) * fdsc->kern_scale) >> 4;
    }

    const lv_font_fmt_txt_glyph_dsc_t * gdsc = &fdsc->glyph_dsc[gid];
    int32_t adv_w = (int32_t)gdsc->adv_w;
    if(is_tab) adv_w *= 2;
    adv_w += kv;
    /* adv_w is in 1/16 pixel and is rounded to the nearest pixel. For example, 152 (9.5 px)
       becomes (152 + 8) >> 4 = 10. */
    adv_w = (adv_w + (1 << 3)) >> 4;
    if(adv_w < 0) adv_w = 0; /* a large negative kerning must not wrap */

    dsc_out->resolved_font = font;
    dsc_out->adv_w = (uint16_t)adv_w;
    dsc_out->box_h = gdsc->box_h;
    /* A tab's box is doubled along with its advance, so it matches the space glyph drawn twice as
       wide. */
    dsc_out->box_w = (uint16_t)(is_tab ? gdsc->box_w * 2 : gdsc->box_w);
    dsc_out->ofs_x = gdsc->ofs_x;
    dsc_out->ofs_y = gdsc->ofs_y;
    /* bpp values 1 to 8 equal the A1..A8 format codes, so the depth serves directly as the format. */
    dsc_out->format = (lv_font_glyph_format_t)fdsc->bpp;
    dsc_out->is_placeholder = 0;
    dsc_out->gid.index = gid;
    return true;
}
