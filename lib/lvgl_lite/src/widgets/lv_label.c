/**
 * @file lv_label.c
 * Label. Long modes: WRAP breaks lines at the width; DOT additionally ends the
 * last visible line with "..." when the text is taller than the label (shown
 * from a copy, the caller's text is never modified); SCROLL slides a too-wide
 * line back and forth; SCROLL_CIRCULAR rolls it round; CLIP cuts it.
 *
 * Scrolling is a function of time since the mode was entered, driven by a
 * timer owned by the label: one pass takes the style anim_duration (ms) or, when
 * that is 0, runs at 40 px/s; SCROLL waits LV_LABEL_SCROLL_DELAY at each end.
 */
#include "lv_label.h"
#include "../core/lv_obj_internal.h"
#include "../draw/lv_draw.h"
#include "../font/lv_font.h"
#include "../misc/lv_text.h"
#include "../misc/lv_timer.h"
#include "../tick/lv_tick.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"
#include "../stdlib/lv_sprintf.h"
#include <stdarg.h>

/* Implements the label widget as an lv_obj class. The constructor sets WRAP mode and the default
   text, and each text setter stores either an owned copy or a borrowed pointer before calling
   refr_text. refr_text measures the text, rebuilds the DOT copy, starts or stops the scroll timer
   and asks for a new self size. Style, size and long-mode changes also rerun it, so text_size,
   dot_text and offset follow the latest layout. Drawing reads only those cached values, the timer
   callback recomputes offset.x from elapsed ticks, and the destructor frees the owned text, the
   dot copy and the timer. */
#define MY_CLASS (&lv_label_class)
#define LV_LABEL_DEFAULT_TEXT "Text"
/* Pause in ms at each end of a SCROLL pass; scroll_offset counts two of them in every
   back-and-forth cycle. */
#define LV_LABEL_SCROLL_DELAY 300
#define LV_LABEL_DEF_SCROLL_SPEED 40 /* px/s */

static void lv_label_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj);
static void lv_label_destructor(const lv_obj_class_t * class_p, lv_obj_t * obj);
static void lv_label_event(const lv_obj_class_t * class_p, lv_event_t * e);
static void refr_text(lv_obj_t * obj);

const lv_obj_class_t lv_label_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = lv_label_constructor,
    .destructor_cb = lv_label_destructor,
    .event_cb = lv_label_event,
    .name = "label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(lv_label_t),
};

/* Allocates through the class machinery, then init runs lv_label_constructor, so a new label
   already holds the default text. */
lv_obj_t * lv_label_create(lv_obj_t * parent)
{
    lv_obj_t * obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

/* Frees only text the label owns; a static, borrowed pointer is just dropped. The label is left
   with no text and not static, so the caller must store new text right after. */
static void free_text(lv_label_t * label)
{
    if(!label->static_txt) lv_free(label->text);
    label->text = NULL;
    label->static_txt = 0;
}

static void lv_label_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj)
{
    LV_UNUSED(class_p);
    lv_label_t * label = (lv_label_t *)obj;
    /* long_mode must be set before lv_label_set_text, because that call runs refr_text, which
       reads long_mode to decide on dots and scrolling. */
    label->long_mode = LV_LABEL_LONG_WRAP;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
    lv_label_set_text(obj, LV_LABEL_DEFAULT_TEXT);
}

static void lv_label_destructor(const lv_obj_class_t * class_p, lv_obj_t * obj)
{
    LV_UNUSED(class_p);
    lv_label_t * label = (lv_label_t *)obj;
    free_text(label);
    /* dot_text only ever comes from lv_malloc in make_dot_text, so it is freed whatever static_txt
       says. */
    lv_free(label->dot_text);
    label->dot_text = NULL;
    if(label->scroll_timer) lv_timer_delete(label->scroll_timer);
    label->scroll_timer = NULL;
}

/* EXPAND lays text out on unbounded lines; lv_label_set_long_mode sets it for the scroll and clip
   modes. */
static lv_text_flag_t text_flag(const lv_label_t * label)
{
    return label->expand ? LV_TEXT_FLAG_EXPAND : LV_TEXT_FLAG_NONE;
}

/* Width each line may use. It is unlimited when expanding. For a content-sized label that no
   layout sizes, it is the style max width, with a percentage resolved against the parent's content
   width, so the label grows up to that. Otherwise it is the label's own content width, clamped at
   0. */
static int32_t wrap_width(lv_obj_t * obj)
{
    lv_label_t * label = (lv_label_t *)obj;
    if(label->expand) return LV_COORD_MAX;
    if(lv_obj_get_style_width(obj, 0) == LV_SIZE_CONTENT && !obj->w_layout) {
        int32_t max_w = lv_obj_get_style_max_width(obj, 0);
        if(LV_COORD_IS_PCT(max_w) && obj->parent) max_w = lv_pct_to_px(max_w, lv_obj_get_content_width(obj->parent));
        return max_w;
    }
    return LV_MAX(lv_obj_get_content_width(obj), 0);
}

static int32_t space_w(const lv_font_t * font) { return lv_font_get_glyph_width(font, ' ', ' '); }

/* Scroll offset at `elapsed` ms into the animation. */
static int32_t scroll_offset(lv_obj_t * obj, uint32_t elapsed)
{
    lv_label_t * label = (lv_label_t *)obj;
    const lv_font_t * font = lv_obj_get_style_text_font(obj, 0);
    int32_t w = lv_obj_get_content_width(obj);
    int32_t dist;
    /* SCROLL travels only the overflow, text width minus box width. CIRCULAR travels the whole
       text plus a gap of LV_LABEL_WAIT_CHAR_COUNT spaces, which is where draw_main places the
       second copy. */
    if(label->long_mode == LV_LABEL_LONG_SCROLL) dist = label->text_size.x - w;
    else dist = label->text_size.x + space_w(font) * LV_LABEL_WAIT_CHAR_COUNT;
    if(dist <= 0) return 0;
    uint32_t pass = lv_obj_get_style_anim_duration(obj, 0);
    /* Without a style duration, the pass length follows from 40 px/s: dist 120 px gives
       120*1000/40 = 3000 ms. The next line keeps pass nonzero for the divisions and modulo below. */
    if(pass == 0) pass = (uint32_t)dist * 1000u / LV_LABEL_DEF_SCROLL_SPEED;
    if(pass == 0) pass = 1;
    if(label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) {
        /* CIRCULAR moves linearly from 0 to -dist over each pass and then jumps back to 0. The
           jump does not show because the second copy sits exactly dist further right. */
        uint32_t t = elapsed % pass;
        /* Widened to 64 bits because dist times a time in ms can exceed 32 bits. */
        return -(int32_t)(((int64_t)dist * t) / pass);
    }
    /* SCROLL cycle: slide left over one pass, hold at -dist for DELAY, slide back over one pass,
       then hold at 0. With pass 3000 and delay 300 the cycle is 6600: t=1500 gives -dist/2, t=3100
       gives -dist, t=4800 gives -dist/2 and t=6400 gives 0. */
    uint32_t cycle = 2 * pass + 2 * LV_LABEL_SCROLL_DELAY;
    uint32_t t = elapsed % cycle;
    if(t < pass) return -(int32_t)(((int64_t)dist * t) / pass);
    t -= pass;
    if(t < LV_LABEL_SCROLL_DELAY) return -dist;
    t -= LV_LABEL_SCROLL_DELAY;
    if(t < pass) return -dist + (int32_t)(((int64_t)dist * t) / pass);
    return 0;
}

/* The offset comes from the absolute time since scroll_start rather than a step per tick, so late
   or missed timer calls do not drift the animation. A redraw happens only when the pixel offset
   changes. */
static void scroll_timer_cb(lv_timer_t * t)
{
    lv_obj_t * obj = (lv_obj_t *)t->user_data;
    lv_label_t * label = (lv_label_t *)obj;
    int32_t ofs = scroll_offset(obj, lv_tick_elaps(label->scroll_start));
    if(ofs != label->offset.x) {
        label->offset.x = ofs;
        lv_obj_invalidate(obj);
    }
}

/* A content-sized label grows to fit its text, so it never scrolls. Otherwise it scrolls only when
   the measured text is wider than the box. */
static bool needs_scroll(lv_obj_t * obj)
{
    lv_label_t * label = (lv_label_t *)obj;
    if(label->long_mode != LV_LABEL_LONG_SCROLL && label->long_mode != LV_LABEL_LONG_SCROLL_CIRCULAR) return false;
    if(lv_obj_get_style_width(obj, 0) == LV_SIZE_CONTENT && !obj->w_layout) return false;
    return label->text_size.x > lv_obj_get_content_width(obj);
}

/* Text shown in DOT mode when the text is taller than the label; NULL if it fits. */
static char * make_dot_text(lv_obj_t * obj, const lv_font_t * font, int32_t ls, int32_t lsp)
{
    lv_label_t * label = (lv_label_t *)obj;
    int32_t h = lv_obj_get_content_height(obj);
    int32_t w = lv_obj_get_content_width(obj);
    int32_t line_h = lv_font_get_line_height(font);
    /* Nothing is trimmed when the text fits in height or is only one line tall, or when it is no
       longer than the dots themselves. */
    if(label->text_size.y <= h || label->text_size.y <= line_h) return NULL;
    if(lv_text_get_encoded_length(label->text) <= LV_LABEL_DOT_NUM) return NULL;
    /* Lines that fit, counting the line space between them. For example, h 50, line_h 16 and lsp 2
       give (50+2)/(16+2) = 2 lines; at least one line is always kept. */
    int32_t fit_lines = (h + lsp) / (line_h + lsp);
    if(fit_lines < 1) fit_lines = 1;
    uint32_t start = 0;
    /* Skips the fully visible lines using the same wrap at width w, leaving start at the first
       byte of the last visible line. */
    for(int32_t l = 0; l < fit_lines - 1; l++) {
        uint32_t len = lv_text_get_next_line(&label->text[start], font, ls, w, NULL, LV_TEXT_FLAG_NONE);
        if(len == 0) break;
        start += len;
    }
    /* Room for the dots is reserved on the last line. Characters are taken while their running
       width, kerned against the following character, stays within w minus that room. */
    int32_t dots_w = (lv_font_get_glyph_width(font, '.', '.') + ls) * LV_LABEL_DOT_NUM;
    int32_t limit = w - dots_w;
    uint32_t i = start, cut = start;
    int32_t x = 0;
    while(label->text[i] && label->text[i] != '\n') {
        uint32_t letter = lv_text_encoded_next(label->text, &i);
        uint32_t peek = i;
        uint32_t next = label->text[i] ? lv_text_encoded_next(label->text, &peek) : 0;
        x += lv_font_get_glyph_width(font, letter, next);
        if(x > limit) break;
        x += ls;
        /* cut is the byte index just past the last character that fit, so a multi-byte character
           is never split. */
        cut = i;
    }
    /* The copy keeps everything before cut and adds the dots; the rest is dropped. If allocation
       fails, dot_text stays NULL and draw_main shows the full text. */
    char * s = lv_malloc(cut + LV_LABEL_DOT_NUM + 1);
    if(s == NULL) return NULL;
    lv_memcpy(s, label->text, cut);
    for(int d = 0; d < LV_LABEL_DOT_NUM; d++) s[cut + d] = '.';
    s[cut + LV_LABEL_DOT_NUM] = '\0';
    return s;
}

/* Every setter and the style and size events funnel here to rebuild layout state. text_size must
   be measured first, because make_dot_text, needs_scroll and scroll_offset all read it. */
static void refr_text(lv_obj_t * obj)
{
    lv_label_t * label = (lv_label_t *)obj;
    if(label->text == NULL) return;
    const lv_font_t * font = lv_obj_get_style_text_font(obj, 0);
    int32_t ls = lv_obj_get_style_text_letter_space(obj, 0);
    int32_t lsp = lv_obj_get_style_text_line_space(obj, 0);
    lv_point_t size;
    lv_text_get_size(&size, label->text, font, ls, lsp, wrap_width(obj), text_flag(label));
    label->text_size = size;

    /* The old dot copy is dropped on each refresh, since any change of text, style or size can
       move the cut. It is rebuilt only in DOT mode. */
    lv_free(label->dot_text);
    label->dot_text = NULL;
    if(label->long_mode == LV_LABEL_LONG_DOT) label->dot_text = make_dot_text(obj, font, ls, lsp);

    if(needs_scroll(obj)) {
        /* The timer and start tick are created only when scrolling begins, so later refreshes
           continue the running animation instead of restarting it. The offset is set now so the
           first frame is already in place. */
        if(label->scroll_timer == NULL) {
            label->scroll_start = lv_tick_get();
            label->scroll_timer = lv_timer_create(scroll_timer_cb, LV_DEF_REFR_PERIOD, obj);
        }
        label->offset.x = scroll_offset(obj, lv_tick_elaps(label->scroll_start));
    }
    else {
        /* When the label fits again or leaves the scroll modes, the timer stops and the offset
           returns to the origin. */
        if(label->scroll_timer) lv_timer_delete(label->scroll_timer);
        label->scroll_timer = NULL;
        label->offset.x = 0;
        label->offset.y = 0;
    }
    lv_obj_invalidate(obj);
    /* The new size reaches the layout through LV_EVENT_GET_SELF_SIZE, so content-sized labels
       resize. */
    lv_obj_refresh_self_size(obj);
}

/* Draws only from cached state: the dot copy if present, the scroll offset, and the content area
   clipped to the layer's clip area. The clip area is restored before returning. */
static void draw_main(lv_obj_t * obj, lv_layer_t * layer)
{
    lv_label_t * label = (lv_label_t *)obj;
    lv_draw_label_dsc_t dsc;
    lv_obj_init_draw_label_dsc(obj, LV_PART_MAIN, &dsc);
    if(dsc.opa < LV_OPA_MIN || label->text == NULL) return;
    lv_area_t txt;
    lv_obj_get_content_coords(obj, &txt);
    lv_area_t clip;
    if(!lv_area_intersect(&clip, &txt, &layer->_clip_area)) return;
    dsc.text = label->dot_text ? label->dot_text : label->text;
    dsc.flag = text_flag(label);
    dsc.ofs_x = label->offset.x;
    dsc.ofs_y = label->offset.y;
    bool scrolling = label->scroll_timer != NULL;
    /* Left alignment while scrolling, because the offset is measured from the left edge of the
       text. */
    if(scrolling) dsc.align = LV_TEXT_ALIGN_LEFT;
    lv_area_t saved = layer->_clip_area;
    layer->_clip_area = clip;
    lv_draw_label(layer, &dsc, &txt);
    if(scrolling && label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) {
        /* CIRCULAR adds a second copy one text width plus the gap further right, filling the space
           the first copy leaves behind. */
        dsc.ofs_x += label->text_size.x + space_w(dsc.font) * LV_LABEL_WAIT_CHAR_COUNT;
        lv_draw_label(layer, &dsc, &txt);
    }
    layer->_clip_area = saved;
}

static void lv_label_event(const lv_obj_class_t * class_p, lv_event_t * e)
{
    LV_UNUSED(class_p);
    /* The base class handles the event first; if it does not return OK, the label does nothing
       more with it. */
    if(lv_obj_event_base(MY_CLASS, e) != LV_RESULT_OK) return;
    lv_event_code_t code = lv_event_get_code(e);
    lv_obj_t * obj = lv_event_get_current_target_obj(e);
    lv_label_t * label = (lv_label_t *)obj;
    if(code == LV_EVENT_STYLE_CHANGED || code == LV_EVENT_SIZE_CHANGED) {
        refr_text(obj);
    }
    else if(code == LV_EVENT_GET_SELF_SIZE) {
        /* The self size is merged with what the base class already requested, so it is never
           smaller than the measured text. */
        lv_point_t * p = lv_event_get_param(e);
        p->x = LV_MAX(p->x, label->text_size.x);
        p->y = LV_MAX(p->y, label->text_size.y);
    }
    else if(code == LV_EVENT_DRAW_MAIN) {
        draw_main(obj, lv_event_get_layer(e));
    }
}

/* A NULL text only refreshes. Passing the owned pointer already shown also only refreshes. */
void lv_label_set_text(lv_obj_t * obj, const char * text)
{
    if(obj == NULL) return;
    lv_label_t * label = (lv_label_t *)obj;
    if(text != NULL && text != label->text) {
        /* The new text is copied before the old text is freed. A failed copy therefore leaves the
           label unchanged, and text pointing into the old buffer is still readable while it is
           copied. */
        char * copy = lv_strdup(text);
        if(copy == NULL) return;
        free_text(label);
        label->text = copy;
    }
    else if(text != NULL && label->static_txt) {
        /* the caller passed our borrowed pointer back: take a copy of it */
        char * copy = lv_strdup(text);
        if(copy == NULL) return;
        /* The old pointer is not freed here, because it was borrowed. */
        label->text = copy;
        label->static_txt = 0;
    }
    refr_text(obj);
}

/* Formats twice: first with a NULL buffer to measure the length, then into an exact buffer.
   va_copy is needed because the first vsnprintf consumes its list. A negative length or a failed
   allocation leaves the text unchanged. */
void lv_label_set_text_fmt(lv_obj_t * obj, const char * fmt, ...)
{
    if(obj == NULL || fmt == NULL) return;
    va_list va;
    va_start(va, fmt);
    va_list va2;
    va_copy(va2, va);
    int len = lv_vsnprintf(NULL, 0, fmt, va);
    va_end(va);
    if(len < 0) {
        va_end(va2);
        return;
    }
    char * s = lv_malloc((size_t)len + 1);
    if(s == NULL) {
        va_end(va2);
        return;
    }
    lv_vsnprintf(s, (size_t)len + 1, fmt, va2);
    va_end(va2);
    lv_label_t * label = (lv_label_t *)obj;
    /* Freed only after formatting, so arguments that point at the current text were still valid
       memory. */
    free_text(label);
    label->text = s;
    refr_text(obj);
}

/* A NULL text keeps the current text and only refreshes. */
void lv_label_set_text_static(lv_obj_t * obj, const char * text)
{
    if(obj == NULL) return;
    lv_label_t * label = (lv_label_t *)obj;
    if(text == NULL) {
        refr_text(obj);
        return;
    }
    /* Passing the pointer already shown skips free_text, so it is not freed while it stays in use. */
    if(label->text != text) free_text(label);
    label->text = (char *)text;
    label->static_txt = 1;
    refr_text(obj);
}

/* Values above CLIP are ignored. Deleting the timer here makes refr_text restart scrolling from a
   fresh start tick in the new mode. */
void lv_label_set_long_mode(lv_obj_t * obj, lv_label_long_mode_t long_mode)
{
    if(obj == NULL || long_mode > LV_LABEL_LONG_CLIP) return;
    lv_label_t * label = (lv_label_t *)obj;
    label->long_mode = long_mode;
    label->expand = long_mode == LV_LABEL_LONG_SCROLL || long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR ||
                    long_mode == LV_LABEL_LONG_CLIP;
    if(label->scroll_timer) {
        lv_timer_delete(label->scroll_timer);
        label->scroll_timer = NULL;
    }
    refr_text(obj);
}

char * lv_label_get_text(const lv_obj_t * obj) { return obj ? ((const lv_label_t *)obj)->text : NULL; }

lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t * obj)
{
    return (lv_label_long_mode_t)((const lv_label_t *)obj)->long_mode;
}

/* Walks the lines with the same wrap width and flags as the layout. It picks the first line whose
   band, line height plus line space, reaches below pos_in->y, or the last line: with line_h 16 and
   lsp 2, y 20 falls on the second line. Within that line it counts characters until the running
   width passes pos_in->x, without kerning. The result is a character index, not a byte index. */
uint32_t lv_label_get_letter_on(const lv_obj_t * obj, lv_point_t * pos_in, bool bidi)
{
    LV_UNUSED(bidi);
    const lv_label_t * label = (const lv_label_t *)obj;
    if(label->text == NULL || label->text[0] == '\0') return 0;
    const lv_font_t * font = lv_obj_get_style_text_font(obj, 0);
    int32_t ls = lv_obj_get_style_text_letter_space(obj, 0);
    int32_t lsp = lv_obj_get_style_text_line_space(obj, 0);
    int32_t line_h = lv_font_get_line_height(font);
    int32_t max_w = wrap_width((lv_obj_t *)obj);
    uint32_t start = 0;
    int32_t y = 0;
    while(label->text[start]) {
        uint32_t len = lv_text_get_next_line(&label->text[start], font, ls, max_w, NULL, text_flag(label));
        if(len == 0) break;
        if(pos_in->y < y + line_h + lsp || label->text[start + len] == '\0') {
            uint32_t i = start;
            int32_t x = 0;
            uint32_t letter_id = 0;
            while(i < start + len) {
                uint32_t letter = lv_text_encoded_next(label->text, &i);
                x += lv_font_get_glyph_width(font, letter, 0) + ls;
                if(x > pos_in->x) break;
                letter_id++;
            }
            /* letters before this line */
            uint32_t before = 0, j = 0;
            while(j < start) {
                j += lv_text_encoded_size(&label->text[j]);
                before++;
            }
            return before + letter_id;
        }
        start += len;
        y += line_h + lsp;
    }
    /* Reached only when line breaking stops early; the answer is one past the last character. */
    return lv_text_get_encoded_length(label->text);
}
