// The two-line stream to the LED driver chips: each byte carries four clocks,
// most significant pair first; in a pair the odd bit drives LE and the even
// bit SDI. A 16-bit word takes four bytes; a command is LE held high through
// the last N clocks of a word.
#include <front_display/front_display_encode.h>
#include <string.h>

namespace {

// Bit k of the index at bit 2k: a data nibble spread onto the SDI positions.
constexpr uint8_t kSpread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};
// The LE bit of the group's last clock: the data latch.
constexpr uint8_t kLatchBit = 0x02;

inline void put_word(uint8_t* out, uint16_t data) {
    out[0] = kSpread[(data >> 12) & 0xF];
    out[1] = kSpread[(data >> 8) & 0xF];
    out[2] = kSpread[(data >> 4) & 0xF];
    out[3] = kSpread[data & 0xF];
}

// x^y for 0 < x <= 1 and y > 0, in double precision from the series of
// ln and exp (the image carries no maths library); rounded to single
// precision it matches a correctly rounded powf.
double pow_unit(double x, double y) {
    // x = m * 2^e with m in [0.75, 1.5): ln m = 2 atanh((m - 1) / (m + 1)).
    int e = 0;
    while (x < 0.75) {
        x *= 2.0;
        e--;
    }
    const double s = (x - 1.0) / (x + 1.0), s2 = s * s;
    double term = s, ln_m = 0.0;
    for (int k = 1; k < 40; k += 2) {
        ln_m += term / k;
        term *= s2;
    }
    constexpr double kLn2 = 0.69314718055994530942;
    const double t = y * (2.0 * ln_m + e * kLn2);
    // e^t = 2^n e^r with |r| <= ln 2 / 2.
    int n = (int)(t / kLn2 + (t < 0 ? -0.5 : 0.5));
    const double r = t - n * kLn2;
    double sum = 1.0, part = 1.0;
    for (int k = 1; k < 24; k++) {
        part *= r / k;
        sum += part;
    }
    for (; n < 0; n++) sum *= 0.5;
    for (; n > 0; n--) sum *= 2.0;
    return sum;
}

}  // namespace

extern "C" {

void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness, float gamma) {
    const uint32_t percent = brightness > 100 ? 100U : brightness;
    const uint32_t scale = percent * 65535U / 100U;
    const float exponent = 1.0f / gamma;
    for (int i = 0; i < 256; i++) {
        const float base = (float)i / 255.0f;
        const float power = i == 0 ? 0.0f : (float)pow_unit(base, exponent);
        const float value = (float)scale * power;
        lut[i] = (uint16_t)value;
    }
}

void front_display_index_lut_generate(uint16_t* index_lut) {
    for (uint32_t q = 0; q < FRONT_DISPLAY_GROUPS; q++) {
        const uint32_t line = q / 16, channel = q % 16;
        const uint32_t y = channel < 8 ? 15 - channel : channel - 8;
        for (uint32_t m = 0; m < 3; m++) {
            const uint32_t x = line + FRONT_DISPLAY_SCAN_LINES * (2 - m);
            index_lut[q * 3 + m] = (uint16_t)(y * FRONT_DISPLAY_WIDTH + x);
        }
    }
}

void front_display_encode_frame(uint8_t* stream, const uint8_t* frame, const uint16_t* gamma_lut,
                                const uint16_t* index_lut) {
    uint8_t* out = stream;
    for (uint32_t q = 0; q < FRONT_DISPLAY_GROUPS; q++) {
        for (uint32_t m = 0; m < 3; m++) {
            const uint8_t* px = frame + (uint32_t)index_lut[q * 3 + m] * 3;
            if ((px[0] | px[1] | px[2]) == 0) {
                memset(out, 0, 12);
            } else {
                put_word(out, gamma_lut[px[0]]);
                put_word(out + 4, gamma_lut[px[1]]);
                put_word(out + 8, gamma_lut[px[2]]);
            }
            out += 12;
        }
        out[-1] |= kLatchBit;
    }
}

}  // extern "C"
