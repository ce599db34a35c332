// SSD1320: the controller of the back OLED panel (160 x 80 pixels, 16 grey
// levels) on SPI1, and the panel glass behind it.
//
// Principle of operation
// ----------------------
// Bytes arrive from SPI1 while chip select (PA6) is driven low; D/C (PC4)
// at the byte's last bit says command (low) or display data (high, also
// when released: the line has a pull-up). Commands are parsed by their
// lengths (a command and its arguments may span several selects, as on the
// chip); data bytes go into the display RAM — 160 rows of 80 bytes, two
// pixels a byte, the even column in the low nibble — at the address
// pointer, which walks the column/row window (0x21, 0x22) in the addressing
// mode (0x20: 0 horizontal, 1 vertical) and wraps inside it. Mode 1 and 2
// frames (data sampled on the falling edge) are taken garbled and counted.
//
// The panel: while the display is on (0xAF) the controller scans frames and
// pulses FR (PC5, an input of the chip) at the start of each frame. The
// frame period is D × K × MUX / Fosc with D from 0xD5's low nibble + 1,
// Fosc = 1.2 MHz + 0.24 MHz × 0xD5's high nibble, K = 0xD9's two phases + 64
// clocks and MUX = 0xA8 + 1 (the product's settings give 10 ms). Each FR
// pulse shows the RAM as it is at that moment; the picture is dark while the
// display is off or the panel supply (VCC_EN, PC0, driven high) is off.
//
// The glass is wired to COM40..COM119 and mirrored in columns, so that the
// product's settings (segment remap 0xA1, COM scan 0xC0, offset 120, start
// line 0) show RAM row y, column x at panel row y, column x; other settings
// shift or mirror the picture as the controller would. Grey level n lights
// for the n-th entry of the grey table (0xBE, 15 entries up to 63; 0xBF and
// reset: linear) — the picture reports levels, panel_picture() the light.
//
// These rules are the model's own reading of the controller; no timing or
// wiring here comes from a datasheet.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "panel_view.h"
#include "spi_bus.h"
#include "vcpu.h"

namespace vantrel_devices {

struct Ssd1320Entry {
    bool data = false;           // display data (D/C high) or one complete command
    std::vector<uint8_t> bytes;  // the command with its arguments, or consecutive data bytes
    bool known = true;           // false: a command byte the controller does not have
    uint64_t at_ns = 0;          // when its first byte arrived
};

class Ssd1320 : public vantrel_chip::SpiBusDevice, public PanelSource {
public:
    static constexpr int kWidth = 160, kHeight = 80;
    static constexpr int kRamRows = 160, kRamColumns = 80;  // columns of two pixels
    static constexpr int kCsPort = 0, kCsPin = 6;           // PA6
    static constexpr int kDcPort = 2, kDcPin = 4;           // PC4
    static constexpr int kFrPort = 2, kFrPin = 5;           // PC5
    static constexpr int kVccPort = 2, kVccPin = 0;         // PC0
    static constexpr uint64_t kFrPulseNs = 20000;

    Ssd1320();
    ~Ssd1320() override;
    // Joins SPI1 and the pins of the open chip (power-on of the controller:
    // every register to its reset value, RAM holds what it powers up with).
    void attach();
    void detach();

    bool spi_frame(uint32_t mosi, const vantrel_chip::SpiWire& wire, uint32_t* miso) override;

    const std::vector<Ssd1320Entry>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Display RAM byte (row 0..159, column 0..79).
    uint8_t ram(int row, int column) const { return ram_[static_cast<size_t>(row * kRamColumns + column)]; }

    // What the panel shows: kWidth * kHeight grey levels 0..15, row-major; all
    // 0 and lit = false while dark. Taken at the last FR pulse (or the last
    // on/off change).
    struct Picture {
        bool lit = false;
        std::vector<uint8_t> level;
        uint8_t contrast = 0;
        uint64_t frame = 0;  // FR pulses so far
    };
    const Picture& picture() const { return picture_; }
    // The picture the RAM gives now (without waiting for the next FR).
    Picture scan() const;

    bool display_on() const { return display_on_; }
    bool supply_on() const;
    uint8_t contrast() const { return contrast_; }
    uint64_t fr_pulses() const { return fr_pulses_; }
    uint64_t frame_period_ns() const;
    uint64_t last_fr_ns() const { return last_fr_ns_; }
    uint64_t garbled_frames() const { return garbled_; }
    uint32_t max_bit_rate_hz() const { return max_bit_rate_; }

    std::string panel_name() const override { return "back"; }
    PanelPicture panel_picture() const override;

private:
    void power_on();
    void command(const std::vector<uint8_t>& c);
    void data(uint8_t b);
    void set_display(bool on);
    void schedule_fr(uint64_t at);
    static void on_fr(void* self);
    static void on_fr_low(void* self);
    void take_picture();

    bool attached_ = false;
    std::array<uint8_t, kRamRows * kRamColumns> ram_{};
    std::vector<Ssd1320Entry> log_;
    std::vector<uint8_t> pending_;  // command bytes so far
    size_t pending_len_ = 0;        // its full length
    bool pending_known_ = true;
    uint64_t pending_at_ = 0;
    bool locked_ = false;
    int col_start_ = 0, col_end_ = kRamColumns - 1, row_start_ = 0, row_end_ = kRamRows - 1;
    int col_ = 0, row_ = 0;
    int addr_mode_ = 0;
    bool display_on_ = false, entire_on_ = false, inverse_ = false;
    bool seg_remap_ = false, com_remap_ = false;
    uint8_t contrast_ = 0x7F;
    int mux_ = 160, offset_ = 0, start_line_ = 0;
    uint8_t clock_ = 0x22, precharge_ = 0x22;
    std::array<uint8_t, 16> gray_{};
    uint64_t fr_pulses_ = 0, last_fr_ns_ = 0, garbled_ = 0;
    uint32_t max_bit_rate_ = 0;
    VcpuEventId fr_ev_ = 0, fr_low_ev_ = 0;
    Picture picture_;
};

}  // namespace vantrel_devices
