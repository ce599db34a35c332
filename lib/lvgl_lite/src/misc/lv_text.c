/**
 * @file lv_text.c
 * UTF-8 decoding and greedy word wrapping. A line takes whole words; a word
 * stays on a line only if the break character after it (space, punctuation)
 * fits as well. A first word longer than the line is cut where it overflows. Malformed UTF-8 bytes are taken one at a time as
 * their own code point, so no input can make the walk stall or overrun.
 */
#include "lv_text.h"
#include "../font/lv_font.h"
#include "../stdlib/lv_string.h"

uint8_t lv_text_encoded_size(const char * txt)
{
    uint8_t c = (uint8_t)txt[0];
    uint8_t n;
    if(c < 0x80) return 1;
    if((c & 0xE0) == 0xC0) n = 2;
    else if((c & 0xF0) == 0xE0) n = 3;
    else if((c & 0xF8) == 0xF0) n = 4;
    else return 1;
    for(uint8_t i = 1; i < n; i++) {
        if(((uint8_t)txt[i] & 0xC0) != 0x80) return 1;
    }
    return n;
}

uint32_t lv_text_encoded_next(const char * txt, uint32_t * i)
{
    uint32_t idx = i ? *i : 0;
    const char * s = &txt[idx];
    uint8_t n = lv_text_encoded_size(s);
    uint32_t c = (uint8_t)s[0];
    if(n == 2) c = ((c & 0x1F) << 6) | ((uint8_t)s[1] & 0x3F);
    else if(n == 3) c = ((c & 0x0F) << 12) | (((uint8_t)s[1] & 0x3F) << 6) | ((uint8_t)s[2] & 0x3F);
    else if(n == 4)
        c = ((c & 0x07) << 18) | (((uint8_t)s[1] & 0x3F) << 12) | (((uint8_t)s[2] & 0x3F) << 6) | ((uint8_t)s[3] & 0x3F);
    if(i) *i = idx + n;
    return c;
}

uint32_t lv_text_get_encoded_length(const char * txt)
{
    uint32_t n = 0, i = 0;
    while(txt[i]) {
        i += lv_text_encoded_size(&txt[i]);
        n++;
    }
    return n;
}

uint32_t lv_text_encoded_get_char_id(const char * txt, uint32_t letter_id)
{
    uint32_t i = 0;
    while(letter_id > 0 && txt[i]) {
        i += lv_text_encoded_size(&txt[i]);
        letter_id--;
    }
    return i;
}

static bool is_break_char(uint32_t letter)
{
    for(const char * b = LV_TXT_BREAK_CHARS; *b; b++) {
        if((uint32_t)(uint8_t)*b == letter) return true;
    }
    return false;
}

static int32_t glyph_w(const lv_font_t * font, uint32_t letter, uint32_t next)
{
    if(letter == '\n' || letter == '\r') return 0;
    return lv_font_get_glyph_width(font, letter, next);
}

int32_t lv_text_get_width(const char * txt, uint32_t length, const lv_font_t * font, int32_t letter_space)
{
    if(txt == NULL || font == NULL) return 0;
    int32_t width = 0;
    uint32_t i = 0;
    /* every letter counts, a trailing space too: aligned lines keep it */
    while(i < length && txt[i]) {
        uint32_t letter = lv_text_encoded_next(txt, &i);
        uint32_t peek = i;
        uint32_t next = i < length ? lv_text_encoded_next(txt, &peek) : 0;
        int32_t w = glyph_w(font, letter, next);
        if(w > 0) width += w + letter_space;
    }
    if(width > 0) width -= letter_space;
    return width;
}

#define NO_BREAK_FOUND UINT32_MAX

/*
 * Length of the next word of txt: its letters plus the one break character
 * (or line end) after it. A word fits only if that break character fits too.
 * Returns 0 when the word does not fit (or, when `force` is set, the length
 * that fits); *word_w gets the width of what the returned length covers.
 */
static uint32_t next_word(const char * txt, const lv_font_t * font, int32_t letter_space, int32_t max_width,
                          int32_t * word_w, bool force)
{
    uint32_t i = 0, i_next = 0, i_next_next = 0;
    uint32_t letter = lv_text_encoded_next(txt, &i_next);
    uint32_t letter_next = 0;
    int32_t cur_w = 0;
    uint32_t word_len = 0;
    uint32_t break_index = NO_BREAK_FOUND;
    i_next_next = i_next;
    *word_w = 0;
    while(txt[i] != '\0') {
        letter_next = txt[i_next] ? lv_text_encoded_next(txt, &i_next_next) : 0;
        word_len++;
        int32_t lw = glyph_w(font, letter, letter_next);
        cur_w += lw;
        if(lw > 0) cur_w += letter_space;
        if(break_index == NO_BREAK_FOUND && cur_w - letter_space > max_width) break_index = i;
        if(letter == '\n' || letter == '\r' || is_break_char(letter)) {
            /* a leading break character is a word of its own */
            if(i == 0 && break_index == NO_BREAK_FOUND) *word_w = cur_w;
            word_len--;
            break;
        }
        if(break_index == NO_BREAK_FOUND) *word_w = cur_w;
        i = i_next;
        i_next = i_next_next;
        letter = letter_next;
    }
    if(break_index == NO_BREAK_FOUND) {
        if(word_len == 0 || (letter == '\r' && letter_next == '\n')) i = i_next;
        return i;
    }
    return force ? break_index : 0;
}

uint32_t lv_text_get_next_line(const char * txt, const lv_font_t * font, int32_t letter_space, int32_t max_width,
                               int32_t * used_width, lv_text_flag_t flag)
{
    if(used_width) *used_width = 0;
    if(txt == NULL || txt[0] == '\0' || font == NULL) return 0;
    uint32_t i = 0;
    if(max_width < 0 || (flag & LV_TEXT_FLAG_EXPAND)) {
        while(txt[i] && txt[i] != '\n' && txt[i] != '\r') i++;
        if(txt[i] == '\r' && txt[i + 1] == '\n') i++;
        if(txt[i]) i++;
        if(used_width) *used_width = lv_text_get_width(txt, i, font, letter_space);
        return i;
    }
    int32_t line_w = 0;
    while(txt[i] != '\0' && max_width > 0) {
        int32_t word_w = 0;
        /* the first word of a line is cut where it overflows; later ones move down whole */
        bool force = i == 0 || (flag & LV_TEXT_FLAG_BREAK_ALL);
        uint32_t advance = next_word(&txt[i], font, letter_space, max_width, &word_w, force);
        max_width -= word_w;
        line_w += word_w;
        if(advance == 0) break;
        i += advance;
        if(txt[0] == '\n' || txt[0] == '\r') break;
        if(txt[i] == '\n' || txt[i] == '\r') {
            if(txt[i] == '\r' && txt[i + 1] == '\n') i++;
            i++;
            break;
        }
    }
    /* always take at least one letter, so no text can stall the layout */
    if(i == 0) {
        uint32_t letter = lv_text_encoded_next(txt, &i);
        line_w = glyph_w(font, letter, 0);
    }
    if(used_width) *used_width = line_w;
    return i;
}

void lv_text_get_size(lv_point_t * size_res, const char * text, const lv_font_t * font, int32_t letter_space,
                      int32_t line_space, int32_t max_width, lv_text_flag_t flag)
{
    size_res->x = 0;
    size_res->y = 0;
    if(text == NULL || font == NULL) return;
    int32_t line_h = lv_font_get_line_height(font);
    if(flag & LV_TEXT_FLAG_EXPAND) max_width = LV_COORD_MAX;
    uint32_t start = 0;
    int32_t lines = 0;
    while(text[start]) {
        int32_t w = 0;
        uint32_t len = lv_text_get_next_line(&text[start], font, letter_space, max_width, &w, flag);
        if(len == 0) break;
        size_res->x = LV_MAX(size_res->x, w);
        lines++;
        start += len;
    }
    /* an empty text or a final line break still takes a line */
    if(lines == 0 || text[start - 1] == '\n' || text[start - 1] == '\r') lines++;
    size_res->y = lines * line_h + (lines - 1) * line_space;
}
