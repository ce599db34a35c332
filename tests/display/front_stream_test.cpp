// The front panel's stream encoding and gamma table on their own: what the
// LED driver chips receive for a frame, word by word.
#include <front_display/front_display_encode.h>
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the 16-bit data of the word at `byte` (four bytes, SDI in the even
// bits, most significant pair first) and its LE clocks.
uint16_t word_data(const uint8_t* b) {
    uint16_t d = 0;
    for (int i = 0; i < 4; i++)
        for (int p = 3; p >= 0; p--) d = static_cast<uint16_t>((d << 1) | ((b[i] >> (2 * p)) & 1U));
    return d;
}
int word_le_clocks(const uint8_t* b) {
    int n = 0;
    for (int i = 0; i < 4; i++)
        for (int p = 3; p >= 0; p--) n += (b[i] >> (2 * p + 1)) & 1U;
    return n;
}

struct Tables {
    uint16_t gamma[256];
    uint16_t index[FRONT_DISPLAY_GROUPS * 3];
    explicit Tables(uint8_t brightness) {
        front_display_gamma_lut_generate(gamma, brightness, FRONT_DISPLAY_GAMMA);
        front_display_index_lut_generate(index);
    }
};

TEST(FrontStream, BlackFrameCarriesOnlyTheDataLatchOfEachGroup) {
    Tables t(100);
    Bytes frame(FRONT_DISPLAY_FRAME_SIZE, 0), stream(FRONT_DISPLAY_STREAM_SIZE, 0xEE);
    front_display_encode_frame(stream.data(), frame.data(), t.gamma, t.index);
    Bytes group(35, 0x00);
    group.push_back(0x02);
    Bytes expect;
    for (int q = 0; q < 384; q++) expect.insert(expect.end(), group.begin(), group.end());
    EXPECT_EQ(stream, expect);
}

// One lit pixel: its three words sit in one group and slot (blue, green,
// red in that order), every other word is zero, and each group ends with
// the data latch.
TEST(FrontStream, SinglePixelsLandInTheirGroupAndSlot) {
    Tables t(100);
    struct Case {
        int x, y, group, slot;
    };
    const Case cases[] = {
        {71, 0, 376, 0},   // the first pixel of group 376 (scan line 23, channel 8)
        {0, 15, 0, 2},     // the last pixel of group 0
        {0, 0, 8, 2},      {71, 15, 368, 0}, {24, 7, 15, 1}, {47, 8, 23 * 16 + 7, 1},
    };
    for (const Case& c : cases) {
        Bytes frame(FRONT_DISPLAY_FRAME_SIZE, 0), stream(FRONT_DISPLAY_STREAM_SIZE);
        uint8_t* px = &frame[static_cast<size_t>((c.y * 72 + c.x) * 3)];
        px[0] = 255, px[1] = 40, px[2] = 128;  // blue, green, red
        front_display_encode_frame(stream.data(), frame.data(), t.gamma, t.index);
        for (int q = 0; q < 384; q++) {
            for (int s = 0; s < 3; s++) {
                for (int w = 0; w < 3; w++) {
                    const uint8_t* b = &stream[static_cast<size_t>(q * 36 + s * 12 + w * 4)];
                    const bool mine = q == c.group && s == c.slot;
                    const uint16_t want = mine ? t.gamma[px[w]] : 0;
                    ASSERT_EQ(word_data(b), want) << "pixel " << c.x << "," << c.y << " group " << q << " slot " << s;
                    ASSERT_EQ(word_le_clocks(b), (s == 2 && w == 2) ? 1 : 0) << "group " << q;
                }
            }
        }
    }
}

TEST(FrontStream, GammaCurveScalesWithBrightnessAndClampsAbove100) {
    struct Case {
        uint8_t brightness;
        uint32_t scale;
    };
    const Case cases[] = {{0, 0}, {1, 655}, {50, 32767}, {100, 65535}, {101, 65535}, {255, 65535}};
    for (const Case& c : cases) {
        uint16_t lut[256];
        front_display_gamma_lut_generate(lut, c.brightness, FRONT_DISPLAY_GAMMA);
        EXPECT_EQ(lut[0], 0) << int(c.brightness);
        EXPECT_EQ(lut[255], c.scale) << int(c.brightness);
        for (int i = 0; i < 256; i++) {
            const auto want = static_cast<uint16_t>(static_cast<float>(c.scale) *
                                                    powf(static_cast<float>(i) / 255.0f, 1.0f / 0.35f));
            ASSERT_EQ(lut[i], want) << "brightness " << int(c.brightness) << " entry " << i;
            if (i > 0) {
                ASSERT_GE(lut[i], lut[i - 1]);
            }
        }
    }
    // A dark grey stays dark: the curve bends down (exponent ~2.86).
    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, 100, FRONT_DISPLAY_GAMMA);
    EXPECT_LT(lut[128], 65535 / 6);
}

}  // namespace
