// Image sources: the header layout, ".image" files read through the file-system
// driver, and refusal of every kind of bad or truncated input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gfx_harness.h"
#include "scenes.h"

namespace {

// Writes the magic byte, the colour-format byte, then flags, width, height, stride and a zero
// word, each as two little-endian bytes, so 12 header bytes come before the payload. A width of 12
// becomes 0x0C, 0x00. The magic parameter lets a case write a wrong first byte.
std::string image_file(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, uint16_t flags, const std::string& data,
                       uint8_t magic = LV_IMAGE_HEADER_MAGIC) {
    std::string f;
    f += static_cast<char>(magic);
    f += static_cast<char>(cf);
    for (uint16_t v : {flags, w, h, stride, uint16_t{0}}) {
        f += static_cast<char>(v & 0xFF);
        f += static_cast<char>(v >> 8);
    }
    return f + data;
}

// Puts the compiled-in 12 x 12 I1 icon into the file layout with a 2-byte stride, because 12
// one-bit pixels need 12 bits, which round up to two bytes. The file source then holds the same
// pixels as the variable source.
std::string icon_bytes() {
    const auto& d = gfx::icon_chip_12x12;
    return image_file(LV_COLOR_FORMAT_I1, 12, 12, 2, 0,
                      std::string(reinterpret_cast<const char*>(d.data), d.data_size));
}

// lib is declared first, so it is constructed before, and destroyed after, the display and the
// in-memory file system. The file system answers under drive letter 'C'. The opaque background
// makes transparent image pixels easy to spot.
struct Images : ::testing::Test {
    gfx::LibScope lib;
    gfx::TestDisplay front;
    gfx::MemFs fs;
    void SetUp() override {
        front.create(72, 16, LV_COLOR_FORMAT_RGB888);
        fs.install('C');
        lv_obj_set_style_bg_color(front.screen(), lv_color_hex(0x102030), 0);
        lv_obj_set_style_bg_opa(front.screen(), LV_OPA_COVER, 0);
    }
};

// The 12 header bytes must follow image_file's field order. The I1 data size is 8 bytes of palette
// (two 4-byte entries) plus 12 rows of 2 bytes, which gives 8 + 24. A 10-pixel I1 row also needs 2
// bytes.
TEST(ImageHeader, ByteLayoutMatchesTheFileFormat) {
    lv_image_header_t h{};
    h.magic = LV_IMAGE_HEADER_MAGIC;
    h.cf = LV_COLOR_FORMAT_RGB565;
    h.w = 100;
    h.h = 20;
    h.stride = 200;
    const uint8_t want[12] = {0x19, 0x12, 0x00, 0x00, 0x64, 0x00, 0x14, 0x00, 0xC8, 0x00, 0x00, 0x00};
    ASSERT_EQ(sizeof(h), 12u);
    EXPECT_EQ(std::memcmp(&h, want, 12), 0);
    EXPECT_EQ(sizeof(lv_image_dsc_t), 12u + 4u + 2 * sizeof(void*));
    EXPECT_EQ(lv_draw_buf_width_to_stride(10, LV_COLOR_FORMAT_I1), 2u);
    EXPECT_EQ(lv_image_header_data_size(&gfx::icon_chip_12x12.header), 8u + 24u);
}

// The type is chosen from the pointer and its first bytes. Paths with and without a drive letter
// are both files, a descriptor pointer is a variable, the three-byte string is a symbol, and null
// is unknown.
TEST(ImageHeader, SourcesAreToldApartByTheirFirstByte) {
    EXPECT_EQ(lv_image_src_get_type("S:/a.bin"), LV_IMAGE_SRC_FILE);
    EXPECT_EQ(lv_image_src_get_type("/ext/a.image"), LV_IMAGE_SRC_FILE);
    EXPECT_EQ(lv_image_src_get_type(&gfx::icon_chip_12x12), LV_IMAGE_SRC_VARIABLE);
    EXPECT_EQ(lv_image_src_get_type("\xEF\x80\x80"), LV_IMAGE_SRC_SYMBOL);
    EXPECT_EQ(lv_image_src_get_type(nullptr), LV_IMAGE_SRC_UNKNOWN);
}

// The icon is drawn three times: as an unprefixed file at x 0, as the descriptor at x 30 and as a
// 'C:' file at x 50. Each file copy must match the descriptor copy pixel for pixel.
TEST_F(Images, FileImageShowsLikeTheDescriptor) {
    fs.files["/ext/icon.image"] = icon_bytes();
    lv_obj_t* from_file = lv_image_create(front.screen());
    lv_image_set_src(from_file, "/ext/icon.image");
    ASSERT_NE(lv_image_get_src(from_file), nullptr);
    EXPECT_STREQ(static_cast<const char*>(lv_image_get_src(from_file)), "/ext/icon.image");
    lv_obj_t* from_dsc = lv_image_create(front.screen());
    lv_image_set_src(from_dsc, &gfx::icon_chip_12x12);
    lv_obj_set_pos(from_dsc, 30, 0);
    lv_obj_t* prefixed = lv_image_create(front.screen());
    lv_image_set_src(prefixed, "C:/ext/icon.image");
    lv_obj_set_pos(prefixed, 50, 0);
    front.refresh();
    EXPECT_EQ(lv_obj_get_width(from_file), 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) {
            EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, x, y)), lv_color_to_int(gfx::rgb_at(front, 30 + x, y)));
            EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, 50 + x, y)), lv_color_to_int(gfx::rgb_at(front, 30 + x, y)));
        }
    EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, 0, 0)), 0x102030u) << "transparent palette entry";
    EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, 1, 1)), 0xFFFFFFu);
    // the decoded pixels are kept: the file may go away
    fs.files.clear();
    // Invalidating makes the next refresh redraw the icon's area while the file system is empty.
    lv_obj_invalidate(from_file);
    front.refresh();
    EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, 1, 1)), 0xFFFFFFu);
}

TEST_F(Images, BadImagesAreRefused) {
    const std::string good = icon_bytes();
    // 8 + 24 bytes is exactly the payload of a 12 x 12 I1 image, so each case fails only on the
    // defect it names. For example, 12 RGB888 pixels need 36 bytes per row, one more than stride
    // 35. 16385 XRGB8888 pixels need 65540 bytes, more than 16 bits can hold. The .bin and
    // extension-less cases carry good bytes.
    const std::string data(8 + 24, '\x55');
    struct Case {
        const char* what;
        std::string path;
        std::string bytes;
    } cases[] = {
        {"empty file", "/e.image", ""},
        {"truncated header", "/h.image", good.substr(0, 7)},
        {"truncated data", "/d.image", good.substr(0, good.size() - 1)},
        {"bad magic", "/m.image", image_file(LV_COLOR_FORMAT_I1, 12, 12, 2, 0, data, 0x18)},
        {"unknown colour format", "/c.image", image_file(0x42, 12, 12, 2, 0, data)},
        {"zero width", "/w.image", image_file(LV_COLOR_FORMAT_I1, 0, 12, 2, 0, data)},
        {"zero height", "/z.image", image_file(LV_COLOR_FORMAT_I1, 12, 0, 2, 0, data)},
        {"stride below the width", "/s.image", image_file(LV_COLOR_FORMAT_RGB888, 12, 2, 35, 0, std::string(72, 'x'))},
        {"compressed payload", "/r.image", image_file(LV_COLOR_FORMAT_I1, 12, 12, 2, LV_IMAGE_FLAGS_COMPRESSED, data)},
        {"row wider than the stride field", "/x.image", image_file(LV_COLOR_FORMAT_XRGB8888, 16385, 1, 0, 0, data)},
        {"huge size, tiny file", "/big.image", image_file(LV_COLOR_FORMAT_ARGB8888, 65535, 65535, 0, 0, data)},
        {"not an .image file", "/good.bin", good},
        {"no extension", "/good", good},
        {"missing file", "/nothing.image", ""},
    };
    // keeper keeps a valid descriptor throughout, so each refused path must leave that source in
    // place. fresh is cleared to null before every attempt, so a source left by an earlier case
    // cannot pass its check.
    lv_obj_t* keeper = lv_image_create(front.screen());
    lv_image_set_src(keeper, &gfx::icon_cross_8x8);
    lv_obj_t* fresh = lv_image_create(front.screen());
    for (const Case& c : cases) {
        if (std::string(c.what) != "missing file") fs.files[c.path] = c.bytes;
        lv_image_header_t h;
        EXPECT_EQ(lv_image_decoder_get_info(c.path.c_str(), &h), LV_RESULT_INVALID) << c.what;
        EXPECT_EQ(lv_image_decoder_decode(c.path.c_str()), nullptr) << c.what;
        lv_image_set_src(keeper, c.path.c_str());
        EXPECT_EQ(lv_image_get_src(keeper), &gfx::icon_cross_8x8) << c.what << ": the old source stays";
        lv_image_set_src(fresh, nullptr);
        lv_image_set_src(fresh, c.path.c_str());
        EXPECT_EQ(lv_image_get_src(fresh), nullptr) << c.what;
    }
    bool warned_truncated = false;
    for (const auto& l : gfx::log_lines()) warned_truncated |= l.find("\"/d.image\": truncated data") != std::string::npos;
    EXPECT_TRUE(warned_truncated) << "refusals are logged with the reason";
    // The good bytes are accepted under an .image name, which shows the .bin and extension-less
    // cases were refused for their names alone.
    fs.files["/ok.image"] = good;
    lv_image_set_src(fresh, "/ok.image");
    EXPECT_NE(lv_image_get_src(fresh), nullptr) << "the same bytes under a good name are fine";
    front.refresh();
}

TEST_F(Images, DescriptorsThatLieAboutTheirSizeAreRefused) {
    lv_image_dsc_t short_dsc = gfx::icon_chip_12x12;
    short_dsc.data_size -= 1;
    lv_image_dsc_t no_data = gfx::icon_chip_12x12;
    no_data.data = nullptr;
    // 16385 XRGB8888 pixels need a 65540-byte row, more than the 16-bit stride can say
    static const uint8_t wide_bytes[16] = {};
    // Value-initialisation leaves the stride at 0 and the flags clear, so the width is the only
    // defect under test.
    lv_image_dsc_t wide{};
    wide.header.magic = LV_IMAGE_HEADER_MAGIC;
    wide.header.cf = LV_COLOR_FORMAT_XRGB8888;
    wide.header.w = 16385;
    wide.header.h = 1;
    wide.data = wide_bytes;
    wide.data_size = sizeof(wide_bytes);
    lv_obj_t* img = lv_image_create(front.screen());
    lv_image_set_src(img, &short_dsc);
    EXPECT_EQ(lv_image_get_src(img), nullptr);
    lv_image_set_src(img, &no_data);
    EXPECT_EQ(lv_image_get_src(img), nullptr);
    lv_image_set_src(img, &wide);
    EXPECT_EQ(lv_image_get_src(img), nullptr);
    lv_image_set_src(img, &gfx::icon_chip_12x12);
    EXPECT_EQ(lv_image_get_src(img), &gfx::icon_chip_12x12);
    lv_image_set_src(img, nullptr);
    EXPECT_EQ(lv_image_get_src(img), nullptr);
    lv_obj_update_layout(img);
    EXPECT_EQ(lv_obj_get_width(img), 0) << "no source, no size";
}

}  // namespace
