// vantrel-sim --frames: the back panel's pictures as PNG files, drawn from the
// SSD1320 model while the firmware's back display service shows a pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "back_pattern.h"
#include "package_fixtures.h"

namespace fs = std::filesystem;

namespace {

struct Png {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint8_t at(int x, int y, int c) const { return rgb[static_cast<size_t>((y * w + x) * 3 + c)]; }
};

Png load(const fs::path& path) {
    Png p;
    int n = 0;
    uint8_t* data = stbi_load(path.c_str(), &p.w, &p.h, &n, 3);
    if (data) {
        p.rgb.assign(data, data + static_cast<size_t>(p.w * p.h * 3));
        stbi_image_free(data);
    }
    return p;
}

}  // namespace

TEST(BackFrames, FramesFolderGetsEveryChangeAndTheLastPictureDrawnFromThePanel) {
    const std::string dir = pkg_test::make_temp_dir();
    int status = -1;
    std::string out = pkg_test::run_command(std::string(VANTREL_SIM_BACK) + " --quiet --state " + dir +
                                                "/state --stop-on-line 'Pattern shown' --frames " + dir + "/frames",
                                            &status);
    ASSERT_EQ(status, 0) << out;

    std::vector<std::string> numbered;
    for (const auto& e : fs::directory_iterator(dir + "/frames")) {
        std::string name = e.path().filename().string();
        // Only the back panel's pictures: the front panel is in every run too.
        if (name.rfind("back_", 0) == 0 && name != "back_last.png") numbered.push_back(name);
    }
    std::sort(numbered.begin(), numbered.end());
    // Dark at power-on, then the pattern (the cleared panel looks as dark as
    // a panel that is off, so it makes no file of its own).
    ASSERT_EQ(numbered.size(), 2u) << out;
    EXPECT_EQ(numbered[0].rfind("back_000000_", 0), 0u) << numbered[0];
    EXPECT_EQ(numbered[1].rfind("back_000001_", 0), 0u) << numbered[1];
    // The virtual time in the name: the pattern appears after the boot.
    unsigned long long us = std::stoull(numbered[1].substr(12, 10));
    EXPECT_GT(us, 100000u);

    Png first = load(dir + "/frames/" + numbered[0]);
    Png last = load(dir + "/frames/back_last.png");
    Png pattern = load(dir + "/frames/" + numbered[1]);
    ASSERT_EQ(last.w, 640);
    ASSERT_EQ(last.h, 320);
    EXPECT_EQ(last.rgb, pattern.rgb);
    EXPECT_EQ(first.rgb, std::vector<uint8_t>(first.rgb.size(), 0));

    // Each panel pixel is a grey 4x4 cell whose centre shows its level: one
    // grey per level, brighter for every higher level, except that the
    // product's grey table drives level 1 for no time at all (BE 00 ...), so
    // it is as black as level 0.
    std::map<int, int> grey_of_level;
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 160; x++) {
            int level = back_pattern_pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) >> 4;
            int r = last.at(4 * x + 1, 4 * y + 1, 0);
            ASSERT_EQ(r, last.at(4 * x + 1, 4 * y + 1, 1));
            ASSERT_EQ(r, last.at(4 * x + 1, 4 * y + 1, 2));
            auto [it, fresh] = grey_of_level.emplace(level, r);
            ASSERT_EQ(it->second, r) << "level " << level << " at " << x << "," << y;
        }
    ASSERT_EQ(grey_of_level.size(), 16u);
    EXPECT_EQ(grey_of_level[0], 0);
    EXPECT_EQ(grey_of_level[1], 0);
    for (int level = 2; level < 16; level++) EXPECT_GT(grey_of_level[level], grey_of_level[level - 1]) << level;

    // Without the panel the service still starts and draws (nothing answers
    // on SPI1, no FR pulse ever comes), and there is no picture to write.
    out = pkg_test::run_command(std::string(VANTREL_SIM_BACK) + " --quiet --no-back-panel --state " + dir +
                                    "/state --stop-on-line 'Pattern shown' --frames " + dir + "/none",
                                &status);
    EXPECT_EQ(status, 0) << out;
    for (const auto& e : fs::directory_iterator(dir + "/none"))
        EXPECT_NE(e.path().filename().string().rfind("back_", 0), 0u) << e.path() << out;

    // A frames folder that cannot be made is refused before the run.
    pkg_test::write_host_file(dir + "/plain", {1});
    out = pkg_test::run_command(std::string(VANTREL_SIM_BACK) + " --state " + dir + "/state --frames " + dir +
                                    "/plain/sub",
                                &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("cannot use"), std::string::npos) << out;
    fs::remove_all(dir);
}
