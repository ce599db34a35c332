// Behaviour of the object core: coordinates, styles, layout, events, classes,
// timers, file-system drivers, displays and themes (no pictures here; see
// test_render.cpp for those).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gfx_harness.h"

namespace {

// lib is declared before d, so it is constructed first and destroyed last around each test's 320 x
// 240 L8 display.
struct Core : ::testing::Test {
    gfx::LibScope lib;
    gfx::TestDisplay d;
    lv_obj_t* scr = nullptr;
    void SetUp() override {
        d.create(320, 240, LV_COLOR_FORMAT_L8);
        scr = d.screen();
    }
    // A bare container: no padding, not scrollable, fixed size.
    lv_obj_t* box(lv_obj_t* parent, int32_t w, int32_t h) {
        lv_obj_t* o = lv_obj_create(parent);
        lv_obj_set_size(o, w, h);
        return o;
    }
};

// Pins the exact bit patterns of special coordinates. lv_pct_to_px truncates, so 50 % of 301 is
// 150, and plain pixels such as 77 pass through; in the last check the part occupies 0x020000 and
// the state 0x0020.
TEST(Coords, EncodingMatchesLvgl) {
    EXPECT_EQ(lv_pct(50), 0x20000032);
    EXPECT_EQ(lv_pct(100), 0x20000064);
    EXPECT_EQ(lv_pct(-10), 0x30000009);
    EXPECT_EQ(LV_SIZE_CONTENT, 0x3FFFFFFF);
    EXPECT_EQ(LV_COORD_GET_PCT(lv_pct(-10)), -10);
    EXPECT_EQ(lv_pct_to_px(lv_pct(50), 301), 150);
    EXPECT_EQ(lv_pct_to_px(77, 301), 77);
    EXPECT_FALSE(LV_COORD_IS_PCT(LV_SIZE_CONTENT));
    EXPECT_EQ(static_cast<uint32_t>(LV_PART_INDICATOR | LV_STATE_PRESSED), 0x020020u);
}

// Style a applies in every state, b needs PRESSED, c needs PRESSED and CHECKED together; among
// styles whose states all match, the most specific selector decides.
TEST_F(Core, StyleCascadePicksTheHeaviestMatchingState) {
    lv_obj_t* o = lv_obj_create(scr);
    lv_style_t a, b, c;
    lv_style_init(&a);
    lv_style_init(&b);
    lv_style_init(&c);
    lv_style_set_bg_color(&a, lv_color_hex(0xFF0000));
    lv_style_set_bg_color(&b, lv_color_hex(0x0000FF));
    lv_style_set_bg_color(&c, lv_color_hex(0x00FF00));
    lv_obj_add_style(o, &a, LV_STATE_DEFAULT);
    lv_obj_add_style(o, &b, LV_STATE_PRESSED);
    auto bg = [&] { return lv_color_to_int(lv_obj_get_style_bg_color(o, LV_PART_MAIN)); };
    EXPECT_EQ(bg(), 0xFF0000u);
    lv_obj_add_state(o, LV_STATE_PRESSED);
    EXPECT_EQ(bg(), 0x0000FFu);
    // Adding FOCUSED rather than CHECKED shows that an unrelated extra state does not satisfy c's
    // selector.
    lv_obj_add_style(o, &c, LV_STATE_PRESSED | LV_STATE_CHECKED);
    lv_obj_add_state(o, LV_STATE_FOCUSED);
    EXPECT_EQ(bg(), 0x0000FFu) << "a style needing CHECKED must not apply";
    lv_obj_add_state(o, LV_STATE_CHECKED);
    EXPECT_EQ(bg(), 0x00FF00u);
    // a local setter on the same selector wins over shared styles
    lv_obj_set_style_bg_color(o, lv_color_hex(0x123456), LV_STATE_PRESSED | LV_STATE_CHECKED);
    EXPECT_EQ(bg(), 0x123456u);
    // A null style removes every style on that selector, the local one included, so b decides
    // again while PRESSED is still set.
    lv_obj_remove_style(o, nullptr, LV_STATE_PRESSED | LV_STATE_CHECKED);
    EXPECT_EQ(bg(), 0x0000FFu) << "removing by selector drops the local style too";
    lv_obj_delete(o);
    // Reset only after deletion, since the object references these styles until then.
    lv_style_reset(&a);
    lv_style_reset(&b);
    lv_style_reset(&c);
}

// Text colour and font inherit from the parent; background colour and opacity do not, so the label
// reports the library defaults for them.
TEST_F(Core, InheritedPropertiesComeFromAncestorsOthersFromDefaults) {
    lv_obj_t* parent = lv_obj_create(scr);
    lv_obj_set_style_text_color(parent, lv_color_hex(0xAAAAAA), 0);
    lv_obj_set_style_bg_color(parent, lv_color_hex(0x112233), 0);
    lv_obj_set_style_bg_opa(parent, LV_OPA_COVER, 0);
    lv_obj_set_style_text_font(parent, &lv_font_dorv_regular_9, 0);
    lv_obj_t* label = lv_label_create(parent);
    EXPECT_EQ(lv_color_to_int(lv_obj_get_style_text_color(label, LV_PART_MAIN)), 0xAAAAAAu);
    EXPECT_EQ(lv_obj_get_style_text_font(label, LV_PART_MAIN), &lv_font_dorv_regular_9);
    // a non-main part falls back to the main part, then the parent
    EXPECT_EQ(lv_color_to_int(lv_obj_get_style_text_color(label, LV_PART_INDICATOR)), 0xAAAAAAu);
    EXPECT_EQ(lv_color_to_int(lv_obj_get_style_bg_color(label, LV_PART_MAIN)), 0xFFFFFFu);
    EXPECT_EQ(lv_obj_get_style_bg_opa(label, LV_PART_MAIN), LV_OPA_TRANSP);
    EXPECT_EQ(lv_obj_get_style_max_width(label, LV_PART_MAIN), LV_COORD_MAX);
    EXPECT_EQ(lv_obj_get_style_width(label, LV_PART_MAIN), LV_SIZE_CONTENT) << "class default";
    EXPECT_EQ(lv_obj_get_style_width(parent, LV_PART_MAIN), LV_DPI_DEF);
    // changing the parent's font re-measures the child
    lv_obj_update_layout(label);
    int32_t h9 = lv_obj_get_height(label);
    lv_obj_set_style_text_font(parent, &lv_font_dorv_regular_5, 0);
    lv_obj_update_layout(label);
    EXPECT_EQ(h9, 13);
    EXPECT_EQ(lv_obj_get_height(label), 9);
}

struct FlexCase {
    lv_flex_align_t place;
    int32_t x[3];
};

// Three 50 px items with 10 px gaps in 300 px leave 130 px free: CENTER offsets by 65, END by 130,
// SPACE_BETWEEN spreads 150 px over two gaps of 75. SPACE_EVENLY adds 130 / 4 = 32 before each
// item on top of the gap, giving 32, 124, 216; SPACE_AROUND puts half of 130 / 3, 21, at each end.
TEST_F(Core, FlexRowMainPlaces) {
    const FlexCase cases[] = {
        {LV_FLEX_ALIGN_START, {0, 60, 120}},          {LV_FLEX_ALIGN_CENTER, {65, 125, 185}},
        {LV_FLEX_ALIGN_END, {130, 190, 250}},         {LV_FLEX_ALIGN_SPACE_BETWEEN, {0, 125, 250}},
        {LV_FLEX_ALIGN_SPACE_EVENLY, {32, 124, 216}}, {LV_FLEX_ALIGN_SPACE_AROUND, {21, 124, 227}},
    };
    for (const FlexCase& c : cases) {
        lv_obj_t* cont = box(scr, 300, 50);
        lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(cont, c.place, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        lv_obj_set_style_pad_column(cont, 10, 0);
        lv_obj_t* items[3];
        for (auto& it : items) it = box(cont, 50, 20);
        lv_obj_update_layout(cont);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(lv_obj_get_x(items[i]), c.x[i]) << "place " << c.place << " item " << i;
        // Deleting each container keeps later cases from laying out beside old items.
        lv_obj_delete(cont);
    }
}

// After a's 50 px and two 10 px gaps, 230 px are shared 1 : 2; b gets the truncated 76 and c, the
// last grower, the remaining 154, so c starts at 60 + 76 + 10 = 146.
TEST_F(Core, FlexGrowSharesTheFreeSpaceLastTakesTheRest) {
    lv_obj_t* cont = box(scr, 300, 50);
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(cont, 10, 0);
    lv_obj_t* a = box(cont, 50, 20);
    lv_obj_t* b = box(cont, 10, 20);
    lv_obj_t* c = box(cont, 10, 20);
    lv_obj_set_flex_grow(b, 1);
    lv_obj_set_flex_grow(c, 2);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_width(b), 76);
    EXPECT_EQ(lv_obj_get_width(c), 154);
    EXPECT_EQ(lv_obj_get_x(a), 0);
    EXPECT_EQ(lv_obj_get_x(b), 60);
    EXPECT_EQ(lv_obj_get_x(c), 146);
    // a maximum clamps one item and the other takes what is left
    lv_obj_set_style_max_width(c, 100, 0);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_width(c), 100);
    EXPECT_EQ(lv_obj_get_width(b), 130);
    // dropping grow gives the item its own width back
    lv_obj_set_flex_grow(b, 0);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_width(b), 10);
}

// The track is as wide as the widest item, 30 px, so cross END puts the 20 px a at x 10; in
// reverse order a sits below b at 10 + 5.
TEST_F(Core, FlexColumnReverseWrapAndCrossPlaces) {
    lv_obj_t* cont = box(scr, 100, 100);
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_obj_set_flex_align(cont, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_START);
    lv_obj_set_style_pad_row(cont, 5, 0);
    lv_obj_t* a = box(cont, 20, 10);
    lv_obj_t* b = box(cont, 30, 10);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_y(b), 0) << "reverse: last child first";
    EXPECT_EQ(lv_obj_get_y(a), 15);
    EXPECT_EQ(lv_obj_get_x(a), 10) << "cross END inside the track (as wide as the widest item)";
    EXPECT_EQ(lv_obj_get_x(b), 0);
    // Track place END moves the 30 px track to 100 - 30 = 70, and cross CENTER puts a at 70 + 5.
    lv_obj_set_flex_align(cont, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_END);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_x(a), 75) << "the track goes to the END, the item to its centre";
    EXPECT_EQ(lv_obj_get_x(b), 70);

    // row wrap: three 40 px items in 100 px make two tracks
    lv_obj_t* w = box(scr, 100, 100);
    // i0 and i1 take 40 + 10 + 40 = 90 px; i2 would need 140, so it opens a second track 20 + 4 px
    // down.
    lv_obj_set_flex_flow(w, LV_FLEX_FLOW_ROW_WRAP);
    lv_obj_set_style_pad_row(w, 4, 0);
    lv_obj_set_style_pad_column(w, 10, 0);
    lv_obj_t* i0 = box(w, 40, 10);
    lv_obj_t* i1 = box(w, 40, 20);
    lv_obj_t* i2 = box(w, 40, 10);
    lv_obj_update_layout(w);
    EXPECT_EQ(lv_obj_get_x(i1), 50);
    EXPECT_EQ(lv_obj_get_y(i1), 0);
    EXPECT_EQ(lv_obj_get_x(i2), 0);
    EXPECT_EQ(lv_obj_get_y(i2), 24) << "second track starts below the tallest item plus the row gap";
    // a hidden item takes no room
    lv_obj_add_flag(i1, LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(w);
    EXPECT_EQ(lv_obj_get_x(i2), 50);
    EXPECT_EQ(lv_obj_get_y(i2), 0);
    EXPECT_EQ(lv_obj_get_x(i0), 0);
}

// Content size reaches the children's far edges plus padding: b at (10, 5), 15 x 30, ends at 25 x
// 35, giving 31 x 41; with b hidden only a counts, 26 x 16.
TEST_F(Core, ContentSizeFollowsChildrenAndPadding) {
    lv_obj_t* cont = lv_obj_create(scr);
    lv_obj_set_size(cont, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_all(cont, 3, 0);
    lv_obj_t* a = box(cont, 20, 10);
    lv_obj_t* b = box(cont, 15, 30);
    lv_obj_set_pos(b, 10, 5);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_width(cont), 3 + 25 + 3);
    EXPECT_EQ(lv_obj_get_height(cont), 3 + 35 + 3);
    lv_obj_add_flag(b, LV_OBJ_FLAG_HIDDEN);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_width(cont), 26);
    EXPECT_EQ(lv_obj_get_height(cont), 16);
    // a percentage child of a content-sized parent collapses to its padding
    lv_obj_set_size(a, lv_pct(100), 10);
    // 100 % of a content-sized parent resolves to no content, leaving only a's 2 + 2 px horizontal
    // padding.
    lv_obj_set_style_pad_hor(a, 2, 0);
    lv_obj_update_layout(cont);
    EXPECT_EQ(lv_obj_get_width(a), 4);
    // an empty content-sized object is just its padding; a label is its text
    lv_obj_t* empty = lv_obj_create(scr);
    lv_obj_set_size(empty, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_all(empty, 5, 0);
    lv_obj_t* label = lv_label_create(scr);
    lv_label_set_text(label, "AB\nC");
    lv_obj_update_layout(scr);
    // The empty object is 5 + 5 wide; the label is two line heights tall and as wide as its widest
    // line, A kerned against B plus B.
    EXPECT_EQ(lv_obj_get_width(empty), 10);
    EXPECT_EQ(lv_obj_get_height(label), 2 * lv_font_get_line_height(&lv_font_dorv_regular_5));
    EXPECT_EQ(lv_obj_get_width(label), lv_font_get_glyph_width(&lv_font_dorv_regular_5, 'A', 'B') +
                                           lv_font_get_glyph_width(&lv_font_dorv_regular_5, 'B', 0));
}

// The content box is 100 x 50, so a 20 px child centres at (100 - 20) / 2 = 40 and (50 - 20) / 2 =
// 15; each case adds the (1, -1) offset, and coords.x1 also adds the parent's x 7 and padding 5.
TEST_F(Core, AlignmentsPlaceInsideTheParentContent) {
    struct {
        lv_align_t align;
        int32_t x, y;
    } cases[] = {
        {LV_ALIGN_DEFAULT, 0, 0},        {LV_ALIGN_TOP_LEFT, 0, 0},    {LV_ALIGN_TOP_MID, 40, 0},
        {LV_ALIGN_TOP_RIGHT, 80, 0},     {LV_ALIGN_BOTTOM_LEFT, 0, 30}, {LV_ALIGN_BOTTOM_MID, 40, 30},
        {LV_ALIGN_BOTTOM_RIGHT, 80, 30}, {LV_ALIGN_LEFT_MID, 0, 15},    {LV_ALIGN_RIGHT_MID, 80, 15},
        {LV_ALIGN_CENTER, 40, 15},
    };
    lv_obj_t* parent = box(scr, 110, 60);
    lv_obj_set_pos(parent, 7, 9);
    lv_obj_set_style_pad_all(parent, 5, 0);
    lv_obj_t* child = box(parent, 20, 20);
    for (const auto& c : cases) {
        lv_obj_align(child, c.align, 1, -1);
        lv_obj_update_layout(child);
        EXPECT_EQ(lv_obj_get_x(child), c.x + 1) << "align " << c.align;
        EXPECT_EQ(lv_obj_get_y(child), c.y - 1) << "align " << c.align;
        EXPECT_EQ(child->coords.x1, 7 + 5 + c.x + 1);
    }
    // x and y in percent of the parent's content; translate in percent of own size
    lv_obj_align(child, LV_ALIGN_TOP_LEFT, lv_pct(50), 0);
    // 50 % of the 100 px content gives x 50, while the translate's 50 % is of the child's own 20
    // px height, 10.
    lv_obj_set_style_translate_y(child, lv_pct(50), 0);
    lv_obj_update_layout(child);
    EXPECT_EQ(lv_obj_get_x(child), 50);
    EXPECT_EQ(lv_obj_get_y(child), 10);
}

// A 100 px child in 40 px allows 60 px of scroll; negative dy scrolls toward the bottom, so -200
// clamps to 60, +25 returns to 35 and +500 clamps at 0.
TEST_F(Core, ScrollByBoundedStaysInsideTheContent) {
    lv_obj_t* cont = box(scr, 50, 40);
    lv_obj_t* tall = box(cont, 20, 100);
    lv_obj_update_layout(cont);
    lv_obj_scroll_by_bounded(cont, 0, -200, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(cont), 60);
    EXPECT_EQ(tall->coords.y1, cont->coords.y1 - 60);
    lv_obj_scroll_by_bounded(cont, 0, 25, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(cont), 35);
    lv_obj_scroll_by_bounded(cont, 0, 500, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(cont), 0);
    lv_obj_scroll_by_bounded(cont, -10, 0, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_x(cont), 0) << "nothing to scroll sideways";
    EXPECT_EQ(lv_obj_get_scrollbar_mode(cont), LV_SCROLLBAR_MODE_AUTO);
}

// ---- events, classes, deletion

std::vector<std::string> g_log;

// obj leads so the object pointer casts to Tagged*; derived_class's instance_size makes room for
// tag.
struct Tagged {
    lv_obj_t obj;
    int tag;
};

void base_ctor(const lv_obj_class_t*, lv_obj_t*) { g_log.push_back("base ctor"); }
void base_dtor(const lv_obj_class_t*, lv_obj_t*) { g_log.push_back("base dtor"); }
// final_class is the class being instantiated, so the log names derived.
void derived_ctor(const lv_obj_class_t* final_class, lv_obj_t* obj) {
    g_log.push_back(std::string("derived ctor for ") + final_class->name);
    reinterpret_cast<Tagged*>(obj)->tag = 42;
}
void derived_dtor(const lv_obj_class_t*, lv_obj_t*) { g_log.push_back("derived dtor"); }
void derived_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t base_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = base_ctor,
    .destructor_cb = base_dtor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "base",
    .width_def = lv_pct(100),
    .height_def = 0,
    .editable = 0,
    .group_def = 0,
    .instance_size = 0,
    .theme_inheritable = 0,
};
const lv_obj_class_t derived_class = {
    .base_class = &base_class,
    .constructor_cb = derived_ctor,
    .destructor_cb = derived_dtor,
    .event_cb = derived_event,
    .user_data = nullptr,
    .name = "derived",
    .width_def = LV_SIZE_CONTENT,
    .height_def = 0,
    .editable = 0,
    .group_def = 0,
    .instance_size = sizeof(Tagged),
    .theme_inheritable = 0,
};

void derived_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // The base handler runs first, and a non-OK result keeps this handler off the object.
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) == LV_EVENT_VALUE_CHANGED) g_log.push_back("class handler");
}

// Every user_data passed to record is a string literal, valid for the whole run.
void record(lv_event_t* e) {
    g_log.push_back(static_cast<const char*>(lv_event_get_user_data(e)));
}

TEST_F(Core, ClassesConstructBaseFirstAndDestructDerivedFirst) {
    g_log.clear();
    // create_obj links the object into its parent without running constructors; init_obj then runs
    // them, base first.
    lv_obj_t* o = lv_obj_class_create_obj(&derived_class, scr);
    EXPECT_EQ(lv_obj_get_parent(o), scr);
    EXPECT_EQ(lv_obj_get_child(scr, -1), o) << "linked before construction";
    EXPECT_TRUE(g_log.empty());
    lv_obj_class_init_obj(o);
    EXPECT_EQ(g_log, (std::vector<std::string>{"base ctor", "derived ctor for derived"}));
    EXPECT_EQ(reinterpret_cast<Tagged*>(o)->tag, 42);
    EXPECT_TRUE(lv_obj_has_class(o, &base_class));
    // check_type matches only the exact class, while has_class also accepts ancestors.
    EXPECT_TRUE(lv_obj_check_type(o, &derived_class));
    EXPECT_FALSE(lv_obj_check_type(o, &base_class));
    EXPECT_EQ(lv_obj_get_style_width(o, 0), LV_SIZE_CONTENT);
    // derived and base both leave height_def at 0, so the default comes from lv_obj_class.
    EXPECT_EQ(lv_obj_get_style_height(o, 0), LV_DPI_DEF) << "0 asks the base classes";
    g_log.clear();
    lv_obj_add_event_cb(o, record, LV_EVENT_VALUE_CHANGED, (void*)"callback");
    // Or-ing LV_EVENT_PREPROCESS runs this callback before the class handler; the CLICKED callback
    // stays silent.
    lv_obj_add_event_cb(o, record, static_cast<lv_event_code_t>(LV_EVENT_VALUE_CHANGED | LV_EVENT_PREPROCESS),
                        (void*)"preprocess");
    lv_obj_add_event_cb(o, record, LV_EVENT_CLICKED, (void*)"other code");
    lv_obj_send_event(o, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(g_log, (std::vector<std::string>{"preprocess", "class handler", "callback"}));
    g_log.clear();
    lv_obj_delete(o);
    EXPECT_EQ(g_log, (std::vector<std::string>{"derived dtor", "base dtor"}));
}

struct DeleteWatch {
    std::vector<std::pair<std::string, lv_obj_t*>> events;
};

// Logs only three codes, paired with the event parameter when there is one (the new child for
// CHILD_CREATED), else with the target; the GNU ?: operator takes the first non-null.
void on_any(lv_event_t* e) {
    auto* w = static_cast<DeleteWatch*>(lv_event_get_user_data(e));
    lv_event_code_t c = lv_event_get_code(e);
    const char* name = c == LV_EVENT_DELETE          ? "delete"
                       : c == LV_EVENT_CHILD_CREATED ? "child created"
                       : c == LV_EVENT_CHILD_DELETED ? "child deleted"
                                                     : nullptr;
    if (name) w->events.emplace_back(name, static_cast<lv_obj_t*>(lv_event_get_param(e)) ?: lv_event_get_target_obj(e));
}

TEST_F(Core, DeletionNotifiesDepthFirstAndTellsTheParent) {
    DeleteWatch w;
    lv_obj_t* root = lv_obj_create(scr);
    lv_obj_add_event_cb(scr, on_any, LV_EVENT_ALL, &w);
    lv_obj_add_event_cb(root, on_any, LV_EVENT_ALL, &w);
    lv_obj_t* a = lv_obj_create(root);
    lv_obj_t* a1 = lv_obj_create(a);
    lv_obj_t* b = lv_label_create(root);
    lv_obj_add_event_cb(a, on_any, LV_EVENT_ALL, &w);
    lv_obj_add_event_cb(a1, on_any, LV_EVENT_ALL, &w);
    lv_obj_add_event_cb(b, on_any, LV_EVENT_ALL, &w);
    // Only root's listener saw CHILD_CREATED, for a and b: scr's listener came after root existed,
    // and a had none when a1 was made.
    ASSERT_EQ(w.events.size(), 2u) << "a1 was created before anyone listened on a";
    EXPECT_EQ(w.events[0], std::make_pair(std::string("child created"), a));
    EXPECT_EQ(w.events[1], std::make_pair(std::string("child created"), b));
    EXPECT_EQ(lv_obj_get_child_count(root), 2u);
    EXPECT_EQ(lv_obj_get_index(b), 1);
    w.events.clear();
    // DELETE goes to root and then its subtree depth first; only the surviving parent, the screen,
    // gets CHILD_DELETED, logged against the screen since it has no parameter.
    lv_obj_delete(root);
    std::vector<std::pair<std::string, lv_obj_t*>> want = {
        {"delete", root}, {"delete", a}, {"delete", a1}, {"delete", b}, {"child deleted", scr}};
    EXPECT_EQ(w.events, want);
    EXPECT_EQ(lv_obj_get_child_count(scr), 0u);
    EXPECT_FALSE(lv_obj_is_valid(a1));
    // The screen outlives w, so its callback must be removed before w goes out of scope.
    EXPECT_EQ(lv_obj_remove_event_cb(scr, on_any), 1u) << "w dies before the screen";
}

void delete_self(lv_event_t* e) { lv_obj_delete(lv_event_get_target_obj(e)); }

TEST_F(Core, DeletingAnObjectInsideItsOwnEventStopsDispatch) {
    g_log.clear();
    lv_obj_t* o = lv_obj_create(scr);
    lv_obj_add_flag(o, LV_OBJ_FLAG_EVENT_BUBBLE);
    lv_obj_add_event_cb(o, delete_self, LV_EVENT_CLICKED, nullptr);
    lv_obj_add_event_cb(o, record, LV_EVENT_CLICKED, (void*)"after delete");
    lv_obj_add_event_cb(scr, record, LV_EVENT_CLICKED, (void*)"bubbled");
    // delete_self deletes o first, so send_event returns INVALID and neither the later callback
    // nor the bubbled one runs.
    EXPECT_EQ(lv_obj_send_event(o, LV_EVENT_CLICKED, nullptr), LV_RESULT_INVALID);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(lv_obj_get_child_count(scr), 0u);
    // bubbling reaches the parent when nobody dies
    lv_obj_t* p = lv_obj_create(scr);
    lv_obj_add_flag(p, LV_OBJ_FLAG_EVENT_BUBBLE);
    // p has no callbacks, so the only log entry comes from the screen's handler through bubbling.
    EXPECT_EQ(lv_obj_send_event(p, LV_EVENT_CLICKED, nullptr), LV_RESULT_OK);
    EXPECT_EQ(g_log, std::vector<std::string>{"bubbled"});
}

void size_changed(lv_event_t* e) {
    auto* old = static_cast<std::vector<lv_area_t>*>(lv_event_get_user_data(e));
    old->push_back(*lv_event_get_old_size(e));
}

TEST_F(Core, SizeChangedCarriesTheOldArea) {
    std::vector<lv_area_t> old;
    lv_obj_t* o = box(scr, 10, 10);
    lv_obj_update_layout(o);
    lv_obj_add_event_cb(o, size_changed, LV_EVENT_SIZE_CHANGED, &old);
    // Exactly one SIZE_CHANGED follows, carrying the old 10 px width.
    lv_obj_set_width(o, 30);
    lv_obj_update_layout(o);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(lv_area_get_width(&old[0]), 10);
    EXPECT_EQ(lv_obj_get_width(o), 30);
    // Deletes the screen's children but keeps the screen.
    lv_obj_clean(scr);
    EXPECT_EQ(lv_obj_get_child_count(scr), 0u);
}

TEST_F(Core, FlagsAndStates) {
    lv_obj_t* o = lv_obj_create(scr);
    // Fresh objects scroll, take clicks and chain scrolling; screens do not chain and labels do
    // not take clicks.
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLLABLE));
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_CLICKABLE));
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLL_CHAIN));
    EXPECT_FALSE(lv_obj_has_flag(scr, LV_OBJ_FLAG_SCROLL_CHAIN)) << "screens get no chain flags";
    lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
    EXPECT_FALSE(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLLABLE));
    lv_obj_add_flag(o, static_cast<lv_obj_flag_t>(LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_USER_1));
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN));
    EXPECT_TRUE(lv_obj_has_flag_any(o, static_cast<lv_obj_flag_t>(LV_OBJ_FLAG_USER_1 | LV_OBJ_FLAG_USER_2)));
    EXPECT_FALSE(lv_obj_is_visible(o));
    lv_obj_add_state(o, static_cast<lv_state_t>(LV_STATE_FOCUSED | LV_STATE_EDITED));
    // Removing one state bit leaves the other, so only EDITED remains.
    lv_obj_remove_state(o, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_state(o), LV_STATE_EDITED);
    int data = 5;
    lv_obj_set_user_data(o, &data);
    EXPECT_EQ(lv_obj_get_user_data(o), &data);
    EXPECT_FALSE(lv_obj_has_flag(lv_label_create(scr), LV_OBJ_FLAG_CLICKABLE));
}

// ---- timers

int g_fired = 0;
void count_cb(lv_timer_t*) { ++g_fired; }

TEST_F(Core, TimerRepeatCountPauseReadyAndAutoDelete) {
    // Without the display's refresh timer, lv_timer_handler's return is the wait until the test's
    // own next timer.
    lv_display_delete_refr_timer(d.disp);
    g_fired = 0;
    gfx::set_time(1000);
    lv_timer_t* t = lv_timer_create(count_cb, 10, nullptr);
    // Two runs, at 1010 and 1020 ms; after the second the timer is gone and the handler reports
    // none ready.
    lv_timer_set_repeat_count(t, 2);
    EXPECT_EQ(lv_timer_handler(), 10u);
    gfx::advance(9);
    lv_timer_handler();
    EXPECT_EQ(g_fired, 0);
    gfx::advance(1);
    EXPECT_EQ(lv_timer_handler(), 10u);
    EXPECT_EQ(g_fired, 1);
    gfx::advance(10);
    EXPECT_EQ(lv_timer_handler(), LV_NO_TIMER_READY) << "deleted after its second run";
    EXPECT_EQ(g_fired, 2);
    EXPECT_EQ(lv_timer_get_next(nullptr), nullptr);

    lv_timer_t* kept = lv_timer_create(count_cb, 10, nullptr);
    lv_timer_set_repeat_count(kept, 1);
    // With auto delete off, the last repeat pauses the timer instead of freeing it.
    lv_timer_set_auto_delete(kept, false);
    gfx::advance(10);
    lv_timer_handler();
    EXPECT_EQ(g_fired, 3);
    EXPECT_TRUE(lv_timer_get_paused(kept)) << "paused, not deleted";
    // -1 repeats forever; resume alone would still wait a period, ready makes it due at once.
    lv_timer_set_repeat_count(kept, -1);
    lv_timer_resume(kept);
    lv_timer_ready(kept);
    lv_timer_handler();
    EXPECT_EQ(g_fired, 4) << "ready makes it run in the next pass";
    lv_timer_pause(kept);
    gfx::advance(100);
    lv_timer_handler();
    EXPECT_EQ(g_fired, 4);
    // kept is never auto-deleted, so the test frees it.
    lv_timer_delete(kept);
}

// Creates a zero-period one-shot, then deletes the timer that is running.
void make_and_delete(lv_timer_t* t) {
    ++g_fired;
    lv_timer_t* other = lv_timer_create(count_cb, 0, nullptr);
    lv_timer_set_repeat_count(other, 1);
    lv_timer_delete(t);
}

TEST_F(Core, TimersMayCreateAndDeleteTimersFromCallbacks) {
    lv_display_delete_refr_timer(d.disp);
    g_fired = 0;
    lv_timer_create(make_and_delete, 0, nullptr);
    lv_timer_handler();
    // The list must survive an insertion and a self-deletion in one pass, and the one-shot removed
    // itself after running.
    EXPECT_EQ(g_fired, 2) << "the new timer ran in the same pass, the old one once";
    EXPECT_EQ(lv_timer_get_next(nullptr), nullptr);
}

TEST_F(Core, PeriodicHandlerWaitsForWhatTheHandlerAsked) {
    lv_display_delete_refr_timer(d.disp);
    g_fired = 0;
    lv_timer_create(count_cb, 50, nullptr);
    // The first call runs the handler, which learns the timer is 50 ms away; calls before then do
    // nothing.
    lv_timer_periodic_handler();
    gfx::advance(49);
    lv_timer_periodic_handler();
    EXPECT_EQ(g_fired, 0);
    gfx::advance(1);
    lv_timer_periodic_handler();
    EXPECT_EQ(g_fired, 1);
}

// ---- file system

TEST_F(Core, FileSystemDriveLettersAndErrors) {
    // The in-memory driver answers letter C, and paths reach it without the letter, as fs.opened
    // records.
    gfx::MemFs fs;
    fs.install('C');
    fs.files["/ext/a.txt"] = "hello";

    lv_fs_file_t f;
    ASSERT_EQ(lv_fs_open(&f, "C:/ext/a.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
    char buf[16] = {};
    uint32_t br = 0;
    EXPECT_EQ(lv_fs_read(&f, buf, sizeof(buf), &br), LV_FS_RES_OK);
    EXPECT_EQ(std::string(buf, br), "hello");
    EXPECT_EQ(lv_fs_seek(&f, 1, LV_FS_SEEK_SET), LV_FS_RES_OK);
    uint32_t pos = 0;
    EXPECT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
    ASSERT_EQ(lv_fs_open(&f, "/ext/a.txt", LV_FS_MODE_RD), LV_FS_RES_OK) << "no letter: the default drive";
    lv_fs_close(&f);
    EXPECT_EQ(fs.opened, (std::vector<std::string>{"/ext/a.txt", "/ext/a.txt"}));

    // An unregistered letter gives NOT_EX; a missing file on C gives UNKNOWN.
    EXPECT_EQ(lv_fs_open(&f, "D:/x", LV_FS_MODE_RD), LV_FS_RES_NOT_EX);
    EXPECT_EQ(lv_fs_open(&f, "C:/missing", LV_FS_MODE_RD), LV_FS_RES_UNKNOWN);
    EXPECT_EQ(lv_fs_write(&f, "x", 1, nullptr), LV_FS_RES_INV_PARAM) << "a failed open leaves no handle";
    // While ready is false the open fails with HW_ERR; the flag is restored for the rest.
    fs.ready = false;
    EXPECT_EQ(lv_fs_open(&f, "C:/ext/a.txt", LV_FS_MODE_RD), LV_FS_RES_HW_ERR);
    fs.ready = true;
    lv_fs_drv_t bare;
    // A driver with no callbacks registers but answers open with NOT_IMP.
    lv_fs_drv_init(&bare);
    bare.letter = 'B';
    lv_fs_drv_register(&bare);
    EXPECT_EQ(lv_fs_open(&f, "B:/x", LV_FS_MODE_RD), LV_FS_RES_NOT_IMP);
    char letters[8];
    // letters needs room for every registered letter plus the terminator.
    EXPECT_STREQ(lv_fs_get_letters(letters), "BC");

    // Only the last path component yields an extension, so a dot in a directory name gives none.
    EXPECT_STREQ(lv_fs_get_ext("a/b.c/font.bin"), "bin");
    EXPECT_STREQ(lv_fs_get_ext("a.d/file"), "");
    EXPECT_STREQ(lv_fs_get_ext("noext"), "");
    EXPECT_STREQ(lv_fs_get_last("/ext/shared/x.font"), "x.font");
    // lv_fs_up edits its argument in place, so it needs a writable array, not a literal.
    char up[] = "/ext/shared/x.font";
    EXPECT_STREQ(lv_fs_up(up), "/ext/shared");
}

// ---- displays and themes

TEST_F(Core, DisplayHasLayersScreensAndARefreshTimer) {
    EXPECT_EQ(lv_display_get_default(), d.disp);
    EXPECT_NE(lv_layer_top(), nullptr);
    EXPECT_NE(lv_layer_sys(), nullptr);
    EXPECT_NE(lv_layer_bottom(), nullptr);
    EXPECT_EQ(lv_screen_active(), scr);
    EXPECT_EQ(lv_obj_get_display(lv_layer_top()), d.disp);
    EXPECT_FALSE(lv_obj_has_flag(lv_layer_top(), LV_OBJ_FLAG_CLICKABLE));
    EXPECT_EQ(lv_obj_get_scrollbar_mode(lv_layer_sys()), LV_SCROLLBAR_MODE_OFF);
    // The refresh timer's 16 ms period is what later tests advance past.
    EXPECT_EQ(lv_display_get_refr_timer(d.disp)->period, 16u);
    EXPECT_EQ(lv_obj_get_width(scr), 320);

    // A second display does not take the default, objects on its screen report it as theirs, and
    // deleting it leaves d first in the display list.
    gfx::TestDisplay second;
    second.create(72, 16, LV_COLOR_FORMAT_RGB888);
    EXPECT_EQ(lv_display_get_default(), d.disp) << "the first display stays the default";
    lv_obj_t* other = lv_obj_create(lv_display_get_screen_active(second.disp));
    EXPECT_EQ(lv_obj_get_display(other), second.disp);
    lv_display_delete(second.disp);
    EXPECT_EQ(lv_display_get_next(nullptr), d.disp);
}

TEST_F(Core, OneFlushPerRefreshedAreaAlwaysWithTheBufferStart) {
    // Clears the whole-screen invalidation from creation so later refreshes flush only new areas.
    d.refresh_all();
    lv_obj_t* a = box(scr, 10, 10);
    lv_obj_t* b = box(scr, 10, 10);
    lv_obj_set_pos(a, 0, 0);
    lv_obj_set_pos(b, 200, 200);
    lv_obj_update_layout(scr);
    d.refresh();
    lv_obj_invalidate(a);
    lv_obj_invalidate(b);
    // Two small areas 190 px apart flush separately, each from the start of the buffer.
    ASSERT_EQ(d.refresh(), 2u);
    for (const auto& f : d.flushes) EXPECT_EQ(f.px, d.buf.data());
    EXPECT_EQ(d.flushes[0].area.x2, 9);
    EXPECT_EQ(d.flushes[1].area.x1, 200);
    EXPECT_EQ(d.refresh(), 0u) << "nothing invalid, nothing flushed";
    // overlapping areas merge when the union costs no more pixels than both
    lv_obj_set_pos(b, 2, 2);
    lv_obj_update_layout(scr);
    d.refresh();
    lv_obj_invalidate(a);
    lv_obj_invalidate(b);
    // a covers 0–9 and b 2–11: their 12 x 12 union is 144 px, under the 200 px of both, so one
    // flush.
    EXPECT_EQ(d.refresh(), 1u);
    // the refresh timer does the same from lv_timer_handler
    lv_obj_invalidate(a);
    // 20 ms passes the 16 ms period, so the refresh timer is due.
    gfx::advance(20);
    d.flushes.clear();
    lv_timer_handler();
    EXPECT_EQ(d.flushes.size(), 1u);
}

TEST_F(Core, TooSmallBufferIsRefusedNotOverrun) {
    std::vector<uint8_t> small(100);
    // 100 bytes is far below the 320 × 240 = 76 800 an L8 direct buffer needs, so it is refused
    // and nothing flushes.
    lv_display_set_buffers(d.disp, small.data(), nullptr, 100, LV_DISPLAY_RENDER_MODE_DIRECT);
    EXPECT_EQ(lv_display_get_buf_active(d.disp), nullptr);
    EXPECT_EQ(d.refresh_all(), 0u);
}

struct ThemeLog {
    lv_theme_t base{}, child{};
    std::vector<std::pair<char, const lv_obj_class_t*>> calls;
};
// The apply callbacks log through this global; it is cleared at the end because t lives on the
// stack.
ThemeLog* g_theme = nullptr;
void apply_base(lv_theme_t*, lv_obj_t* o) { g_theme->calls.emplace_back('B', lv_obj_get_class(o)); }
void apply_child(lv_theme_t*, lv_obj_t* o) { g_theme->calls.emplace_back('C', lv_obj_get_class(o)); }

TEST_F(Core, ThemesApplyParentFirstAndAnswerFontQueries) {
    EXPECT_EQ(lv_theme_get_font_normal(scr), LV_FONT_DEFAULT) << "no theme yet";
    ThemeLog t;
    g_theme = &t;
    t.base.apply_cb = apply_base;
    t.child.apply_cb = apply_child;
    t.child.font_small = &lv_font_dorv_regular_5;
    t.child.font_normal = &lv_font_dorv_regular_7;
    t.child.font_large = &lv_font_dorv_regular_9;
    lv_theme_set_parent(&t.child, &t.base);
    // Making base the parent of its own child would form a loop, so it is refused and base keeps
    // no parent.
    lv_theme_set_parent(&t.base, &t.child);
    EXPECT_EQ(t.base.parent, nullptr) << "a cycle is refused";
    lv_display_set_theme(d.disp, &t.child);
    ASSERT_EQ(t.calls.size(), 2u) << "empty display: the theme is applied to its first screen";
    t.calls.clear();
    lv_obj_t* label = lv_label_create(scr);
    ASSERT_EQ(t.calls.size(), 2u);
    // Parent theme first, then the child; the fonts come from the child theme.
    EXPECT_EQ(t.calls[0], std::make_pair('B', &lv_label_class));
    EXPECT_EQ(t.calls[1], std::make_pair('C', &lv_label_class));
    EXPECT_EQ(lv_theme_get_font_small(label), &lv_font_dorv_regular_5);
    EXPECT_EQ(lv_theme_get_font_normal(label), &lv_font_dorv_regular_7);
    EXPECT_EQ(lv_theme_get_font_large(label), &lv_font_dorv_regular_9);
    g_theme = nullptr;
}

// ---- labels

TEST_F(Core, LabelTextModesAndDots) {
    lv_obj_t* label = lv_label_create(scr);
    // A new label starts with the text "Text".
    EXPECT_STREQ(lv_label_get_text(label), "Text");
    static char owned[] = "static text";
    // Static text keeps the caller's pointer, so the buffer must outlive the label.
    lv_label_set_text_static(label, owned);
    EXPECT_EQ(lv_label_get_text(label), owned);
    lv_label_set_text_fmt(label, "(%u%%)", 42u);
    EXPECT_STREQ(lv_label_get_text(label), "(42%)");
    // Handing the label its own text back must work although source and destination are the same
    // buffer.
    lv_label_set_text(label, lv_label_get_text(label));
    EXPECT_STREQ(lv_label_get_text(label), "(42%)");

    const char* text = "Dots replace the tail";
    lv_label_set_text(label, text);
    lv_label_set_long_mode(label, LV_LABEL_LONG_DOT);
    // One line tall and 40 px wide, so the text must be cut with dots.
    lv_obj_set_size(label, 40, lv_font_get_line_height(&lv_font_dorv_regular_5));
    lv_obj_update_layout(label);
    auto* l = reinterpret_cast<lv_label_t*>(label);
    // dot_text is the shortened copy: a prefix of the text ending in "..." and no wider than 40
    // px.
    ASSERT_NE(l->dot_text, nullptr);
    std::string shown = l->dot_text;
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");
    EXPECT_EQ(std::string(text).substr(0, shown.size() - 3), shown.substr(0, shown.size() - 3));
    EXPECT_LE(lv_text_get_width(shown.c_str(), static_cast<uint32_t>(shown.size()), &lv_font_dorv_regular_5, 0), 40);
    EXPECT_STREQ(lv_label_get_text(label), text) << "the caller's text is untouched";
    // With content height the text fits on several lines and the dot copy is dropped.
    lv_obj_set_height(label, LV_SIZE_CONTENT);
    lv_obj_update_layout(label);
    EXPECT_EQ(l->dot_text, nullptr) << "content height: everything fits";
    EXPECT_GT(lv_obj_get_height(label), lv_font_get_line_height(&lv_font_dorv_regular_5)) << "DOT wraps";
}

TEST(Text, MalformedUtf8IsWalkedByteByByte) {
    // Each malformed lead byte is consumed alone, so six bytes take six steps and the index never
    // passes the terminator.
    const char bad[] = "a\xC3\x28\xE2\x82\xF0";
    uint32_t i = 0, n = 0;
    while (bad[i]) {
        lv_text_encoded_next(bad, &i);
        ++n;
        ASSERT_LE(i, sizeof(bad) - 1);
    }
    EXPECT_EQ(n, 6u);
    uint32_t j = 0;
    // A valid two-byte sequence advances the index by 2.
    EXPECT_EQ(lv_text_encoded_next("\xD0\x96", &j), 0x416u);
    EXPECT_EQ(j, 2u);
}

// ---- OS layer (host port)

TEST(HostPort, SignalBeforeWaitIsKept) {
    lv_thread_sync_t s;
    ASSERT_EQ(lv_thread_sync_init(&s), LV_RESULT_OK);
    // A signal given before anyone waits is remembered, so the first wait returns at once.
    lv_thread_sync_signal(&s);
    EXPECT_EQ(lv_thread_sync_wait(&s), LV_RESULT_OK);
    lv_thread_t t;
    // Static so the captureless lambda, converted to a plain function pointer, can reach it.
    static lv_thread_sync_t* shared;
    shared = &s;
    ASSERT_EQ(lv_thread_init(&t, "signaller", LV_THREAD_PRIO_MID, [](void*) { lv_thread_sync_signal(shared); }, 0,
                             nullptr),
              LV_RESULT_OK);
    EXPECT_EQ(lv_thread_sync_wait(&s), LV_RESULT_OK);
    lv_thread_delete(&t);
    lv_thread_sync_delete(&s);
}

TEST(HostPort, GlobalLockIsNotRecursive) {
    gfx::LibScope lib;
    lv_lock();
    lv_mutex_t m;
    ASSERT_EQ(lv_mutex_init(&m), LV_RESULT_OK);
    ASSERT_EQ(lv_mutex_lock(&m), LV_RESULT_OK);
    EXPECT_EQ(lv_mutex_lock(&m), LV_RESULT_INVALID) << "a second take on one thread fails, never hangs";
    EXPECT_EQ(lv_mutex_unlock(&m), LV_RESULT_OK);
    lv_mutex_delete(&m);
    lv_unlock();
}

}  // namespace

// ---- widgets built on top of the library, the way the GUI modules are

namespace {

// Like Tagged, obj leads so the object pointer casts to Wrapper*.
struct Wrapper {
    lv_obj_t obj;
    lv_obj_t* inner;
};

void wrapper_ctor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* w = reinterpret_cast<Wrapper*>(obj);
    // The label is the wrapper's child, so deleting the wrapper deletes it too.
    w->inner = lv_label_create(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

// The inner label follows the wrapper: content when the wrapper is content-sized, else 100 %.
void wrapper_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) != LV_EVENT_SIZE_CHANGED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    auto* w = reinterpret_cast<Wrapper*>(obj);
    // Style values, not resolved sizes, tell whether each axis is content-sized, so a 100 %
    // stretch of the wrapper also gives the label 100 %.
    int32_t sw = lv_obj_get_style_width(obj, 0), sh = lv_obj_get_style_height(obj, 0);
    lv_obj_set_size(w->inner, sw == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : lv_pct(100),
                    sh == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : lv_pct(100));
}

// Both defaults are content size, so an unstretched wrapper hugs its label.
const lv_obj_class_t wrapper_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = wrapper_ctor,
    .destructor_cb = nullptr,
    .event_cb = wrapper_event,
    .user_data = nullptr,
    .name = "wrapper",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = 0,
    .group_def = 0,
    .instance_size = sizeof(Wrapper),
    .theme_inheritable = 1,
};

// A column that stretches every new child to its width.
void stretch_new_child(lv_event_t* e) {
    // CHILD_CREATED's parameter is the new child.
    lv_obj_set_width(static_cast<lv_obj_t*>(lv_event_get_param(e)), lv_pct(100));
}

}  // namespace

TEST_F(Core, WrappedLabelInsideAStretchedWidgetSettles) {
    // 148 px less 4 px on each side leaves 140 px of content width.
    lv_obj_t* col = box(scr, 148, 80);
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_hor(col, 4, 0);
    lv_obj_set_style_pad_row(col, 6, 0);
    lv_obj_add_event_cb(col, stretch_new_child, LV_EVENT_CHILD_CREATED, nullptr);
    lv_obj_t* heading = lv_obj_class_create_obj(&wrapper_class, col);
    lv_obj_class_init_obj(heading);
    // Content size set after creation replaces the stretch, so the heading stays narrower than
    // 140.
    lv_obj_set_size(heading, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_label_set_text(reinterpret_cast<Wrapper*>(heading)->inner, "Update failed");
    lv_obj_t* desc = lv_obj_class_create_obj(&wrapper_class, col);
    lv_obj_class_init_obj(desc);
    lv_obj_t* inner = reinterpret_cast<Wrapper*>(desc)->inner;
    lv_label_set_text(inner, "An error occurred during the update. Try again later.");
    lv_obj_update_layout(col);
    EXPECT_EQ(lv_obj_get_width(desc), 140);
    EXPECT_EQ(lv_obj_get_width(inner), 140);
    const int32_t line_h = lv_font_get_line_height(&lv_font_dorv_regular_5);
    EXPECT_GT(lv_obj_get_height(inner), line_h) << "the text wraps inside the column";
    EXPECT_EQ(lv_obj_get_height(desc), lv_obj_get_height(inner)) << "the wrapper hugs its label";
    // desc starts below the heading plus the 6 px row gap.
    EXPECT_EQ(lv_obj_get_y(desc), lv_obj_get_height(heading) + 6);
    EXPECT_LT(lv_obj_get_width(heading), 140) << "content size set after creation wins";
    lv_point_t size;
    // Measures the text wrapped at 140 px on its own to cross-check the label's height.
    lv_text_get_size(&size, lv_label_get_text(inner), &lv_font_dorv_regular_5, 0, 0, 140, LV_TEXT_FLAG_NONE);
    EXPECT_EQ(lv_obj_get_height(inner), size.y);
    EXPECT_LE(size.x, 140);
    // the whole tree goes, wrapper and inner label included, without leaks (ASan)
    lv_obj_delete(col);
}
