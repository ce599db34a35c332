/**
 * @file lv_obj_style.c
 * Style lists of objects and property look-up. obj->styles holds local styles
 * first, then shared styles newest first. A look-up takes, among the entries of
 * the part whose state bits are all set in the object's state, the one with the
 * largest state value that has the property (earlier entries win ties); an
 * exact state match ends the search. Inherited properties then fall back to
 * the MAIN part and the parent chain; width and height to the class defaults.
 */
#include "lv_obj.h"
#include "lv_obj_internal.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"
#include "../misc/lv_log.h"

/* Cap on entries per object, counting local and shared styles together; both adding paths refuse
   beyond it. */
#define STYLE_MAX 63

/* This is the single point where every list or property change reaches lv_obj_refresh_style. */
static void style_changed(lv_obj_t * obj, lv_style_selector_t selector, lv_style_prop_t prop)
{
    lv_obj_refresh_style(obj, selector, prop);
}

void lv_obj_add_style(lv_obj_t * obj, const lv_style_t * style, lv_style_selector_t selector)
{
    if(obj == NULL || style == NULL) return;
    /* Removing first means adding the same style with the same selector again moves it to the
       front of the shared entries instead of duplicating it. */
    lv_obj_remove_style(obj, style, selector);
    if(obj->style_cnt >= STYLE_MAX) {
        LV_LOG_WARN("too many styles on one object");
        return;
    }
    lv_obj_style_t * n = lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t));
    if(n == NULL) return;
    obj->styles = n;
    uint32_t i = 0;
    while(i < obj->style_cnt && obj->styles[i].is_local) i++;
    /* Opens slot i just after the local entries, so the newest shared style precedes older ones.
       The realloc above leaves room for the shifted tail. */
    lv_memmove(&obj->styles[i + 1], &obj->styles[i], (obj->style_cnt - i) * sizeof(lv_obj_style_t));
    obj->styles[i].style = style;
    obj->styles[i].selector = selector;
    obj->styles[i].is_local = 0;
    obj->style_cnt++;
    style_changed(obj, selector, LV_STYLE_PROP_ANY);
}

static void remove_at(lv_obj_t * obj, uint32_t i)
{
    /* Local styles are allocated by get_local_style and owned by the object, so they are reset and
       freed. Shared styles are only unlinked. */
    if(obj->styles[i].is_local) {
        lv_style_t * s = (lv_style_t *)obj->styles[i].style;
        lv_style_reset(s);
        lv_free(s);
    }
    lv_memmove(&obj->styles[i], &obj->styles[i + 1], (obj->style_cnt - i - 1) * sizeof(lv_obj_style_t));
    obj->style_cnt--;
    /* The array is freed with its last entry, so styles is NULL whenever style_cnt is 0. */
    if(obj->style_cnt == 0) {
        lv_free(obj->styles);
        obj->styles = NULL;
    }
}

void lv_obj_remove_style(lv_obj_t * obj, const lv_style_t * style, lv_style_selector_t selector)
{
    if(obj == NULL) return;
    lv_state_t state = lv_obj_style_get_selector_state(selector);
    lv_part_t part = lv_obj_style_get_selector_part(selector);
    bool removed = false;
    for(uint32_t i = 0; i < obj->style_cnt;) {
        lv_obj_style_t * s = &obj->styles[i];
        lv_state_t s_state = lv_obj_style_get_selector_state(s->selector);
        lv_part_t s_part = lv_obj_style_get_selector_part(s->selector);
        /* LV_STATE_ANY, LV_PART_ANY and a NULL style act as wildcards; otherwise the state and
           part must match exactly. */
        bool match = (state == LV_STATE_ANY || s_state == state) && (part == LV_PART_ANY || s_part == part) &&
                     (style == NULL || s->style == style);
        if(match) {
            /* The index is not advanced because the next entry has slid into slot i. */
            remove_at(obj, i);
            removed = true;
        }
        else {
            i++;
        }
    }
    /* A single refresh covers every entry removed. */
    if(removed) style_changed(obj, selector, LV_STYLE_PROP_ANY);
}

void lv_obj_remove_style_all(lv_obj_t * obj)
{
    if(obj == NULL || obj->style_cnt == 0) return;
    while(obj->style_cnt) remove_at(obj, obj->style_cnt - 1);
    style_changed(obj, LV_PART_ANY | LV_STATE_ANY, LV_STYLE_PROP_ANY);
}

static void refresh_children(lv_obj_t * obj)
{
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t * child = obj->children[i];
        /* Descendants are redrawn and told about the change, but their layout is not marked dirty
           here. */
        lv_obj_invalidate(child);
        lv_obj_send_event(child, LV_EVENT_STYLE_CHANGED, NULL);
        refresh_children(child);
    }
}

void lv_obj_refresh_style(lv_obj_t * obj, lv_style_selector_t selector, lv_style_prop_t prop)
{
    LV_UNUSED(selector);
    /* While refreshing is disabled through lv_obj_style_refresh_enabled, style changes trigger
       neither redraw nor layout work. */
    if(obj == NULL || !lv_obj_style_refresh_enabled()) return;
    lv_obj_invalidate(obj);
    bool layout = prop == LV_STYLE_PROP_ANY || lv_style_prop_affects_layout(prop);
    if(layout) {
        lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, NULL);
        lv_obj_refresh_self_size(obj);
        /* The parent is marked too because its content size or layout can depend on this object. */
        lv_obj_mark_layout_as_dirty(obj);
        if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    }
    else {
        lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, NULL);
    }
    /* Only LV_STYLE_PROP_ANY or inherited properties can change what descendants read, so only
       those refresh the subtree. */
    if(prop == LV_STYLE_PROP_ANY || lv_style_prop_is_inherited(prop)) refresh_children(obj);
    lv_obj_invalidate(obj);
}

void lv_obj_report_style_change(lv_style_t * style)
{
    LV_UNUSED(style);
    /* shared styles may sit on any object: refresh every screen */
    extern LV_INTERNAL void lv_display_refresh_all_styles(void);
    lv_display_refresh_all_styles();
}

static lv_style_res_t get_prop_core(const lv_obj_t * obj, lv_part_t part, lv_style_prop_t prop, lv_style_value_t * v)
{
    /* best_state of -1 means nothing is found yet. Any real state value is at least 0, so the
       first match is always taken. */
    int32_t best_state = -1;
    lv_style_value_t best;
    best.num = 0;
    lv_state_t state = obj->state;
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        const lv_obj_style_t * s = &obj->styles[i];
        if(lv_obj_style_get_selector_part(s->selector) != part) continue;
        lv_state_t s_state = lv_obj_style_get_selector_state(s->selector);
        /* An entry is skipped if it requires a state bit the object lacks. */
        if(s_state & ~state) continue;
        /* Only a strictly larger state value replaces the current best, so on ties the earlier
           entry (local styles, then newer shared ones) wins. */
        if((int32_t)s_state <= best_state) continue;
        lv_style_value_t tmp;
        if(lv_style_get_prop(s->style, prop, &tmp) != LV_STYLE_RES_FOUND) continue;
        /* An exact state match cannot be beaten, so it ends the scan at once. */
        if(s_state == state) {
            *v = tmp;
            return LV_STYLE_RES_FOUND;
        }
        best_state = s_state;
        best = tmp;
    }
    if(best_state >= 0) {
        *v = best;
        return LV_STYLE_RES_FOUND;
    }
    return LV_STYLE_RES_NOT_FOUND;
}

lv_style_value_t lv_obj_get_style_prop(const lv_obj_t * obj, lv_part_t part, lv_style_prop_t prop)
{
    lv_style_value_t v;
    bool inherit = lv_style_prop_is_inherited(prop);
    const lv_obj_t * o = obj;
    lv_part_t p = part;
    while(o) {
        /* Inherited properties try the requested part, then MAIN of the same object, then MAIN of
           each ancestor. Other properties try only the requested part of obj. */
        if(get_prop_core(o, p, prop, &v) == LV_STYLE_RES_FOUND) return v;
        if(!inherit) break;
        if(p != LV_PART_MAIN) {
            p = LV_PART_MAIN;
            continue;
        }
        o = o->parent;
    }
    if(obj && part == LV_PART_MAIN && (prop == LV_STYLE_WIDTH || prop == LV_STYLE_HEIGHT)) {
        /* MAIN width and height fall back to the first nonzero default along the class chain, then
           to 0, never to the generic property default. */
        for(const lv_obj_class_t * c = obj->class_p; c; c = c->base_class) {
            int32_t d = prop == LV_STYLE_WIDTH ? c->width_def : c->height_def;
            if(d != 0) {
                v.num = d;
                return v;
            }
        }
        v.num = 0;
        return v;
    }
    return lv_style_prop_get_default(prop);
}

static lv_style_t * get_local_style(lv_obj_t * obj, lv_style_selector_t selector, bool create)
{
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        /* Each exact selector has at most one local style; lookups never create one unless create
           is set. */
        if(obj->styles[i].is_local && obj->styles[i].selector == selector) return (lv_style_t *)obj->styles[i].style;
    }
    if(!create) return NULL;
    if(obj->style_cnt >= STYLE_MAX) return NULL;
    lv_style_t * s = lv_malloc_zeroed(sizeof(lv_style_t));
    if(s == NULL) return NULL;
    lv_obj_style_t * n = lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t));
    if(n == NULL) {
        lv_free(s);
        return NULL;
    }
    obj->styles = n;
    /* New local styles go to index 0, keeping every local entry ahead of the shared ones. */
    lv_memmove(&obj->styles[1], &obj->styles[0], obj->style_cnt * sizeof(lv_obj_style_t));
    obj->styles[0].style = s;
    obj->styles[0].selector = selector;
    obj->styles[0].is_local = 1;
    obj->style_cnt++;
    return s;
}

void lv_obj_set_local_style_prop(lv_obj_t * obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector)
{
    if(obj == NULL) return;
    lv_style_t * s = get_local_style(obj, selector, true);
    if(s == NULL) return;
    lv_style_value_t old;
    /* An identical value, compared bytewise over the whole lv_style_value_t, skips the refresh. */
    if(lv_style_get_prop(s, prop, &old) == LV_STYLE_RES_FOUND && lv_memcmp(&old, &value, sizeof(value)) == 0) return;
    lv_style_set_prop(s, prop, value);
    style_changed(obj, selector, prop);
}

lv_style_res_t lv_obj_get_local_style_prop(lv_obj_t * obj, lv_style_prop_t prop, lv_style_value_t * value,
                                           lv_style_selector_t selector)
{
    lv_style_t * s = get_local_style(obj, selector, false);
    if(s == NULL) return LV_STYLE_RES_NOT_FOUND;
    return lv_style_get_prop(s, prop, value);
}

bool lv_obj_remove_local_style_prop(lv_obj_t * obj, lv_style_prop_t prop, lv_style_selector_t selector)
{
    lv_style_t * s = get_local_style(obj, selector, false);
    /* Returns false when no local style has this exact selector or the property is absent; an
       emptied local style stays in the list. */
    if(s == NULL || !lv_style_remove_prop(s, prop)) return false;
    style_changed(obj, selector, prop);
    return true;
}

lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t * obj, lv_part_t part)
{
    uint32_t opa = 255;
    lv_part_t p = part;
    while(obj) {
        lv_opa_t o = lv_obj_get_style_opa(obj, p);
        /* Multiplies this part's opacity, then MAIN of each ancestor, with rounding. Example: 255
           and 128 give 128, then 128 and 128 give 64. Below LV_OPA_MIN it returns 0 at once. */
        opa = (opa * o + 127) / 255;
        if(opa < LV_OPA_MIN) return 0;
        obj = obj->parent;
        p = LV_PART_MAIN;
    }
    return (lv_opa_t)opa;
}

#define LV_OBJ_DEFINE_STYLE_SETTER(name, id, type, field)                                          \
    void lv_obj_set_style_##name(lv_obj_t * obj, type value, lv_style_selector_t selector)         \
    {                                                                                              \
        lv_style_value_t v;                                                                        \
        v.num = 0;                                                                                 \
        v.field = value;                                                                           \
        lv_obj_set_local_style_prop(obj, id, v, selector);                                         \
    }
/* Expands one setter per property in the list. Each setter starts from num = 0, writes the typed
   member, and stores it as a local property. */
LV_STYLE_PROP_LIST(LV_OBJ_DEFINE_STYLE_SETTER)

void lv_obj_set_style_size(lv_obj_t * obj, int32_t width, int32_t height, lv_style_selector_t selector)
{
    lv_obj_set_style_width(obj, width, selector);
    lv_obj_set_style_height(obj, height, selector);
}
void lv_obj_set_style_pad_all(lv_obj_t * obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_pad_left(obj, value, selector);
    lv_obj_set_style_pad_right(obj, value, selector);
    lv_obj_set_style_pad_top(obj, value, selector);
    lv_obj_set_style_pad_bottom(obj, value, selector);
}
void lv_obj_set_style_pad_hor(lv_obj_t * obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_pad_left(obj, value, selector);
    lv_obj_set_style_pad_right(obj, value, selector);
}
void lv_obj_set_style_pad_ver(lv_obj_t * obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_pad_top(obj, value, selector);
    lv_obj_set_style_pad_bottom(obj, value, selector);
}
void lv_obj_set_style_pad_gap(lv_obj_t * obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_pad_row(obj, value, selector);
    lv_obj_set_style_pad_column(obj, value, selector);
}
void lv_obj_set_style_margin_all(lv_obj_t * obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_margin_left(obj, value, selector);
    lv_obj_set_style_margin_right(obj, value, selector);
    lv_obj_set_style_margin_top(obj, value, selector);
    lv_obj_set_style_margin_bottom(obj, value, selector);
}
void lv_obj_set_style_margin_hor(lv_obj_t * obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_margin_left(obj, value, selector);
    lv_obj_set_style_margin_right(obj, value, selector);
}
void lv_obj_set_style_margin_ver(lv_obj_t * obj, int32_t value, lv_style_selector_t selector)
{
    lv_obj_set_style_margin_top(obj, value, selector);
    lv_obj_set_style_margin_bottom(obj, value, selector);
}

void lv_obj_init_draw_label_dsc(lv_obj_t * obj, lv_part_t part, lv_draw_label_dsc_t * dsc)
{
    lv_draw_label_dsc_init(dsc);
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    /* Text opacity is scaled by the combined object opacity using the same rounding as
       lv_obj_get_style_opa_recursive. */
    dsc->opa = (lv_opa_t)((lv_obj_get_style_text_opa(obj, part) * (uint32_t)opa + 127) / 255);
    /* When too faint, the remaining fields keep the values set by lv_draw_label_dsc_init. */
    if(dsc->opa < LV_OPA_MIN) return;
    dsc->color = lv_obj_get_style_text_color(obj, part);
    dsc->font = lv_obj_get_style_text_font(obj, part);
    dsc->letter_space = lv_obj_get_style_text_letter_space(obj, part);
    dsc->line_space = lv_obj_get_style_text_line_space(obj, part);
    dsc->align = lv_obj_get_style_text_align(obj, part);
    dsc->decor = lv_obj_get_style_text_decor(obj, part);
    dsc->blend_mode = lv_obj_get_style_blend_mode(obj, part);
}

void lv_obj_init_draw_image_dsc(lv_obj_t * obj, lv_part_t part, lv_draw_image_dsc_t * dsc)
{
    lv_draw_image_dsc_init(dsc);
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    /* Unlike the label version, this has no early return, so every field is filled even at zero
       opacity. */
    dsc->opa = (lv_opa_t)((lv_obj_get_style_image_opa(obj, part) * (uint32_t)opa + 127) / 255);
    dsc->recolor = lv_obj_get_style_image_recolor(obj, part);
    dsc->recolor_opa = lv_obj_get_style_image_recolor_opa(obj, part);
    dsc->blend_mode = lv_obj_get_style_blend_mode(obj, part);
}
