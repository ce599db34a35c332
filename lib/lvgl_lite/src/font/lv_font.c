/**
 * @file lv_font.c
 * Font calls that are independent of the font format: fallback chains,
 * placeholders for missing glyphs, kerning switch.
 */
#include "lv_font.h"

const void * lv_font_get_glyph_bitmap(lv_font_glyph_dsc_t * g_dsc, lv_draw_buf_t * draw_buf)
{
    if(g_dsc == NULL || g_dsc->resolved_font == NULL || g_dsc->is_placeholder) return NULL;
    const lv_font_t * font = g_dsc->resolved_font;
    if(font->get_glyph_bitmap == NULL) return NULL;
    return font->get_glyph_bitmap(g_dsc, draw_buf);
}

void lv_font_glyph_release_draw_data(lv_font_glyph_dsc_t * g_dsc)
{
    if(g_dsc == NULL || g_dsc->resolved_font == NULL) return;
    const lv_font_t * font = g_dsc->resolved_font;
    if(font->release_glyph) font->release_glyph(font, g_dsc);
}

bool lv_font_get_glyph_dsc(const lv_font_t * font, lv_font_glyph_dsc_t * dsc_out, uint32_t letter,
                           uint32_t letter_next)
{
    if(dsc_out == NULL) return false;
    const lv_font_t * const first = font;
    bool found = false;
    bool have_placeholder = false;
    lv_font_glyph_dsc_t placeholder = {0};

    dsc_out->resolved_font = NULL;
    /* The chain is walked with a bound so a fallback loop cannot hang the caller. */
    for(int depth = 0; font != NULL && depth < 16; depth++, font = font->fallback) {
        if(font->get_glyph_dsc == NULL) continue;
        uint32_t next = font->kerning == LV_FONT_KERNING_NONE ? 0 : letter_next;
        lv_font_glyph_dsc_t d = {0};
        if(font->get_glyph_dsc(font, &d, letter, next)) {
            if(!d.is_placeholder) {
                *dsc_out = d;
                if(dsc_out->resolved_font == NULL) dsc_out->resolved_font = font;
                found = true;
                break;
            }
            /* A font may offer a placeholder of its own; keep looking for a real glyph. */
            if(!have_placeholder) {
                placeholder = d;
                if(placeholder.resolved_font == NULL) placeholder.resolved_font = font;
                have_placeholder = true;
            }
        }
    }

    if(found) return true;
    if(have_placeholder) {
        *dsc_out = placeholder;
        return true;
    }

    /* Nobody has it: describe a box as tall as the line. */
    int32_t lh = first ? first->line_height : 0;
    if(lh < 0) lh = 0;
    dsc_out->resolved_font = NULL;
    dsc_out->box_w = (uint16_t)(lh / 2);
    dsc_out->adv_w = LV_USE_FONT_PLACEHOLDER ? (uint16_t)(dsc_out->box_w + 2) : 0;
    dsc_out->box_h = (uint16_t)lh;
    dsc_out->ofs_x = 0;
    dsc_out->ofs_y = 0;
    dsc_out->format = LV_FONT_GLYPH_FORMAT_A1;
    dsc_out->is_placeholder = 1;
    dsc_out->gid.index = 0;
    dsc_out->entry = NULL;
    return false;
}

uint16_t lv_font_get_glyph_width(const lv_font_t * font, uint32_t letter, uint32_t letter_next)
{
    if(font == NULL) return 0;
    lv_font_glyph_dsc_t g;
    lv_font_get_glyph_dsc(font, &g, letter, letter_next);
    return g.adv_w;
}

int32_t lv_font_get_line_height(const lv_font_t * font)
{
    return font ? font->line_height : 0;
}

void lv_font_set_kerning(lv_font_t * font, lv_font_kerning_t kerning)
{
    if(font) font->kerning = kerning;
}

const lv_font_t * lv_font_default(void)
{
    return LV_FONT_DEFAULT;
}
