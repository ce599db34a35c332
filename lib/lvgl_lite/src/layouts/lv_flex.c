/**
 * @file lv_flex.c
 * Flex layout. Items are split into tracks (one without wrapping), grow items
 * share the free space of their track in proportion to their grow value (the
 * last one takes the rounding rest), then each track is placed along the main
 * axis and each item across it. Hidden, floating and IGNORE_LAYOUT children are
 * left alone.
 */
#include "lv_flex.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"

/* Per-grow-item record for one track: the item, its min and max main size from style resolved
   against the container's content size, the size it is finally given, its grow weight, and whether
   a min/max clamp has fixed its size so that later sharing rounds skip it. */
typedef struct {
    lv_obj_t * item;
    int32_t min_size;
    int32_t max_size;
    int32_t final_size;
    uint32_t grow_value;
    uint32_t clamped : 1;
} grow_dsc_t;

/* Measurements of one track from find_track_end. track_fix_main_size is the main size of the
   non-grow items plus all margins and the gaps between items. track_main_size is that value, or
   the whole content size when the track has a grow item. track_cross_size is the largest item
   cross size, cross margins included. */
typedef struct {
    int32_t track_main_size;
    int32_t track_cross_size;
    int32_t track_fix_main_size;
    uint32_t item_cnt;
    uint32_t grow_item_cnt;
} track_t;

/* Flow and alignment, read once from the container's style so the helpers below can map main/cross
   to width/height. */
typedef struct {
    bool row;
    bool wrap;
    bool rev;
    lv_flex_align_t main_place;
    lv_flex_align_t cross_place;
    lv_flex_align_t track_place;
} flex_t;

void lv_obj_set_flex_flow(lv_obj_t * obj, lv_flex_flow_t flow)
{
    lv_obj_set_style_flex_flow(obj, flow, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}

void lv_obj_set_flex_align(lv_obj_t * obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place)
{
    lv_obj_set_style_flex_main_place(obj, main_place, 0);
    lv_obj_set_style_flex_cross_place(obj, cross_place, 0);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}

/* A grow value only matters to the parent's flex pass, so the parent (if any) is marked to redo
   its layout. */
void lv_obj_set_flex_grow(lv_obj_t * obj, uint8_t grow)
{
    lv_obj_set_style_flex_grow(obj, grow, 0);
    if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
}

/* Hidden, layout-ignoring and floating children take no space and are never moved or resized by
   this layout. */
static bool ignored(const lv_obj_t * item)
{
    return lv_obj_has_flag_any(item, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING);
}

static int32_t main_size(const flex_t * f, const lv_obj_t * o) { return f->row ? lv_obj_get_width(o) : lv_obj_get_height(o); }
static int32_t cross_size(const flex_t * f, const lv_obj_t * o) { return f->row ? lv_obj_get_height(o) : lv_obj_get_width(o); }
static int32_t margin_main_start(const flex_t * f, const lv_obj_t * o)
{
    return f->row ? lv_obj_get_style_margin_left(o, 0) : lv_obj_get_style_margin_top(o, 0);
}
static int32_t margin_main_end(const flex_t * f, const lv_obj_t * o)
{
    return f->row ? lv_obj_get_style_margin_right(o, 0) : lv_obj_get_style_margin_bottom(o, 0);
}
static int32_t margin_cross_start(const flex_t * f, const lv_obj_t * o)
{
    return f->row ? lv_obj_get_style_margin_top(o, 0) : lv_obj_get_style_margin_left(o, 0);
}
static int32_t margin_cross_end(const flex_t * f, const lv_obj_t * o)
{
    return f->row ? lv_obj_get_style_margin_bottom(o, 0) : lv_obj_get_style_margin_right(o, 0);
}

/* In reverse flow the children are walked from the last index down, so the next id is id - 1. */
static int32_t next_id(const flex_t * f, int32_t id) { return f->rev ? id - 1 : id + 1; }

/* Returns NULL outside 0 .. child_cnt - 1; that is what ends every walk in both directions (e.g.
   id -1 after the first child in reverse flow). */
static lv_obj_t * child_at(lv_obj_t * cont, int32_t id)
{
    if(id < 0 || (uint32_t)id >= cont->child_cnt) return NULL;
    return cont->children[id];
}

/* Sums one track starting at start. It stops at a child flagged FLEX_IN_NEW_TRACK (other than the
   first), or, when wrapping is allowed, at a non-grow item that would push the fixed size past
   max_main. Returns the id where the next track begins, which is out of range after the last
   child. A track always keeps its first counted item, even when that item alone exceeds max_main. */
static int32_t find_track_end(lv_obj_t * cont, const flex_t * f, int32_t start, int32_t max_main, int32_t item_gap,
                              bool may_wrap, track_t * t)
{
    lv_memzero(t, sizeof(*t));
    int32_t id = start;
    lv_obj_t * item = child_at(cont, id);
    while(item) {
        if(id != start && lv_obj_has_flag(item, LV_OBJ_FLAG_FLEX_IN_NEW_TRACK)) break;
        if(!ignored(item)) {
            uint8_t grow = lv_obj_get_style_flex_grow(item, 0);
            int32_t margins = margin_main_start(f, item) + margin_main_end(f, item);
            /* Grow items have no fixed size yet: only their margins and one gap count, and they
               never cause a wrap. */
            if(grow) {
                t->grow_item_cnt++;
                t->track_fix_main_size += item_gap + margins;
            }
            else {
                int32_t s = main_size(f, item) + margins;
                /* Example: max_main 200, fixed size so far 150 (gaps included), next item 60 wide:
                   150 + 60 = 210 > 200, so that item starts the next track. */
                if(f->wrap && may_wrap && t->item_cnt > 0 && t->track_fix_main_size + s > max_main) break;
                t->track_fix_main_size += s + item_gap;
            }
            int32_t cs = cross_size(f, item) + margin_cross_start(f, item) + margin_cross_end(f, item);
            t->track_cross_size = LV_MAX(t->track_cross_size, cs);
            t->item_cnt++;
        }
        id = next_id(f, id);
        item = child_at(cont, id);
    }
    /* Each counted item added a trailing gap; the last one is taken back off. */
    if(t->track_fix_main_size > 0) t->track_fix_main_size -= item_gap;
    /* With any grow item the track fills the whole main size, and the grow items later share the
       difference. */
    t->track_main_size = t->grow_item_cnt ? max_main : t->track_fix_main_size;
    if(id == start) id = next_id(f, id); /* never an empty track: that would loop forever */
    return id;
}

/* Sets start_pos and the extra gap so that content_size is spread inside max_size. With zero or
   one item the spacing modes have nothing to spread between, so they center instead; this also
   keeps SPACE_BETWEEN from dividing by zero. Example: SPACE_EVENLY with 100 free and 3 items gives
   gap 25 and start +25. Integer division drops remainders, and negative free space shifts centered
   or end-aligned content backwards. */
static void place_content(lv_flex_align_t place, int32_t max_size, int32_t content_size, uint32_t item_cnt,
                          int32_t * start_pos, int32_t * gap)
{
    if(item_cnt <= 1 && (place == LV_FLEX_ALIGN_SPACE_BETWEEN || place == LV_FLEX_ALIGN_SPACE_AROUND ||
                         place == LV_FLEX_ALIGN_SPACE_EVENLY)) {
        place = LV_FLEX_ALIGN_CENTER;
    }
    int32_t free_space = max_size - content_size;
    switch(place) {
        case LV_FLEX_ALIGN_CENTER:
            *gap = 0;
            *start_pos += free_space / 2;
            break;
        case LV_FLEX_ALIGN_END:
            *gap = 0;
            *start_pos += free_space;
            break;
        case LV_FLEX_ALIGN_SPACE_BETWEEN: *gap = free_space / (int32_t)(item_cnt - 1); break;
        case LV_FLEX_ALIGN_SPACE_AROUND:
            *gap = free_space / (int32_t)item_cnt;
            *start_pos += *gap / 2;
            break;
        case LV_FLEX_ALIGN_SPACE_EVENLY:
            *gap = free_space / (int32_t)(item_cnt + 1);
            *start_pos += *gap;
            break;
        /* START and any other value leave start_pos unchanged and add no gap. */
        default: *gap = 0; break;
    }
}

/* First marks the main dimension as set by the layout. Only if the size really changes does it
   redraw the old area and move the end coordinate, keeping the start. It then sends SIZE_CHANGED
   with the old coords and CHILD_CHANGED to the container. If the SIZE_CHANGED handler does not
   return OK, it stops before notifying the container. */
static void set_main_size(const flex_t * f, lv_obj_t * cont, lv_obj_t * item, int32_t size)
{
    if(f->row) item->w_layout = 1;
    else item->h_layout = 1;
    if(main_size(f, item) == size) return;
    lv_obj_invalidate(item);
    lv_area_t ori = item->coords;
    if(f->row) item->coords.x2 = item->coords.x1 + size - 1;
    else item->coords.y2 = item->coords.y1 + size - 1;
    if(lv_obj_send_event(item, LV_EVENT_SIZE_CHANGED, &ori) != LV_RESULT_OK) return;
    lv_obj_send_event(cont, LV_EVENT_CHILD_CHANGED, item);
    lv_obj_invalidate(item);
}

/* Positions the items of one track, from first up to but not including last. Grow sizes are worked
   out first. Items are then placed one after another along the main axis, starting at the offset
   from place_content, each shifted by its margins and style translation. If the grow array cannot
   be allocated, nothing in the track is moved. */
static void children_repos(lv_obj_t * cont, const flex_t * f, int32_t first, int32_t last, int32_t abs_x,
                           int32_t abs_y, int32_t max_main, int32_t item_gap, track_t * t)
{
    grow_dsc_t * grow = NULL;
    if(t->grow_item_cnt) {
        grow = lv_malloc_zeroed(sizeof(grow_dsc_t) * t->grow_item_cnt);
        if(grow == NULL) return;
        uint32_t gi = 0;
        int32_t grow_sum = 0;
        /* Space left for the grow items. Example: track 300, fixed 100, so 200. */
        int32_t grow_max = t->track_main_size - t->track_fix_main_size;
        int32_t ref = f->row ? lv_obj_get_content_width(cont) : lv_obj_get_content_height(cont);
        for(int32_t id = first; id != last && child_at(cont, id); id = next_id(f, id)) {
            lv_obj_t * item = child_at(cont, id);
            if(ignored(item)) continue;
            uint8_t g = lv_obj_get_style_flex_grow(item, 0);
            /* The bound keeps writes inside the array, which was sized from find_track_end's
               count. */
            if(g == 0 || gi >= t->grow_item_cnt) continue;
            int32_t mn = f->row ? lv_obj_get_style_min_width(item, 0) : lv_obj_get_style_min_height(item, 0);
            int32_t mx = f->row ? lv_obj_get_style_max_width(item, 0) : lv_obj_get_style_max_height(item, 0);
            grow[gi].item = item;
            grow[gi].min_size = lv_pct_to_px(mn, ref);
            grow[gi].max_size = lv_pct_to_px(mx, ref);
            grow[gi].grow_value = g;
            grow_sum += g;
            gi++;
        }
        /* Shares grow_max by weight. Each item gets weight * remaining space / remaining weight,
           so the last one takes the rounding rest. Example: weights 1 and 2 over 200 give 1*200/3
           = 66, then 2*134/2 = 134. An item whose share falls outside its min/max is fixed at the
           clamp and removed from both the weight and the space. The pass then repeats for the rest
           until no new clamp occurs. */
        bool again = true;
        while(again && grow_sum != 0) {
            again = false;
            int32_t sum_tmp = grow_sum;
            int32_t max_tmp = grow_max;
            for(uint32_t i = 0; i < gi; i++) {
                if(grow[i].clamped) continue;
                grow[i].final_size = sum_tmp ? (int32_t)(((int64_t)grow[i].grow_value * max_tmp) / sum_tmp) : 0;
                sum_tmp -= (int32_t)grow[i].grow_value;
                max_tmp -= grow[i].final_size;
                int32_t s = LV_CLAMP(grow[i].min_size, grow[i].final_size, grow[i].max_size);
                if(s != grow[i].final_size) {
                    grow[i].clamped = 1;
                    grow_sum -= (int32_t)grow[i].grow_value;
                    grow_max -= s;
                    grow[i].final_size = s;
                    again = true;
                }
            }
        }
        /* Keeps only the grow records actually filled; the placing loop checks against this count. */
        t->grow_item_cnt = gi;
    }

    int32_t main_pos = 0;
    int32_t place_gap = 0;
    /* With a grow item, track_main_size equals max_main, so only the grow shares decide the
       spacing. */
    place_content(f->main_place, max_main, t->track_main_size, t->item_cnt, &main_pos, &place_gap);

    uint32_t gi = 0;
    for(int32_t id = first; id != last && child_at(cont, id); id = next_id(f, id)) {
        lv_obj_t * item = child_at(cont, id);
        if(ignored(item)) continue;
        /* Grow records are stored in walk order, so the next grow item always matches grow[gi];
           negative shares are floored at 0. */
        if(grow && gi < t->grow_item_cnt && grow[gi].item == item) {
            set_main_size(f, cont, item, LV_MAX(grow[gi].final_size, 0));
            gi++;
        }
        else if(f->row ? item->w_layout : item->h_layout) {
            if(f->row) item->w_layout = 0;
            else item->h_layout = 0;
            lv_obj_refr_size(item);
        }
        int32_t cs = cross_size(f, item);
        int32_t cross_pos;
        switch(f->cross_place) {
            case LV_FLEX_ALIGN_CENTER:
                /* The track cross size is rounded up to even before centering. Example: track 11,
                   item 4 gives (12 - 4) / 2 = 4. Half the difference of the cross margins then
                   shifts the item further. */
                cross_pos = (((t->track_cross_size + 1) & (~1)) - cs) / 2 +
                            (margin_cross_start(f, item) - margin_cross_end(f, item)) / 2;
                break;
            case LV_FLEX_ALIGN_END: cross_pos = t->track_cross_size - cs - margin_cross_end(f, item); break;
            default: cross_pos = margin_cross_start(f, item); break;
        }
        main_pos += margin_main_start(f, item);
        int32_t tr_x = lv_pct_to_px(lv_obj_get_style_translate_x(item, 0), lv_obj_get_width(item));
        int32_t tr_y = lv_pct_to_px(lv_obj_get_style_translate_y(item, 0), lv_obj_get_height(item));
        /* Delta from the item's current position to its target, which is the content origin plus
           the placed offset plus the translation. Children get the same delta, because their
           coordinates are absolute too. */
        int32_t dx = abs_x - item->coords.x1 + tr_x + (f->row ? main_pos : cross_pos);
        int32_t dy = abs_y - item->coords.y1 + tr_y + (f->row ? cross_pos : main_pos);
        if(dx || dy) {
            lv_obj_invalidate(item);
            lv_area_move(&item->coords, dx, dy);
            lv_obj_move_children_by(item, dx, dy, false);
            lv_obj_invalidate(item);
        }
        /* Advances past this item: its size, its end margin, the style gap and the extra gap from
           the spacing mode. */
        main_pos += main_size(f, item) + margin_main_end(f, item) + item_gap + place_gap;
    }
    lv_free(grow);
}

/* Lays out the tracks one after another along the cross axis. When track placement is not START, a
   first pass measures every track's cross size to position the whole block of tracks. The second
   pass measures each track again and positions its items. */
void lv_flex_layout_apply(lv_obj_t * cont)
{
    flex_t f;
    lv_flex_flow_t flow = lv_obj_get_style_flex_flow(cont, 0);
    f.row = (flow & LV_FLEX_COLUMN) == 0;
    f.wrap = (flow & LV_FLEX_WRAP) != 0;
    f.rev = (flow & LV_FLEX_REVERSE) != 0;
    f.main_place = lv_obj_get_style_flex_main_place(cont, 0);
    f.cross_place = lv_obj_get_style_flex_cross_place(cont, 0);
    f.track_place = lv_obj_get_style_flex_track_place(cont, 0);

    bool main_content = (f.row ? lv_obj_get_style_width(cont, 0) : lv_obj_get_style_height(cont, 0)) == LV_SIZE_CONTENT;
    bool cross_content = (f.row ? lv_obj_get_style_height(cont, 0) : lv_obj_get_style_width(cont, 0)) == LV_SIZE_CONTENT;
    /* Track placement is ignored when the cross size follows the content. */
    if(cross_content) f.track_place = LV_FLEX_ALIGN_START;

    int32_t item_gap = f.row ? lv_obj_get_style_pad_column(cont, 0) : lv_obj_get_style_pad_row(cont, 0);
    int32_t track_gap = f.row ? lv_obj_get_style_pad_row(cont, 0) : lv_obj_get_style_pad_column(cont, 0);
    int32_t max_main = f.row ? lv_obj_get_content_width(cont) : lv_obj_get_content_height(cont);
    int32_t max_cross = f.row ? lv_obj_get_content_height(cont) : lv_obj_get_content_width(cont);
    /* Content origin is the top-left corner inside the padding, minus the scroll offset, so items
       scroll with the content. */
    int32_t abs_x = cont->coords.x1 + lv_obj_get_style_pad_left(cont, 0) - lv_obj_get_scroll_x(cont);
    int32_t abs_y = cont->coords.y1 + lv_obj_get_style_pad_top(cont, 0) - lv_obj_get_scroll_y(cont);
    int32_t first_id = f.rev ? (int32_t)cont->child_cnt - 1 : 0;
    /* A content-sized main axis never wraps: items stay in one track unless a child asks for a new
       track. */
    bool may_wrap = !main_content;

    int32_t cross_pos = 0;
    int32_t track_extra_gap = 0;
    track_t t;
    if(f.track_place != LV_FLEX_ALIGN_START) {
        int32_t total = 0;
        uint32_t track_cnt = 0;
        int32_t id = first_id;
        while(child_at(cont, id)) {
            id = find_track_end(cont, &f, id, max_main, item_gap, may_wrap, &t);
            total += t.track_cross_size + track_gap;
            track_cnt++;
        }
        /* total counted one gap per track; n tracks have only n - 1 gaps between them. */
        if(track_cnt) total -= track_gap;
        place_content(f.track_place, max_cross, total, track_cnt, &cross_pos, &track_extra_gap);
    }

    int32_t id = first_id;
    while(child_at(cont, id)) {
        int32_t next = find_track_end(cont, &f, id, max_main, item_gap, may_wrap, &t);
        children_repos(cont, &f, id, next, abs_x + (f.row ? 0 : cross_pos), abs_y + (f.row ? cross_pos : 0),
                       max_main, item_gap, &t);
        /* The next track starts after this track's cross size, the track gap and the extra gap
           from track placement. */
        cross_pos += t.track_cross_size + track_gap + track_extra_gap;
        id = next;
    }
}
