// The front LED matrix: 72 x 16 RGB LEDs behind three cascaded scan-type LED
// driver chips (16 channels per colour, frame memory for 24 scan lines) and a
// '595 shift-register chain that powers one scan line at a time.
//
// Principle of operation
// ----------------------
// The link (OCTOSPI1, two data lines): every clock shifts SDI (line 0) into a
// 144-bit chain through the three chips (48 bits each: three 16-bit words);
// LE (line 1) held high for N clocks gives command N when it falls (or when
// the clock stops). Data latch (1) stores each chip's 48 bits at the write
// pointer (scan line = pointer / 16, channel = pointer % 16) and advances the
// pointer, wrapping after scan_line + 1 lines; Vsync (3) returns the pointer
// and the chips' line counter to 0; WriteCfg1..4 (4, 6, 8, 10), taken only
// right after a Preactive (14), store each chip's three words; EnOp (12) and
// DisOp (13) switch the outputs. The chip nearest the input shows columns
// 0-23, the farthest 48-71; in a chip's 48 bits the last word in is red, the
// one before green, the first blue; channel c drives row 15 - c (c < 8) or
// c - 8 (c >= 8).
//
// The scan: each TIM5 update starts a line. A byte shifted into the '595
// chain over SPI2 appears on the row lines at TIM5 channel 2's latch edge;
// each TIM8 burst advances the chips' line counter and shows that line's
// memory, for as many grayscale clocks as the burst has, on whichever row
// the latched byte selects. Row wiring: the byte at position i of the
// board's scan table lights row line (i + 1) mod 24 (the latched byte of a
// line is the one shifted in the line before); 0x20 alone lights none.
// Everything is O(1) per line; the picture is computed when asked.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "octospi_bus.h"
#include "panel_view.h"
#include "spi_bus.h"
#include "timer_bus.h"

namespace vantrel_devices {

class LedMatrix : public vantrel_chip::OctospiBusDevice,
                  public vantrel_chip::SpiBusDevice,
                  public vantrel_chip::TimerListener,
                  public PanelSource {
public:
    static constexpr int kWidth = 72, kHeight = 16, kLines = 24, kChannels = 16, kChips = 3;
    // Grayscale clocks one line needs to show its full PWM value.
    static constexpr uint32_t kGclkPerLine = 138;

    // After chip_open: OCTOSPI1, SPI2, TIM5 and TIM8. detach() before chip_close.
    void attach();
    void detach();
    // Back to power-on (a power cycle of the panel).
    void power_on_reset();
    // The panel's own supply (the board reads it on the panel power line):
    // without it the chips lose their registers and frame memory and the
    // LEDs stay dark; it coming back is a power-on.
    void set_supply(bool on);
    bool supplied() const { return supplied_; }

    // A command as the chips took it (data latches are only counted).
    struct Command {
        int command;
        uint64_t at_ns;
        std::array<uint16_t, 9> words;  // the chain, nearest chip's last word first
    };
    const std::vector<Command>& commands() const { return commands_; }
    uint32_t data_latches() const { return data_latches_; }
    uint32_t vsyncs() const { return vsyncs_; }
    uint32_t write_pointer() const { return write_pointer_; }
    bool output_enabled() const { return enabled_; }
    // value[i] of configuration register n (1-4) of chip k (0 = columns 0-23).
    uint16_t config(int chip, int reg, int index) const { return cfg_[chip][reg - 1][index]; }
    // The PWM value the chips hold for a LED; colour 0 blue, 1 green, 2 red
    // (the frame's byte order).
    uint16_t pwm(int x, int y, int colour) const;
    // Whether the LED's row was powered with grayscale clocks in the last
    // scan cycle, and with which fraction of a full line's clocks.
    double lit(int x, int y) const;
    // Linear light of a LED, 0..1 per colour (PWM x lit).
    double light(int x, int y, int colour) const;

    // The row byte latched for each chip line of the last cycle.
    std::array<int, kLines> row_bytes() const { return line_row_; }
    // When a burst first showed a line on a row (0: never; all lines off until
    // the firmware switches its scan table on).
    uint64_t first_row_ns() const { return first_row_ns_; }
    struct Timing {
        uint64_t line_ns = 0;        // between the last two line starts
        uint64_t cycle_ns = 0;       // between the last two starts of chip line 0
        uint32_t gclk_pulses = 0;    // of the last burst
        uint64_t gclk_period_ps = 0;
        uint64_t latch_offset_ns = 0;  // latch edge after the line start
        uint64_t lines = 0;          // bursts seen
    };
    Timing timing() const { return timing_; }
    // Byte runs on the link: from the first clock to the clock stopping.
    struct Stream {
        uint64_t start_ns, end_ns;
        uint32_t bytes;
    };
    const std::vector<Stream>& streams() const { return streams_; }

    // OctospiBusDevice, SpiBusDevice, TimerListener
    void octospi_byte(uint8_t value, unsigned lines, uint64_t start_ns, uint64_t clock_ps) override;
    void octospi_idle(uint64_t at_ns) override;
    bool spi_frame(uint32_t mosi, const vantrel_chip::SpiWire& wire, uint32_t* miso) override;
    void timer_update(int timer, uint64_t at_ns, uint32_t outputs, const uint32_t compare[4],
                      uint64_t tick_ps) override;
    void timer_burst(int timer, uint64_t at_ns, uint32_t pulses, uint64_t period_ps) override;
    bool timer_wants_updates(int timer) const override { return timer == 5; }

    // PanelSource
    std::string panel_name() const override { return "front"; }
    PanelPicture panel_picture() const override;

private:
    void clear_chip_state();
    int shown_line(int row, double* fraction) const;
    double line_light(int line, double fraction, int x, int y, int colour) const;
    void clock(bool sdi, bool le);
    void command(int n, uint64_t at_ns);
    uint16_t chain_word(int i) const;
    void apply_latch(uint64_t t);
    static int row_line(int row_byte);

    // The 144-bit chain: bit 0 is the bit shifted in last.
    unsigned __int128 chain_lo_ = 0;
    uint16_t chain_hi_ = 0;
    int le_count_ = 0;
    uint64_t clock_ns_ = 0;
    bool preactive_ = false;
    bool enabled_ = false;
    uint16_t cfg_[kChips][4][3] = {};
    uint16_t memory_[kChips][kLines][kChannels][3] = {};  // [chip][line][channel][blue, green, red]
    uint32_t write_pointer_ = 0;
    uint32_t data_latches_ = 0, vsyncs_ = 0;
    std::vector<Command> commands_;
    std::vector<Stream> streams_;
    bool streaming_ = false;

    // Scan state.
    int shift_595_ = 0x20, latched_595_ = 0x20;
    uint64_t latch_at_ = UINT64_MAX;
    int chip_line_ = -1;
    std::array<int, kLines> line_row_{};
    std::array<uint32_t, kLines> line_pulses_{};
    uint64_t last_line_start_ = 0, last_cycle_start_ = 0;
    Timing timing_;
    bool attached_ = false;
    bool supplied_ = true;
    uint64_t first_row_ns_ = 0;
};

}  // namespace vantrel_devices
