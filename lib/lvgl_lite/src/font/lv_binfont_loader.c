/**
 * @file lv_binfont_loader.c
 * Binary font loader. The file is read section by section into the compiled
 * font structures (lv_font_fmt_txt_dsc_t), so a loaded font is drawn by the
 * same code as a compiled one.
 *
 * Trust model: every length, offset, count and bit width from the file is
 * checked against the file size, the section it lives in and the ranges of
 * the in-memory structures before it is used. Cross references (character map
 * -> glyph id, kerning class -> matrix cell) are checked once here so the
 * drawing path needs no checks of its own; the one thing that cannot be
 * checked up front, the length of a compressed glyph stream, is bounded at
 * decode time by the font's own bitmap callback, which knows the size of the
 * bitmap block it loaded.
 */
#include "lv_binfont_loader.h"

#include "lv_font_fmt_txt.h"
#include "lv_font_port.h"

#include <string.h>

/* Each section starts with an 8-byte label: a little-endian 32-bit length that includes the label,
   followed by a 4-character tag. */
#define LABEL_SIZE 8u
/* The head body has this fixed size; parse_head reads exactly these bytes right after the head
   label at offset 0. */
#define HEAD_SIZE 40u
/* Each character-map record holds a data offset (4 bytes), range start (4), range length (2),
   first glyph id (2), entry count (2) and type (1); its last byte is not read. */
#define CMAP_RECORD_SIZE 16u
/* A glyph count from loca above this is rejected. */
#define MAX_GLYPHS 65536u            /* glyph ids are 16-bit in the maps */
/* Pass 0 of parse_loca_glyf rejects a bitmap total that reaches this value, so every bitmap_index
   fits the field. */
#define MAX_BITMAP_BYTES (1u << 20)  /* bitmap_index is a 20-bit field */
/* Advances are compared after scaling to 1/16 px, so a whole-pixel advance above 255 fails: 256 *
   16 = 4096 > 4095. */
#define MAX_ADV_W16 0xFFFu           /* adv_w is a 12-bit field (1/16 px) */

/* ---- input ---------------------------------------------------------- */

typedef struct {
    /* When set, reads go through lv_font_port_read_at and mem is unused; lv_binfont_create closes
       the file after load returns. */
    lv_font_port_file_t * file; /* or NULL for a memory image */
    const uint8_t * mem;
    /* Total bytes of the file or buffer; every read and every section length is checked against
       it. */
    uint32_t size;
} source_t;

/* Copies len bytes at offset into buf and fails instead of reading past size. The test is written
   as len > size - offset so offset + len cannot wrap; e.g. size 100, offset 90, len 20 fails
   because 20 > 10. */
static bool src_read(const source_t * src, uint32_t offset, void * buf, uint32_t len)
{
    if(offset > src->size || len > src->size - offset) return false;
    /* A zero-length read succeeds without touching buf or the port. */
    if(len == 0) return true;
    if(src->file == NULL) {
        memcpy(buf, src->mem + offset, len);
        return true;
    }
    return lv_font_port_read_at(src->file, offset, buf, len);
}

/* Decodes little-endian regardless of host byte order; e.g. bytes 0x34 0x12 give 0x1234. */
static uint16_t le16(const uint8_t * p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t le32(const uint8_t * p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* Location of one section; load finds each section at the previous section's start plus its
   length. */
typedef struct {
    uint32_t start; /* offset of the label in the file */
    uint32_t length; /* including the label */
} section_t;

/* Reads the label at `offset` and checks its tag and that the section fits. */
static bool read_section(const source_t * src, uint32_t offset, const char * tag, uint32_t min_length,
                         section_t * out)
{
    uint8_t label[LABEL_SIZE];
    /* The label must be readable in full, so a section that starts fewer than 8 bytes before the
       end fails here. */
    if(!src_read(src, offset, label, LABEL_SIZE)) return false;
    uint32_t length = le32(label);
    /* The tag is compared as 4 raw bytes, with no terminator. */
    if(memcmp(label + 4, tag, 4) != 0) return false;
    /* The length must cover the label plus the caller's minimum body; e.g. head needs 8 + 40 = 48
       bytes. */
    if(length < LABEL_SIZE || length < min_length) return false;
    /* The label read succeeded, so offset is at most size - 8 and this subtraction cannot wrap. */
    if(length > src->size - offset) return false;
    out->start = offset;
    out->length = length;
    return true;
}

/* Reads a section's body (after the label) into a fresh buffer. */
static uint8_t * read_body(const source_t * src, const section_t * sec)
{
    /* read_section guaranteed length >= LABEL_SIZE, so this cannot wrap. The caller owns the
       returned buffer and frees it with lv_font_port_free. */
    uint32_t len = sec->length - LABEL_SIZE;
    uint8_t * buf = (uint8_t *)lv_font_port_malloc(len);
    if(buf == NULL) return NULL;
    if(!src_read(src, sec->start + LABEL_SIZE, buf, len)) {
        lv_font_port_free(buf);
        return NULL;
    }
    return buf;
}

/* ---- the font in memory ---------------------------------------------- */

typedef struct {
    lv_font_t font; /* first, so the font pointer is the block pointer */
    /* The descriptor read by the shared fmt_txt code; load points its members at the arrays below,
       which stay owned by this block. */
    lv_font_fmt_txt_dsc_t dsc;
    lv_font_fmt_txt_cmap_t * cmaps;
    lv_font_fmt_txt_glyph_dsc_t * glyph_dsc;
    uint8_t * glyph_bitmap;
    uint32_t bitmap_size; /* bytes at glyph_bitmap: bounds every glyph stream */
    void * kern; /* lv_font_fmt_txt_kern_pair_t or _kern_classes_t */
    /* Kerning pair glyph ids, one or two bytes each depending on glyph_id_format; only format 0
       fills it. */
    void * kern_ids;
    /* Holds the pair values (one byte per pair) for format 0, or the rows * cols class matrix for
       format 3. */
    int8_t * kern_values;
    /* Class per glyph id for format 3; this and the right map are allocated for at least every
       loaded glyph. */
    uint8_t * kern_left_map;
    uint8_t * kern_right_map;
} binfont_t;

/* Decoded head fields; parse_head fills them and rejects values the loader does not handle. */
typedef struct {
    uint16_t tables_count;
    uint16_t ascent;
    int16_t descent;
    uint16_t default_advance_width;
    uint16_t kerning_scale;
    /* 0: loca offsets are 16-bit, 1: they are 32-bit. */
    uint8_t index_to_loc_format;
    /* 0: kerning pair ids are one byte, 1: two bytes. */
    uint8_t glyph_id_format;
    /* 0: advances are stored in whole pixels and multiplied by 16 on load; 1: they are already in
       1/16 px. */
    uint8_t advance_width_format;
    uint8_t bits_per_pixel;
    uint8_t xy_bits;
    uint8_t wh_bits;
    /* 0 means glyphs store no advance and each one takes default_advance_width. */
    uint8_t advance_width_bits;
    uint8_t compression_id;
    uint8_t subpixels_mode;
    int16_t underline_position;
    uint16_t underline_thickness;
} head_t;

/* Releases the cmaps' inner lists before the cmap array that holds their pointers, and frees the
   block last because every other pointer is stored in it. */
static void free_binfont(binfont_t * bf)
{
    if(bf == NULL) return;
    if(bf->cmaps) {
        for(uint32_t i = 0; i < bf->dsc.cmap_num; i++) {
            lv_font_port_free((void *)bf->cmaps[i].unicode_list);
            lv_font_port_free((void *)bf->cmaps[i].glyph_id_ofs_list);
        }
    }
    lv_font_port_free(bf->cmaps);
    lv_font_port_free(bf->glyph_dsc);
    lv_font_port_free(bf->glyph_bitmap);
    lv_font_port_free(bf->kern);
    lv_font_port_free(bf->kern_ids);
    lv_font_port_free(bf->kern_values);
    lv_font_port_free(bf->kern_left_map);
    lv_font_port_free(bf->kern_right_map);
    lv_font_port_free(bf);
}

static bool parse_head(const source_t * src, section_t * sec, head_t * h)
{
    if(!read_section(src, 0, "head", LABEL_SIZE + HEAD_SIZE, sec)) return false;
    uint8_t b[HEAD_SIZE];
    /* The head section sits at offset 0, so its body starts at LABEL_SIZE. */
    if(!src_read(src, LABEL_SIZE, b, HEAD_SIZE)) return false;
    /* b[0..3] version, b[6..7] font size: not needed for drawing */
    h->tables_count = le16(b + 4);
    h->ascent = le16(b + 8);
    /* Descent is signed; load derives the line height as ascent - descent, e.g. ascent 14 and
       descent -3 give 17, with a baseline of 3. */
    h->descent = (int16_t)le16(b + 10);
    h->default_advance_width = le16(b + 22);
    h->kerning_scale = le16(b + 24);
    h->index_to_loc_format = b[26];
    h->glyph_id_format = b[27];
    h->advance_width_format = b[28];
    h->bits_per_pixel = b[29];
    h->xy_bits = b[30];
    h->wh_bits = b[31];
    h->advance_width_bits = b[32];
    h->compression_id = b[33];
    h->subpixels_mode = b[34];
    h->underline_position = (int16_t)le16(b + 36);
    h->underline_thickness = le16(b + 38);

    uint8_t bpp = h->bits_per_pixel;
    if(bpp != 1 && bpp != 2 && bpp != 3 && bpp != 4 && bpp != 8) return false;
    if(h->index_to_loc_format > 1 || h->glyph_id_format > 1 || h->advance_width_format > 1) return false;
    if(h->compression_id > 2 || h->subpixels_mode > 3) return false;
    /* Widths above 16 bits are rejected, which keeps each take_bits result in 32 bits and the
       shift in sign_extend in range. */
    if(h->xy_bits > 16 || h->wh_bits > 16 || h->advance_width_bits > 16) return false;
    /* head, cmap, loca and glyf are required; a count of four or more means a kern section follows
       glyf. */
    if(h->tables_count < 3) return false;
    return true;
}

/* Reads a 4-byte record count and then count 16-byte records whose data offsets point back into
   the same section, copying each map's lists into fresh arrays in bf->cmaps. */
static bool parse_cmap(const source_t * src, const section_t * sec, binfont_t * bf)
{
    uint8_t * body = read_body(src, sec);
    if(body == NULL) return false;
    uint32_t body_len = sec->length - LABEL_SIZE;
    bool ok = false;

    if(body_len < 4) goto out;
    uint32_t count = le32(body);
    if(count == 0 || count > 511 /* cmap_num is 9 bits */) goto out;
    /* The 64-bit product keeps a huge count from wrapping past the length test; e.g. 3 records
       need 48 bytes after the count. */
    if((uint64_t)count * CMAP_RECORD_SIZE > body_len - 4) goto out;

    bf->cmaps = (lv_font_fmt_txt_cmap_t *)lv_font_port_malloc(count * sizeof(lv_font_fmt_txt_cmap_t));
    if(bf->cmaps == NULL) goto out;
    bf->dsc.cmap_num = (uint16_t)count;

    for(uint32_t i = 0; i < count; i++) {
        const uint8_t * rec = body + 4 + i * CMAP_RECORD_SIZE;
        uint32_t data_offset = le32(rec);          /* from the section start, label included */
        uint32_t range_start = le32(rec + 4);
        uint16_t range_length = le16(rec + 8);
        uint16_t glyph_id_start = le16(rec + 10);
        uint16_t entries = le16(rec + 12);
        uint8_t type = rec[14];
        lv_font_fmt_txt_cmap_t * cmap = &bf->cmaps[i];
        cmap->range_start = range_start;
        cmap->range_length = range_length;
        cmap->glyph_id_start = glyph_id_start;

        uint32_t data_len;
        /* Payload bytes per type: format0-full keeps one offset byte per entry, sparse-full keeps
           2 * entries code-point bytes plus 2 * entries offset bytes, sparse-tiny only the code
           points, and format0-tiny nothing. E.g. sparse-full with 10 entries needs 40 bytes. */
        switch(type) {
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL: data_len = entries; break;
            case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL: data_len = 4u * entries; break;
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY: data_len = 0; break;
            case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY: data_len = 2u * entries; break;
            default: goto out;
        }
        cmap->type = (lv_font_fmt_txt_cmap_type_t)type;
        if(data_len) {
            /* The offset is tested before the remaining length so no sum can wrap; the payload
               must lie after the label and inside the section. */
            if(data_offset < LABEL_SIZE || data_offset > sec->length || data_len > sec->length - data_offset) goto out;
        }
        const uint8_t * data = body + (data_offset - LABEL_SIZE);

        if(type == LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL) {
            /* Indexed by code point offset: must cover the whole range. */
            if(entries < range_length) goto out;
            uint8_t * ofs = (uint8_t *)lv_font_port_malloc(entries);
            if(ofs == NULL) goto out;
            memcpy(ofs, data, entries);
            cmap->glyph_id_ofs_list = ofs;
            cmap->list_length = entries;
        }
        else if(type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL || type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) {
            uint16_t * list = (uint16_t *)lv_font_port_malloc(2u * entries);
            if(list == NULL) goto out;
            /* Each stored value is decoded from little-endian into host order. */
            for(uint32_t k = 0; k < entries; k++) list[k] = le16(data + 2 * k);
            cmap->unicode_list = list;
            cmap->list_length = entries;
            if(type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL) {
                uint16_t * ofs = (uint16_t *)lv_font_port_malloc(2u * entries);
                if(ofs == NULL) goto out;
                /* The glyph offsets follow all of the code points: entry k is at 2 * entries + 2 *
                   k. */
                for(uint32_t k = 0; k < entries; k++) ofs[k] = le16(data + 2u * entries + 2 * k);
                cmap->glyph_id_ofs_list = ofs;
            }
        }
    }
    ok = true;
out:
    /* The body is freed on both paths; the maps keep only their own copies. */
    lv_font_port_free(body);
    return ok;
}

/* Every glyph id a map can produce must name a loaded glyph. */
static bool check_cmap_ids(const binfont_t * bf, uint32_t glyph_count)
{
    for(uint32_t i = 0; i < bf->dsc.cmap_num; i++) {
        const lv_font_fmt_txt_cmap_t * c = &bf->cmaps[i];
        /* The largest offset any lookup in this map can add to glyph_id_start. */
        uint32_t max_ofs = 0;
        switch(c->type) {
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY:
                /* An empty map yields no ids. A tiny map sends consecutive code points to
                   consecutive glyphs, so range_length 26 with glyph_id_start 5 reaches glyph 30. */
                if(c->range_length == 0) continue;
                max_ofs = c->range_length - 1u;
                break;
            case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY:
                if(c->list_length == 0) continue;
                max_ofs = c->list_length - 1u;
                break;
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL: {
                const uint8_t * ofs = (const uint8_t *)c->glyph_id_ofs_list;
                /* Only the first range_length offsets are scanned; parse_cmap required at least
                   that many entries. */
                for(uint32_t k = 0; k < c->range_length; k++)
                    if(ofs[k] > max_ofs) max_ofs = ofs[k];
                break;
            }
            case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL: {
                const uint16_t * ofs = (const uint16_t *)c->glyph_id_ofs_list;
                for(uint32_t k = 0; k < c->list_length; k++)
                    if(ofs[k] > max_ofs) max_ofs = ofs[k];
                break;
            }
        }
        /* E.g. glyph_id_start 10 with max_ofs 5 needs a glyph_count of at least 16. */
        if((uint32_t)c->glyph_id_start + max_ofs >= glyph_count) return false;
    }
    return true;
}

/* An MSB-first bit reader over one glyph slot; pos and end_bit are bit indices into data. */
typedef struct {
    const uint8_t * data;
    uint32_t end_bit;
    uint32_t pos;
} bits_t;

/* Reads n bits, most significant first, and fails without moving pos if fewer than n remain. E.g.
   from byte 0xB0 at pos 0, 3 bits give 0b101 = 5. n = 0 gives 0. */
static bool take_bits(bits_t * b, uint8_t n, uint32_t * out)
{
    if(n > b->end_bit - b->pos) return false;
    uint32_t v = 0;
    for(uint8_t i = 0; i < n; i++, b->pos++) v = (v << 1) | ((b->data[b->pos >> 3] >> (7 - (b->pos & 7))) & 1u);
    *out = v;
    return true;
}

/* Treats the low `bits` bits as two's complement; e.g. bits 4, v 0xE: sign 8, then (0xE ^ 8) - 8 =
   6 - 8 = -2. */
static int32_t sign_extend(uint32_t v, uint8_t bits)
{
    if(bits == 0) return 0;
    uint32_t sign = 1u << (bits - 1);
    return (int32_t)((v ^ sign) - sign);
}

/* Copies `nbytes` bytes of bit stream starting at bit `bit` into byte-aligned `dst`. */
static void realign(const uint8_t * src, uint32_t bit, uint8_t * dst, uint32_t nbytes, uint32_t src_end_bit)
{
    /* When the stream starts mid-byte, each output byte is the last 8 - shift bits of s[i]
       followed by the first shift bits of s[i + 1]. */
    uint32_t shift = bit & 7;
    const uint8_t * s = src + (bit >> 3);
    if(shift == 0) {
        memcpy(dst, s, nbytes);
        return;
    }
    uint32_t end_byte = (src_end_bit + 7) >> 3; /* the slot's bytes end here */
    for(uint32_t i = 0; i < nbytes; i++) {
        uint32_t idx = (bit >> 3) + i;
        uint8_t hi = (uint8_t)(s[i] << shift);
        /* Bytes past the slot are not read; the bits they would supply become 0. */
        uint8_t lo = (idx + 1 < end_byte) ? (uint8_t)(s[i + 1] >> (8 - shift)) : 0;
        dst[i] = (uint8_t)(hi | lo);
    }
}

/* Turns loca (glyph count and slot offsets) and glyf (packed per-glyph headers and bitmaps) into
   glyph_dsc and one contiguous glyph_bitmap, and reports the glyph count for the map and kerning
   checks. */
static bool parse_loca_glyf(const source_t * src, const section_t * loca_sec, const section_t * glyf_sec,
                            const head_t * h, binfont_t * bf, uint32_t * glyph_count_out)
{
    bool ok = false;
    uint8_t * loca = read_body(src, loca_sec);
    uint8_t * glyf = NULL;
    uint32_t * offsets = NULL;
    if(loca == NULL) return false;

    uint32_t loca_len = loca_sec->length - LABEL_SIZE;
    if(loca_len < 4) goto out;
    uint32_t count = le32(loca);
    /* loca entries are 16-bit or 32-bit, as index_to_loc_format selects. */
    uint32_t entry = h->index_to_loc_format ? 4u : 2u;
    if(count == 0 || count > MAX_GLYPHS) goto out;
    if((uint64_t)count * entry > loca_len - 4) goto out;

    uint32_t glyf_len = glyf_sec->length;
    if(glyf_len > (1u << 28)) goto out; /* keeps bit positions in 32 bits */
    offsets = (uint32_t *)lv_font_port_malloc((count + 1) * sizeof(uint32_t));
    if(offsets == NULL) goto out;
    /* Offsets count from the start of the glyf section, label included, which is why start must be
       at least LABEL_SIZE below. */
    for(uint32_t i = 0; i < count; i++) offsets[i] = entry == 4 ? le32(loca + 4 + 4 * i) : le16(loca + 4 + 2 * i);
    /* This sentinel lets the last glyph's slot run to the end of glyf. */
    offsets[count] = glyf_len;

    glyf = read_body(src, glyf_sec);
    if(glyf == NULL) goto out;

    bf->glyph_dsc = (lv_font_fmt_txt_glyph_dsc_t *)lv_font_port_malloc(count * sizeof(lv_font_fmt_txt_glyph_dsc_t));
    if(bf->glyph_dsc == NULL) goto out;

    /* Pass 1: headers and bitmap sizes; pass 2 copies the bitmaps. */
    uint32_t total = 0;
    uint8_t bpp = h->bits_per_pixel;
    /* Size of one glyph header in bits, used to locate where a compressed stream starts. */
    uint32_t hdr_bits = (uint32_t)h->advance_width_bits + 2u * h->xy_bits + 2u * h->wh_bits;
    for(uint32_t pass = 0; pass < 2; pass++) {
        uint32_t next_index = 0;
        for(uint32_t i = 1; i < count; i++) { /* glyph 0 stays empty */
            uint32_t start = offsets[i];
            uint32_t end = offsets[i + 1];
            /* Offsets must not decrease and must stay inside the section, so end - start is the
               slot's size. */
            if(start < LABEL_SIZE || start > end || end > glyf_len) goto out;
            uint32_t slot_bytes = end - start;
            /* Positions below are relative to the body (the label is not in memory). */
            bits_t b = {glyf, (end - LABEL_SIZE) * 8u, (start - LABEL_SIZE) * 8u};
            /* With advance_width_bits 0 each glyph takes the default advance. */
            uint32_t adv = h->default_advance_width;
            if(h->advance_width_bits) {
                if(!take_bits(&b, h->advance_width_bits, &adv)) goto out;
            }
            /* E.g. a stored advance of 9 px becomes 144 in 1/16 px. */
            if(h->advance_width_format == 0) adv *= 16u;
            uint32_t ox = 0, oy = 0, bw = 0, bh = 0;
            if(!take_bits(&b, h->xy_bits, &ox) || !take_bits(&b, h->xy_bits, &oy)) goto out;
            if(!take_bits(&b, h->wh_bits, &bw) || !take_bits(&b, h->wh_bits, &bh)) goto out;
            int32_t sx = sign_extend(ox, h->xy_bits), sy = sign_extend(oy, h->xy_bits);
            /* Rejecting here keeps the narrowing casts below exact: box sizes to uint8_t and
               offsets to int8_t. */
            if(adv > MAX_ADV_W16 || bw > 255 || bh > 255) goto out;
            if(sx < -128 || sx > 127 || sy < -128 || sy > 127) goto out;

            uint32_t bmp_bytes;
            uint32_t bits_left = b.end_bit - b.pos;
            if(h->compression_id == 0) {
                /* E.g. a 5x7 glyph at 4 bpp needs 140 bits, stored in 18 bytes. */
                uint32_t need_bits = bw * bh * bpp;
                if(need_bits > bits_left) goto out;
                bmp_bytes = (need_bits + 7) / 8;
            }
            else {
                /* The stream runs to the end of the slot. */
                bmp_bytes = slot_bytes - hdr_bits / 8;
                /* Caps the count at the bits left in the slot, rounded up, so the copy never
                   passes the slot's last byte. */
                if(bmp_bytes * 8u > bits_left + 7) bmp_bytes = (bits_left + 7) / 8;
            }
            /* An empty box keeps no pixels, whatever the slot holds. */
            if(bw == 0 || bh == 0) bmp_bytes = 0;

            if(pass == 0) {
                /* Pass 0 only sums the sizes, so the single buffer can be allocated before any
                   copy. */
                if(total + bmp_bytes >= MAX_BITMAP_BYTES) goto out;
                total += bmp_bytes;
                continue;
            }
            lv_font_fmt_txt_glyph_dsc_t * g = &bf->glyph_dsc[i];
            /* Bitmaps are packed back to back in glyph order, each starting on a byte boundary. */
            g->bitmap_index = next_index;
            g->adv_w = adv;
            g->box_w = (uint8_t)bw;
            g->box_h = (uint8_t)bh;
            g->ofs_x = (int8_t)sx;
            g->ofs_y = (int8_t)sy;
            /* The stream may start mid-byte right after the header; realign moves it onto the byte
               boundary at next_index. */
            if(bmp_bytes) realign(glyf, b.pos, bf->glyph_bitmap + next_index, bmp_bytes, b.end_bit);
            next_index += bmp_bytes;
        }
        if(pass == 0) {
            bf->glyph_bitmap = (uint8_t *)lv_font_port_malloc(total);
            if(bf->glyph_bitmap == NULL) goto out;
            /* The total is zero when no glyph has pixels; in that case the recorded size is 1. */
            bf->bitmap_size = total ? total : 1;
        }
    }
    *glyph_count_out = count;
    ok = true;
out:
    lv_font_port_free(loca);
    lv_font_port_free(glyf);
    lv_font_port_free(offsets);
    return ok;
}

/* The compiled-font expansion, bounded by the loaded bitmap block. */
static const void * binfont_get_bitmap(lv_font_glyph_dsc_t * g_dsc, lv_draw_buf_t * draw_buf)
{
    /* The draw path reaches this through font->get_glyph_bitmap; a descriptor without a resolved
       font gets NULL. */
    if(g_dsc == NULL || g_dsc->resolved_font == NULL) return NULL;
    const binfont_t * bf = (const binfont_t *)g_dsc->resolved_font; /* the font is the block's first member */
    /* Passes bitmap_size as the limit for this font's packed bitmaps. */
    return lv_font_fmt_txt_expand_glyph(g_dsc, draw_buf, bf->bitmap_size);
}

/* The body is a format byte and three unread bytes, then either kerning pairs (format 0) or two
   class maps plus a matrix (format 3); any other format fails. */
static bool parse_kern(const source_t * src, const section_t * sec, const head_t * h, binfont_t * bf,
                       uint32_t glyph_count)
{
    uint8_t * body = read_body(src, sec);
    if(body == NULL) return false;
    uint32_t len = sec->length - LABEL_SIZE;
    bool ok = false;
    if(len < 4) goto out;
    uint8_t format = body[0];
    const uint8_t * p = body + 4;
    uint32_t left = len - 4;

    if(format == 0) {
        if(left < 4) goto out;
        uint32_t count = le32(p);
        p += 4;
        left -= 4;
        uint32_t id_size = h->glyph_id_format ? 2u : 1u;
        if(count >= (1u << 30)) goto out;
        /* Each pair takes two ids and one value byte; e.g. 100 pairs with one-byte ids need 300
           bytes. The 2^30 limit keeps count * 2 * id_size within 32 bits. */
        if((uint64_t)count * (2u * id_size + 1u) > left) goto out;
        lv_font_fmt_txt_kern_pair_t * kp = (lv_font_fmt_txt_kern_pair_t *)lv_font_port_malloc(sizeof(*kp));
        bf->kern = kp;
        /* All three pointers are stored in bf before the null test, so on failure free_binfont
           releases whichever allocations succeeded. */
        bf->kern_ids = lv_font_port_malloc(count * 2u * id_size);
        bf->kern_values = (int8_t *)lv_font_port_malloc(count);
        if(kp == NULL || bf->kern_ids == NULL || bf->kern_values == NULL) goto out;
        /* Layout: all ids first, two per pair, then one value per pair. */
        if(id_size == 1) memcpy(bf->kern_ids, p, count * 2u);
        else {
            uint16_t * ids = (uint16_t *)bf->kern_ids;
            for(uint32_t k = 0; k < count * 2u; k++) ids[k] = le16(p + 2 * k);
        }
        memcpy(bf->kern_values, p + count * 2u * id_size, count);
        kp->glyph_ids = bf->kern_ids;
        kp->values = bf->kern_values;
        kp->pair_cnt = count;
        /* Takes the head flag directly: 0 for one-byte ids, 1 for two-byte ids. */
        kp->glyph_ids_size = h->glyph_id_format;
        bf->dsc.kern_classes = 0;
    }
    else if(format == 3) {
        if(left < 4) goto out;
        /* Header: a 16-bit map length, then the left class count (rows) and the right class count
           (cols). */
        uint32_t map_len = le16(p);
        uint8_t rows = p[2], cols = p[3];
        p += 4;
        left -= 4;
        /* Needs two maps of map_len bytes and a rows x cols matrix; e.g. map_len 50 with 3x4
           classes needs 112 bytes. */
        if((uint64_t)map_len * 2u + (uint32_t)rows * cols > left) goto out;
        /* Maps are indexed by glyph id: size them for every glyph. */
        uint32_t map_size = map_len > glyph_count ? map_len : glyph_count;
        lv_font_fmt_txt_kern_classes_t * kc = (lv_font_fmt_txt_kern_classes_t *)lv_font_port_malloc(sizeof(*kc));
        bf->kern = kc;
        bf->kern_left_map = (uint8_t *)lv_font_port_malloc(map_size);
        bf->kern_right_map = (uint8_t *)lv_font_port_malloc(map_size);
        bf->kern_values = (int8_t *)lv_font_port_malloc((uint32_t)rows * cols);
        if(kc == NULL || bf->kern_left_map == NULL || bf->kern_right_map == NULL || bf->kern_values == NULL) goto out;
        memcpy(bf->kern_left_map, p, map_len);
        memcpy(bf->kern_right_map, p + map_len, map_len);
        memcpy(bf->kern_values, p + 2u * map_len, (uint32_t)rows * cols);
        for(uint32_t k = 0; k < map_len; k++) {
            /* A class may equal its count, so valid classes run from 0 up to rows or cols. */
            if(bf->kern_left_map[k] > rows || bf->kern_right_map[k] > cols) goto out;
        }
        kc->class_pair_values = bf->kern_values;
        kc->left_class_mapping = bf->kern_left_map;
        kc->right_class_mapping = bf->kern_right_map;
        kc->left_class_cnt = rows;
        kc->right_class_cnt = cols;
        bf->dsc.kern_classes = 1;
    }
    else {
        goto out;
    }
    /* Both formats end here, with dsc pointing at the kern block that bf owns. */
    bf->dsc.kern_dsc = bf->kern;
    bf->dsc.kern_scale = h->kerning_scale;
    ok = true;
out:
    lv_font_port_free(body);
    return ok;
}

/* Parses the sections in fixed order: head, cmap, loca, glyf, and kern when head counts at least
   four tables. Each must start where the previous one ends. On any failure it frees the block and
   returns NULL. */
static lv_font_t * load(const source_t * src)
{
    head_t h;
    section_t head_sec, cmap_sec, loca_sec, glyf_sec, kern_sec;
    if(!parse_head(src, &head_sec, &h)) return NULL;

    binfont_t * bf = (binfont_t *)lv_font_port_malloc(sizeof(binfont_t));
    if(bf == NULL) return NULL;
    /* Zeroing leaves each owned pointer NULL until its parse step sets it. */
    memset(bf, 0, sizeof(*bf));

    uint32_t glyph_count = 0;
    if(!read_section(src, head_sec.start + head_sec.length, "cmap", LABEL_SIZE + 4, &cmap_sec)) goto fail;
    if(!parse_cmap(src, &cmap_sec, bf)) goto fail;
    if(!read_section(src, cmap_sec.start + cmap_sec.length, "loca", LABEL_SIZE + 4, &loca_sec)) goto fail;
    if(!read_section(src, loca_sec.start + loca_sec.length, "glyf", LABEL_SIZE, &glyf_sec)) goto fail;
    if(!parse_loca_glyf(src, &loca_sec, &glyf_sec, &h, bf, &glyph_count)) goto fail;
    /* Runs only after glyf is parsed, because the limit comes from the glyph count. */
    if(!check_cmap_ids(bf, glyph_count)) goto fail;
    if(h.tables_count >= 4) {
        if(!read_section(src, glyf_sec.start + glyf_sec.length, "kern", LABEL_SIZE + 4, &kern_sec)) goto fail;
        if(!parse_kern(src, &kern_sec, &h, bf, glyph_count)) goto fail;
    }

    bf->dsc.glyph_bitmap = bf->glyph_bitmap;
    bf->dsc.glyph_dsc = bf->glyph_dsc;
    bf->dsc.cmaps = bf->cmaps;
    bf->dsc.bpp = h.bits_per_pixel;
    bf->dsc.bitmap_format = h.compression_id; /* 0 plain, 1 RLE + prefilter, 2 RLE */

    lv_font_t * font = &bf->font;
    font->get_glyph_dsc = lv_font_get_glyph_dsc_fmt_txt;
    font->get_glyph_bitmap = binfont_get_bitmap;
    font->release_glyph = NULL;
    font->line_height = (int32_t)h.ascent - h.descent;
    font->base_line = -(int32_t)h.descent;
    font->subpx = h.subpixels_mode;
    font->kerning = LV_FONT_KERNING_NORMAL;
    /* Clamped into int8_t; e.g. a stored position of -200 becomes -128. */
    font->underline_position = (int8_t)(h.underline_position < -128 ? -128 : h.underline_position > 127 ? 127 : h.underline_position);
    font->underline_thickness = (int8_t)(h.underline_thickness > 127 ? 127 : h.underline_thickness);
    font->dsc = &bf->dsc;
    font->fallback = NULL;
    font->user_data = NULL;
    /* The returned pointer is the block itself; lv_binfont_destroy casts it back. */
    return font;

fail:
    free_binfont(bf);
    return NULL;
}

/* Opens path through the port, reads its size and loads from the file; the file is closed whether
   or not loading succeeds, since each section is copied into its own allocation. */
lv_font_t * lv_binfont_create(const char * path)
{
    if(path == NULL) return NULL;
    source_t src = {NULL, NULL, 0};
    src.file = lv_font_port_open(path);
    if(src.file == NULL) return NULL;
    lv_font_t * font = NULL;
    /* If the size query fails, no load happens and the result is NULL. */
    if(lv_font_port_size(src.file, &src.size)) font = load(&src);
    lv_font_port_close(src.file);
    return font;
}

/* Loads from size bytes of caller memory; every section is copied out, so the font does not refer
   to buffer after return. */
lv_font_t * lv_binfont_create_from_buffer(void * buffer, uint32_t size)
{
    if(buffer == NULL) return NULL;
    source_t src = {NULL, (const uint8_t *)buffer, size};
    return load(&src);
}

/* Accepts a font from either create function; the cast holds because the font is the block's first
   member. */
void lv_binfont_destroy(lv_font_t * font)
{
    free_binfont((binfont_t *)font);
}
