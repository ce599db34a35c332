/*
 * Models the front LED matrix as a set of bus and timer listeners, turning link traffic into
 * driver-chip state and scan timing into a per-line record of what was shown. OCTOSPI bytes become
 * clocks into a 144-bit chain, and a falling LE turns the count of LE-high clocks into a command
 * that latches data, sets registers or switches the outputs. SPI2 bytes fill the '595 register,
 * and TIM5 updates schedule its latch edge. Each TIM8 burst then stores the latched row byte and
 * the pulse count for the next chip line. Every picture and light query is computed from that
 * stored state when asked, so scanning stays constant-time per line.
 */
#include "led_matrix.h"

#include <math.h>

#include <algorithm>

#include "chip.h"

namespace vantrel_devices {

namespace {
// The board's scan table, in order: which byte selects which row is wiring.
constexpr uint8_t kRowWiring[LedMatrix::kLines] = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02,
                                                   0x12, 0x0A, 0x1A, 0x06, 0x16, 0x0E, 0x1E, 0x40,
                                                   0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};
constexpr int kCmdDataLatch = 1, kCmdVsync = 3, kCmdEnOp = 12, kCmdDisOp = 13, kCmdPreactive = 14;
constexpr uint64_t kNone = UINT64_MAX;

// Maps a panel row to its driver channel, e.g. row 3 to channel 11 and row 10 to channel 5.
int channel_of_row(int y) { return y >= 8 ? 15 - y : y + 8; }
}  // namespace

void LedMatrix::attach() {
    vantrel_chip::chip_octospi1_attach(this);
    vantrel_chip::chip_spi_attach(2, this);
    vantrel_chip::chip_timer_listen(5, this);
    vantrel_chip::chip_timer_listen(8, this);
    attached_ = true;
}

void LedMatrix::detach() {
    if (!attached_) return;
    vantrel_chip::chip_octospi1_attach(nullptr);
    vantrel_chip::chip_spi_detach(2, this);
    vantrel_chip::chip_timer_listen(5, nullptr);
    vantrel_chip::chip_timer_listen(8, nullptr);
    attached_ = false;
}

// What the chips and the row chain hold; it goes with the panel's supply.
void LedMatrix::clear_chip_state() {
    // Called when the supply goes off and from power_on_reset; the logs and counters are left
    // alone here.
    chain_lo_ = 0;
    chain_hi_ = 0;
    le_count_ = 0;
    preactive_ = enabled_ = false;
    std::fill(&cfg_[0][0][0], &cfg_[0][0][0] + sizeof(cfg_) / sizeof(cfg_[0][0][0]), uint16_t{0});
    std::fill(&memory_[0][0][0][0], &memory_[0][0][0][0] + sizeof(memory_) / sizeof(uint16_t), uint16_t{0});
    write_pointer_ = 0;
    shift_595_ = latched_595_ = 0x20;
    latch_at_ = kNone;
    chip_line_ = -1;
    line_row_.fill(0x20);
    line_pulses_.fill(0);
}

void LedMatrix::power_on_reset() {
    clear_chip_state();
    data_latches_ = vsyncs_ = 0;
    commands_.clear();
    streams_.clear();
    streaming_ = false;
    last_line_start_ = last_cycle_start_ = 0;
    timing_ = Timing{};
    first_row_ns_ = 0;
    supplied_ = true;
}

// What was seen on the wires (the command and stream logs, the counters)
// stays for whoever watches.
void LedMatrix::set_supply(bool on) {
    if (on == supplied_) return;
    supplied_ = on;
    // Turning the supply back on only sets the flag, because the chip state was already cleared
    // when it went off.
    if (on) return;
    clear_chip_state();
    panel_changed();
}

int LedMatrix::row_line(int row_byte) {
    for (int i = 0; i < kLines; i++)
        if (kRowWiring[i] == row_byte) return (i + 1) % kLines;
    return -1;
}

uint16_t LedMatrix::chain_word(int i) const {
    // Words 0 to 7 are the 128-bit low part, word 0 being the last 16 bits shifted in; word 8
    // holds the oldest 16 bits.
    if (i == 8) return chain_hi_;
    return static_cast<uint16_t>(chain_lo_ >> (16 * i));
}

void LedMatrix::clock(bool sdi, bool le) {
    // The command is taken before this clock's bit is shifted, so it sees the chain as it stood
    // while LE was high.
    if (!le && le_count_ > 0) {
        command(le_count_, clock_ns_);
        le_count_ = 0;
    }
    // The low part's top bit moves into the high word, keeping the 144 bits contiguous.
    chain_hi_ = static_cast<uint16_t>((chain_hi_ << 1) | static_cast<uint16_t>(chain_lo_ >> 127));
    chain_lo_ = (chain_lo_ << 1) | (sdi ? 1U : 0U);
    if (le) le_count_++;
}

void LedMatrix::command(int n, uint64_t at_ns) {
    if (n == kCmdDataLatch) {
        // The line count comes from the first chip's first config word: with 0x0700 it is 7 + 1 =
        // 8 lines, so the pointer wraps after 128 latches. A zero word means all 24 lines.
        uint32_t lines = cfg_[0][0][0] ? ((cfg_[0][0][0] >> 8) & 0x1FU) + 1 : kLines;
        if (lines > kLines) lines = kLines;
        uint32_t line = write_pointer_ / kChannels, channel = write_pointer_ % kChannels;
        for (int k = 0; k < kChips; k++) {
            // Chip k owns words 3k to 3k+2; the oldest of its three words is blue and the newest
            // red.
            memory_[k][line][channel][0] = chain_word(3 * k + 2);
            memory_[k][line][channel][1] = chain_word(3 * k + 1);
            memory_[k][line][channel][2] = chain_word(3 * k);
        }
        write_pointer_ = (write_pointer_ + 1) % (lines * kChannels);
        data_latches_++;
        // A data latch also ends any Preactive window, so a config write must follow Preactive
        // directly.
        preactive_ = false;
        return;
    }
    Command c{n, at_ns, {}};
    for (int i = 0; i < 9; i++) c.words[static_cast<size_t>(i)] = chain_word(i);
    commands_.push_back(c);
    if (n == kCmdVsync) {
        vsyncs_++;
        write_pointer_ = 0;
        chip_line_ = -1;
    } else if (n >= 4 && n <= 10 && n % 2 == 0) {
        if (preactive_) {
            int reg = (n - 4) / 2;
            for (int k = 0; k < kChips; k++)
                for (int i = 0; i < 3; i++) cfg_[k][reg][i] = chain_word(3 * k + i);
        }
    } else if (n == kCmdEnOp) {
        enabled_ = true;
    } else if (n == kCmdDisOp) {
        enabled_ = false;
    }
    // Every logged command, including the config write itself, closes or opens the Preactive
    // window.
    preactive_ = n == kCmdPreactive;
}

void LedMatrix::octospi_byte(uint8_t value, unsigned lines, uint64_t start_ns, uint64_t clock_ps) {
    if (!supplied_) return;
    if (!streaming_) {
        // A new stream entry begins at the first byte after idle; bytes are counted even when the
        // line width is not the one decoded.
        streams_.push_back(Stream{start_ns, 0, 0});
        streaming_ = true;
    }
    streams_.back().bytes++;
    if (lines != 2) return;  // the board wires SDI to line 0 and LE to line 1 only
    // Each byte carries four clocks, highest bit pair first; in each pair the odd bit is LE and
    // the even bit SDI. With clock_ps 10000 the four clocks fall at start + 0, 10, 20 and 30 ns.
    for (int p = 3; p >= 0; p--) {
        clock_ns_ = start_ns + (static_cast<uint64_t>(3 - p) * clock_ps) / 1000;
        clock((value >> (2 * p)) & 1U, (value >> (2 * p + 1)) & 1U);
    }
}

// An idle link ends any LE run as a command, closes the current stream and lets the view redraw.
void LedMatrix::octospi_idle(uint64_t at_ns) {
    if (le_count_ > 0) {
        command(le_count_, at_ns);
        le_count_ = 0;
    }
    if (streaming_) {
        streams_.back().end_ns = at_ns;
        streaming_ = false;
    }
    panel_changed();
}

void LedMatrix::apply_latch(uint64_t t) {
    // A pending latch edge at or before t is applied before any newer event changes the register,
    // keeping events in time order.
    if (latch_at_ <= t) {
        latched_595_ = shift_595_;
        latch_at_ = kNone;
    }
}

bool LedMatrix::spi_frame(uint32_t mosi, const vantrel_chip::SpiWire& wire, uint32_t*) {
    if (!supplied_) return false;
    // The old byte is latched first if its edge came before this frame ended, so the new byte
    // never reaches the rows early.
    apply_latch(wire.end_ns);
    shift_595_ = static_cast<int>(mosi & 0xFFU);
    return false;
}

void LedMatrix::timer_update(int timer, uint64_t at_ns, uint32_t outputs, const uint32_t compare[4],
                             uint64_t tick_ps) {
    if (timer != 5) return;
    apply_latch(at_ns);
    // Output bit 1 arms the latch edge: compare 100 at tick 5000 ps puts it 500 ns after the line
    // start.
    if (outputs & 2U) {
        timing_.latch_offset_ns = compare[1] * tick_ps / 1000;
        latch_at_ = at_ns + timing_.latch_offset_ns;
    }
    // A start time of zero counts as no earlier line, so the first update records no line length.
    if (last_line_start_) timing_.line_ns = at_ns - last_line_start_;
    last_line_start_ = at_ns;
}

void LedMatrix::timer_burst(int timer, uint64_t at_ns, uint32_t pulses, uint64_t period_ps) {
    if (timer != 8 || !supplied_) return;
    apply_latch(at_ns);
    chip_line_ = (chip_line_ + 1) % kLines;
    size_t line = static_cast<size_t>(chip_line_);
    // The view is only told when a line's row byte or pulse count differs from the last cycle.
    bool changed = line_row_[line] != latched_595_ || line_pulses_[line] != pulses;
    line_row_[line] = latched_595_;
    if (first_row_ns_ == 0 && row_line(latched_595_) >= 0) first_row_ns_ = at_ns;
    line_pulses_[line] = pulses;
    timing_.gclk_pulses = pulses;
    timing_.gclk_period_ps = period_ps;
    timing_.lines++;
    if (chip_line_ == 0) {
        if (last_cycle_start_) timing_.cycle_ns = at_ns - last_cycle_start_;
        last_cycle_start_ = at_ns;
    }
    if (changed) panel_changed();
}

uint16_t LedMatrix::pwm(int x, int y, int colour) const {
    return memory_[x / kLines][x % kLines][channel_of_row(y)][colour];
}

// The chip line that showed a row in the last cycle (the first one, -1 for
// none) and the share of a full line's grayscale clocks it had.
int LedMatrix::shown_line(int row, double* fraction) const {
    for (int line = 0; line < kLines; line++) {
        const size_t l = static_cast<size_t>(line);
        if (row_line(line_row_[l]) != row) continue;
        *fraction = std::min<double>(line_pulses_[l], kGclkPerLine) / kGclkPerLine;
        return line;
    }
    return -1;
}

double LedMatrix::line_light(int line, double fraction, int x, int y, int colour) const {
    // Linear light is the PWM value scaled to 0..1 times the share of clocks the line got.
    return fraction * memory_[x / kLines][line][channel_of_row(y)][colour] / 65535.0;
}

double LedMatrix::lit(int x, int y) const {
    (void)y;
    double fraction = 0;
    // The column picks the scan line and the row is ignored; with outputs off or no line shown the
    // result is 0.
    return enabled_ && shown_line(x % kLines, &fraction) >= 0 ? fraction : 0;
}

double LedMatrix::light(int x, int y, int colour) const {
    double fraction = 0;
    if (!enabled_) return 0;
    const int line = shown_line(x % kLines, &fraction);
    return line < 0 ? 0 : line_light(line, fraction, x, y, colour);
}

PanelPicture LedMatrix::panel_picture() const {
    PanelPicture p;
    p.width = kWidth;
    p.height = kHeight;
    p.style = PanelStyle::LedDots;
    p.scale = 8;
    p.rgb.assign(static_cast<size_t>(kWidth * kHeight), 0);
    if (!enabled_) return p;
    // Each row's line is looked up once per picture, not once per LED.
    int line_of_row[kLines];
    double fraction[kLines];
    // LEDs on rows with no line stay black.
    for (int row = 0; row < kLines; row++) line_of_row[row] = shown_line(row, &fraction[row]);
    for (int y = 0; y < kHeight; y++) {
        for (int x = 0; x < kWidth; x++) {
            const int row = x % kLines, line = line_of_row[row];
            if (line < 0) continue;
            uint32_t rgb = 0;
            for (int c = 0; c < 3; c++) {  // blue, green, red -> bits 0, 8, 16
                double v = line_light(line, fraction[row], x, y, c);
                // Gamma 1/2.2 maps linear light to display levels: v 0.5 gives 255 x 0.7297,
                // rounded to 186.
                auto level = static_cast<uint32_t>(lround(255.0 * pow(v, 1.0 / 2.2)));
                rgb |= std::min<uint32_t>(level, 255) << (8 * c);
            }
            p.rgb[static_cast<size_t>(y * kWidth + x)] = rgb;
        }
    }
    return p;
}

}  // namespace vantrel_devices
