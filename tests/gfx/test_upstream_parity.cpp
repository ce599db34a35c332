// Pixel parity with upstream LVGL 9.2: every scene described in
// tests/gfx/upstream/SCENES.md is built from its object tables, rendered on the
// 160 x 80 L8 and 72 x 16 RGB888 displays and compared byte for byte with the
// frames upstream rendered for it (tests/gfx/upstream/<scene>_{back,front}.png).
// On a mismatch the actual and diff images land in the build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gfx_harness.h"

namespace {

// One row of a display's object table: the row's index, its parent, the widget kind, position and
// size, the style lists of the main and indicator parts, and the settings cell, all kept as text
// until build reads them.
struct ObjectRow {
    int index = 0;
    std::string parent, widget;
    // Width and height may hold LV_SIZE_CONTENT, which parse_size turns into the library's size
    // constant.
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::string main, indicator, settings;
};

// A scene as its "### name" heading names it, with one table per display; the name is also the
// test parameter and the stem of its two reference frames.
struct Scene {
    std::string name;
    std::vector<ObjectRow> back, front;
};

// Only spaces are stripped, so tabs stay; "  a b " becomes "a b", and an all-space string becomes
// empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// Splits at `sep` outside double quotes.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : s) {
        // A quote flips the state before the separator test and is kept in the piece, so `text "a,
        // b", value 3` split at ',' gives `text "a, b"` and `value 3`.
        if (c == '"') quoted = !quoted;
        if (c == sep && !quoted) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last piece is pushed even when empty, so n separators always give n + 1 pieces and an
    // empty string gives one empty piece.
    out.push_back(trim(cur));
    return out;
}

int32_t parse_size(const std::string& s) {
    // Anything else goes through std::stol, which throws on a cell that is not a number.
    return s == "LV_SIZE_CONTENT" ? LV_SIZE_CONTENT : static_cast<int32_t>(std::stol(s));
}

// Reads SCENES.md line by line as a small state machine. Nothing counts before the "## Scenes"
// heading. Each "### " heading opens a new scene. A line starting "**Back display" or "**Front
// display" picks which of that scene's tables the following rows fill. A file that cannot be
// opened yields no scenes.
std::vector<Scene> load_scenes() {
    std::ifstream in(std::string(GFX_UPSTREAM_DIR) + "/SCENES.md");
    std::vector<Scene> scenes;
    std::vector<ObjectRow>* table = nullptr;
    bool in_scenes = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "## Scenes") in_scenes = true;
        if (!in_scenes) continue;
        if (line.rfind("### ", 0) == 0) {
            scenes.push_back({trim(line.substr(4)), {}, {}});
            // Rows between a heading and its first display label are dropped instead of landing in
            // the previous scene's table.
            table = nullptr;
        } else if (line.rfind("**Back display", 0) == 0 && !scenes.empty()) {
            table = &scenes.back().back;
        } else if (line.rfind("**Front display", 0) == 0 && !scenes.empty()) {
            table = &scenes.back().front;
        } else if (table && line.size() > 2 && line[0] == '|' && std::isdigit(static_cast<unsigned char>(line[2]))) {
            // Cuts off the first and the last '|', so only the inner cells are split.
            std::vector<std::string> f = split(line.substr(1, line.rfind('|') - 1), '|');
            // Rows with any other cell count are skipped without a failure; EveryFrameHasItsScene
            // notices only if a whole table ends up empty.
            if (f.size() != 10) continue;
            ObjectRow r;
            r.index = std::stoi(f[0]);
            r.parent = f[1];
            r.widget = f[2];
            r.x = parse_size(f[3]);
            r.y = parse_size(f[4]);
            r.w = parse_size(f[5]);
            r.h = parse_size(f[6]);
            r.main = f[7];
            r.indicator = f[8];
            r.settings = f[9];
            table->push_back(r);
        }
    }
    return scenes;
}

// Base 16, so "FF8000" gives 0xFF8000; std::stoul also accepts a leading "0x".
uint32_t hex(const std::string& v) { return static_cast<uint32_t>(std::stoul(v, nullptr, 16)); }

// "key value, key value" -> local styles of one part. Unknown keys fail the test.
void apply_styles(lv_obj_t* o, const std::string& list, lv_style_selector_t sel) {
    // An empty cell leaves the part with no local styles.
    if (list.empty()) return;
    for (const std::string& item : split(list, ',')) {
        // The key runs up to the first space and the value is the trimmed rest: "bg_color 202020"
        // gives key "bg_color" and value "202020".
        std::string key = item.substr(0, item.find(' '));
        std::string val = trim(item.substr(key.size()));
        if (key == "bg_color") {
            lv_obj_set_style_bg_color(o, lv_color_hex(hex(val)), sel);
        } else if (key == "bg_opa") {
            lv_obj_set_style_bg_opa(o, static_cast<lv_opa_t>(std::stoi(val)), sel);
        } else if (key == "radius") {
            lv_obj_set_style_radius(o, val == "LV_RADIUS_CIRCLE" ? LV_RADIUS_CIRCLE : std::stoi(val), sel);
        } else if (key == "bg_grad_color") {
            lv_obj_set_style_bg_grad_color(o, lv_color_hex(hex(val)), sel);
        } else if (key == "bg_grad_dir") {
            // ASSERT and FAIL in this helper return only from apply_styles, not from the test; the
            // test checks HasFatalFailure after building.
            ASSERT_TRUE(val == "LV_GRAD_DIR_HOR" || val == "LV_GRAD_DIR_VER") << val;
            lv_obj_set_style_bg_grad_dir(o, val == "LV_GRAD_DIR_HOR" ? LV_GRAD_DIR_HOR : LV_GRAD_DIR_VER, sel);
        } else if (key == "border_color") {
            lv_obj_set_style_border_color(o, lv_color_hex(hex(val)), sel);
        } else if (key == "border_width") {
            lv_obj_set_style_border_width(o, std::stoi(val), sel);
        } else if (key == "border_opa") {
            lv_obj_set_style_border_opa(o, static_cast<lv_opa_t>(std::stoi(val)), sel);
        } else if (key == "text_color") {
            lv_obj_set_style_text_color(o, lv_color_hex(hex(val)), sel);
        } else if (key == "text_font") {
            const lv_font_t* font = val == "dorv_regular_5"   ? &lv_font_dorv_regular_5
                                    : val == "dorv_regular_7" ? &lv_font_dorv_regular_7
                                    : val == "dorv_regular_9" ? &lv_font_dorv_regular_9
                                                              : nullptr;
            ASSERT_NE(font, nullptr) << val;
            lv_obj_set_style_text_font(o, font, sel);
        } else if (key == "text_align") {
            static const std::map<std::string, lv_text_align_t> aligns = {{"LV_TEXT_ALIGN_LEFT", LV_TEXT_ALIGN_LEFT},
                                                                          {"LV_TEXT_ALIGN_CENTER", LV_TEXT_ALIGN_CENTER},
                                                                          {"LV_TEXT_ALIGN_RIGHT", LV_TEXT_ALIGN_RIGHT}};
            // Checking with count first turns an unknown name into a readable failure instead of
            // the exception at() would throw.
            ASSERT_TRUE(aligns.count(val)) << val;
            lv_obj_set_style_text_align(o, aligns.at(val), sel);
        } else {
            // Because the failure is fatal, the remaining items of the list are not applied.
            FAIL() << "unknown style property " << key;
        }
    }
}

// Settings parsed from one row's settings cell. Without a range item a bar keeps 0..100, and a
// label without a long mode item wraps.
struct WidgetSettings {
    bool has_range = false;
    int32_t min = 0, max = 100, value = 0;
    bool has_value = false;
    lv_label_long_mode_t long_mode = LV_LABEL_LONG_WRAP;
    std::string text;
    // -1 means the row asks for no height check; any value from 0 up is compared with the object's
    // height after rendering.
    int32_t content_height = -1;
};

// Items are split at commas outside quotes, so label text may contain commas. Each item is matched
// by its prefix, and unknown items are ignored.
WidgetSettings parse_settings(const std::string& s) {
    WidgetSettings ws;
    for (const std::string& item : split(s, ',')) {
        if (item.rfind("range min ", 0) == 0) {
            ws.has_range = true;
            // If the max is missing, sscanf leaves the default 100 in place.
            std::sscanf(item.c_str(), "range min %d max %d", &ws.min, &ws.max);
        } else if (item.rfind("value ", 0) == 0) {
            ws.has_value = true;
            ws.value = std::stoi(item.substr(6));
        } else if (item.rfind("long mode ", 0) == 0) {
            static const std::map<std::string, lv_label_long_mode_t> modes = {{"LV_LABEL_LONG_WRAP", LV_LABEL_LONG_WRAP},
                                                                             {"LV_LABEL_LONG_DOT", LV_LABEL_LONG_DOT},
                                                                             {"LV_LABEL_LONG_CLIP", LV_LABEL_LONG_CLIP}};
            // An unknown mode makes at() throw std::out_of_range, which gtest reports as a failure
            // of the test.
            ws.long_mode = modes.at(item.substr(10));
        } else if (item.rfind("text \"", 0) == 0) {
            // Drops the `text "` prefix and the last character, the closing quote: `text "Hi,
            // you"` gives `Hi, you`.
            ws.text = item.substr(6, item.size() - 7);
        } else if (item.rfind("(content height ", 0) == 0) {
            // stoi stops at the first non-digit, so "(content height 12)" gives 12.
            ws.content_height = std::stoi(item.substr(16));
        }
    }
    return ws;
}

// A created object paired with the height it must have after rendering, or -1.
struct Built {
    lv_obj_t* obj;
    int32_t content_height;
};

// Creates the objects of one display's table in order, as the scene's author did.
std::vector<Built> build(lv_obj_t* screen, const std::vector<ObjectRow>& rows) {
    // The screen loses its theme styles and gets an opaque black background, so only the table's
    // styles shape the frame.
    lv_obj_remove_style_all(screen);
    lv_obj_set_style_bg_color(screen, lv_color_hex(0x000000), 0);
    lv_obj_set_style_bg_opa(screen, 255, 0);
    std::map<int, lv_obj_t*> made;
    std::vector<Built> out;
    for (const ObjectRow& r : rows) {
        // A parent other than "screen" is text whose part after the first character is an earlier
        // row's index. made.at throws if that row has not been created yet, so parents must come
        // before their children.
        lv_obj_t* parent = r.parent == "screen" ? screen : made.at(std::stoi(r.parent.substr(1)));
        // Any widget name other than bar or label makes a plain object.
        lv_obj_t* o = r.widget == "bar"     ? lv_bar_create(parent)
                      : r.widget == "label" ? lv_label_create(parent)
                                            : lv_obj_create(parent);
        lv_obj_remove_style_all(o);
        lv_obj_set_pos(o, r.x, r.y);
        lv_obj_set_size(o, r.w, r.h);
        WidgetSettings ws = parse_settings(r.settings);
        // The range is set before the value further down, so the value is clamped to the row's
        // range rather than to the default 0..100.
        if (r.widget == "bar") lv_bar_set_range(o, ws.min, ws.max);
        if (r.widget == "label") lv_label_set_long_mode(o, ws.long_mode);
        apply_styles(o, r.main, LV_PART_MAIN);
        apply_styles(o, r.indicator, LV_PART_INDICATOR);
        if (r.widget == "bar" && ws.has_value) lv_bar_set_value(o, ws.value, LV_ANIM_OFF);
        // lv_label_set_text copies the string, so ws may go out of scope after the call.
        if (r.widget == "label") lv_label_set_text(o, ws.text.c_str());
        // A duplicate index replaces the earlier object as the parent for later rows.
        made[r.index] = o;
        out.push_back({o, ws.content_height});
    }
    return out;
}

const std::vector<Scene>& scenes() {
    // A function-local static, so SCENES.md is parsed once, on the first call, and every test and
    // the instantiation share the result.
    static const std::vector<Scene> all = load_scenes();
    return all;
}

// Scene names in file order become gtest parameter names, so they must be unique and use only
// letters, digits and underscores.
std::vector<std::string> scene_names() {
    std::vector<std::string> names;
    for (const Scene& s : scenes()) names.push_back(s.name);
    return names;
}

TEST(UpstreamScenes, EveryFrameHasItsScene) {
    // Every reference frame must be checked: a scene the parser loses (or a
    // frame without a description) would silently shrink the parity check.
    std::set<std::string> frames;
    for (const auto& entry : std::filesystem::directory_iterator(GFX_UPSTREAM_DIR)) {
        std::string f = entry.path().filename().string();
        // Only .png files count; SCENES.md and any other file in the folder are ignored.
        if (entry.path().extension() == ".png") frames.insert(f);
    }
    std::set<std::string> described;
    for (const Scene& s : scenes()) {
        EXPECT_FALSE(s.back.empty()) << s.name;
        EXPECT_FALSE(s.front.empty()) << s.name;
        described.insert(s.name + "_back.png");
        described.insert(s.name + "_front.png");
    }
    EXPECT_FALSE(frames.empty());
    // Set equality catches both directions: a frame with no scene, and a scene without its two
    // frames.
    EXPECT_EQ(frames, described);
}

struct UpstreamParity : ::testing::TestWithParam<std::string> {};

TEST_P(UpstreamParity, MatchesUpstreamFrames) {
    const Scene* scene = nullptr;
    for (const Scene& s : scenes()) {
        // With duplicate names, the last matching scene wins.
        if (s.name == GetParam()) scene = &s;
    }
    ASSERT_NE(scene, nullptr);

    gfx::LibScope lib;
    gfx::TestDisplay back, front;
    back.create(160, 80, LV_COLOR_FORMAT_L8, 0x3C);
    front.create(72, 16, LV_COLOR_FORMAT_RGB888, 0x3C);
    std::vector<Built> back_objs = build(back.screen(), scene->back);
    std::vector<Built> front_objs = build(front.screen(), scene->front);
    // Catches fatal failures raised inside apply_styles during build, which returned only from
    // that helper. Without this check a half-built scene would be rendered and compared.
    if (HasFatalFailure()) return;

    // Invalidating the whole screen makes refresh redraw every pixel, not only the areas marked
    // dirty while building.
    lv_obj_invalidate(back.screen());
    back.refresh();
    lv_obj_invalidate(front.screen());
    front.refresh();

    // Content heights are checked only after refresh, once layout has resolved LV_SIZE_CONTENT
    // sizes.
    for (const auto* objs : {&back_objs, &front_objs}) {
        for (const Built& b : *objs) {
            if (b.content_height >= 0) {
                EXPECT_EQ(lv_obj_get_height(b.obj), b.content_height) << scene->name;
            }
        }
    }

    const std::string dir = GFX_UPSTREAM_DIR;
    std::string msg = gfx::check_image(back, dir + "/" + scene->name + "_back.png", "upstream_" + scene->name + "_back");
    // An empty message counts as a match; anything else is printed as the failure.
    EXPECT_TRUE(msg.empty()) << msg;
    msg = gfx::check_image(front, dir + "/" + scene->name + "_front.png", "upstream_" + scene->name + "_front");
    EXPECT_TRUE(msg.empty()) << msg;
}

// Each instance's test name is the scene name itself.
INSTANTIATE_TEST_SUITE_P(Scenes, UpstreamParity, ::testing::ValuesIn(scene_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
