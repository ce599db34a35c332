/*
 * Models an SSD1320 OLED controller and its panel. Bytes on SPI1 sent while chip select is low
 * become either commands or display RAM writes, chosen by the D/C pin. Command bytes are grouped
 * by their argument counts, logged, and then applied to the registers. While the display is on, a
 * chain of scheduled events pulses FR once per frame period, and each pulse scans the RAM through
 * the current mapping into a Picture of grey levels. panel_picture() turns that last Picture into
 * RGB light using the grey table and contrast; attach() joins SPI1 and resets every register and
 * the RAM pattern.
 */
#include "ssd1320.h"

#include <algorithm>
#include <cmath>

#include "chip.h"

namespace vantrel_devices {

namespace vc = vantrel_chip;

namespace {
// Argument bytes of each command; -1: not a command of this controller.
int argument_count(uint8_t c) {
    // Gives the number of argument bytes after the opcode, which spi_frame() uses to know when a
    // command is complete. For example, 0x21 takes a start and an end column, so it arrives as
    // three bytes in all.
    switch (c) {
        case 0x20: case 0x81: case 0xA2: case 0xA8: case 0xAD: case 0xBC: case 0xD3: case 0xD5: case 0xD9:
        case 0xDA: case 0xDB: case 0xFD:
            return 1;
        case 0x21: case 0x22: return 2;
        case 0xD8: return 3;
        case 0xBE: return 15;
        case 0xA0: case 0xA1: case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAE: case 0xAF: case 0xBF:
        case 0xC0: case 0xC8: case 0xE3: case 0x2E: case 0x2F:
            return 0;
        default: return -1;
    }
}

// Fills the reset grey table: entry 0 is dark and entry i drives 3 + 4i, so entry 1 gives 7 and
// entry 15 gives 63, the highest drive the table allows.
void linear_gray(std::array<uint8_t, 16>& g) {
    for (int i = 0; i < 16; i++) g[static_cast<size_t>(i)] = static_cast<uint8_t>(i == 0 ? 0 : 3 + 4 * i);
}
}  // namespace

// Power-on in the constructor gives the registers and RAM defined values even before attach().
Ssd1320::Ssd1320() { power_on(); }

Ssd1320::~Ssd1320() { detach(); }

void Ssd1320::power_on() {
    // What the RAM holds after power-up is not defined; a fixed pattern makes
    // a missing clear visible and keeps runs reproducible.
    uint32_t x = 0x13201320U;
    // An xorshift generator (shifts 13, 17, 5) from a fixed seed; each RAM byte takes the low byte
    // of the next state, so every power-on gives the same pattern.
    for (auto& b : ram_) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    pending_.clear();
    pending_len_ = 0;
    locked_ = false;
    // The address window covers the whole RAM, so a plain data stream after reset fills row 0
    // first, then row 1, and so on.
    col_start_ = 0, col_end_ = kRamColumns - 1, row_start_ = 0, row_end_ = kRamRows - 1;
    col_ = row_ = 0;
    addr_mode_ = 0;
    display_on_ = entire_on_ = inverse_ = false;
    seg_remap_ = com_remap_ = false;
    contrast_ = 0x7F;
    mux_ = 160, offset_ = 0, start_line_ = 0;
    clock_ = 0x22, precharge_ = 0x22;
    linear_gray(gray_);
    fr_pulses_ = 0, last_fr_ns_ = 0, garbled_ = 0, max_bit_rate_ = 0;
    picture_ = Picture{};
    picture_.level.assign(kWidth * kHeight, 0);
}

void Ssd1320::attach() {
    // Attaching twice first cancels the FR events of the earlier run.
    if (attached_) detach();
    power_on();
    log_.clear();
    vc::chip_spi_attach(1, this);
    vc::chip_gpio_set_input(kFrPort, kFrPin, false);
    attached_ = true;
}

void Ssd1320::detach() {
    if (!attached_) return;
    if (fr_ev_) vcpu_event_cancel(fr_ev_);
    if (fr_low_ev_) vcpu_event_cancel(fr_low_ev_);
    fr_ev_ = fr_low_ev_ = 0;
    // Leaves SPI1 only while the chip is still open.
    if (vc::chip_is_open()) vc::chip_spi_detach(1, this);
    attached_ = false;
}

bool Ssd1320::supply_on() const {
    // The panel counts as powered only while the chip drives the VCC enable pin high; a released
    // or low pin keeps the picture dark.
    return attached_ && vc::chip_is_open() && vc::chip_gpio_drive(kVccPort, kVccPin) == vc::PinDrive::High;
}

bool Ssd1320::spi_frame(uint32_t mosi, const vc::SpiWire& wire, uint32_t*) {
    // Bytes sent while chip select is not driven low are dropped without being logged.
    if (vc::chip_gpio_drive(kCsPort, kCsPin) != vc::PinDrive::Low) return false;
    max_bit_rate_ = std::max(max_bit_rate_, wire.bit_rate_hz);
    uint8_t b = static_cast<uint8_t>(mosi);
    // Any frame that is not 8 bits, or has CPOL differing from CPHA, stores the byte shifted left
    // by one with a 1 in bit 0, and counts it in garbled_frames().
    if (wire.bits != 8 || wire.cpol != wire.cpha) {
        // Sampled on the wrong edge or with the wrong frame size: one bit off.
        b = static_cast<uint8_t>((mosi << 1) | 1U);
        garbled_++;
    }
    // D/C counts as data unless it is driven low, which matches the pull-up on the line.
    bool is_data = vc::chip_gpio_drive(kDcPort, kDcPin) != vc::PinDrive::Low;
    if (is_data) {
        data(b);
        return false;  // write-only interface: MISO is not driven
    }
    // The first byte of a command sets the expected length. An unknown opcode gives n = -1, so its
    // length is 1; it is logged alone with known = false and never executed. pending_ survives
    // data bytes and chip-select gaps, so arguments may follow later.
    if (pending_.empty()) {
        int n = argument_count(b);
        pending_known_ = n >= 0;
        pending_len_ = static_cast<size_t>(std::max(n, 0)) + 1;
        pending_at_ = wire.end_ns;
    }
    pending_.push_back(b);
    if (pending_.size() == pending_len_) {
        Ssd1320Entry e;
        e.bytes = pending_;
        e.known = pending_known_;
        e.at_ns = pending_at_;
        log_.push_back(std::move(e));
        // The command is applied only after its last argument arrives; the log entry is written
        // first, so it also records commands that are ignored while locked.
        if (pending_known_) command(pending_);
        pending_.clear();
    }
    return false;
}

void Ssd1320::data(uint8_t b) {
    // Consecutive data bytes are merged into one log entry, which is stamped with the time of its
    // first byte.
    if (log_.empty() || !log_.back().data) {
        Ssd1320Entry e;
        e.data = true;
        e.at_ns = vcpu_time_ns();
        log_.push_back(std::move(e));
    }
    log_.back().bytes.push_back(b);
    // While locked, data is still logged, but it neither reaches the RAM nor moves the pointer.
    if (locked_) return;
    ram_[static_cast<size_t>(row_ * kRamColumns + col_)] = b;
    // Advances a coordinate and wraps it to lo past hi, reporting the wrap so that the other
    // coordinate steps. In horizontal mode, a full column run moves to the next row; after
    // row_end, the pointer returns to row_start.
    auto step = [](int& v, int lo, int hi) {
        if (++v > hi) {
            v = lo;
            return true;
        }
        return false;
    };
    if (addr_mode_ == 1) {
        if (step(row_, row_start_, row_end_)) step(col_, col_start_, col_end_);
    } else {
        if (step(col_, col_start_, col_end_)) step(row_, row_start_, row_end_);
    }
}

void Ssd1320::command(const std::vector<uint8_t>& c) {
    uint8_t op = c[0];
    // A locked controller drops every command except 0xFD, but that command's log entry was
    // already made in spi_frame().
    if (locked_ && op != 0xFD) return;  // locked: only the unlock command is taken
    switch (op) {
        // Bit 2 of the argument locks the controller; any value with bit 2 clear unlocks it.
        case 0xFD: locked_ = (c[1] & 0x04) != 0; break;
        case 0x20: addr_mode_ = c[1] & 1; break;
        case 0x21:
            // Both limits are clamped into the RAM, and the end is never below the start. For
            // example, 0x21 90 10 gives the window 79..79. Setting the window also moves the
            // pointer to its start.
            col_start_ = std::min<int>(c[1], kRamColumns - 1);
            col_end_ = std::max(col_start_, std::min<int>(c[2], kRamColumns - 1));
            col_ = col_start_;
            break;
        case 0x22:
            row_start_ = std::min<int>(c[1], kRamRows - 1);
            row_end_ = std::max(row_start_, std::min<int>(c[2], kRamRows - 1));
            row_ = row_start_;
            break;
        case 0x81: contrast_ = c[1]; break;
        case 0xA0: case 0xA1: seg_remap_ = op == 0xA1; break;
        case 0xA2: start_line_ = c[1] % kRamRows; break;
        case 0xA4: case 0xA5: entire_on_ = op == 0xA5; break;
        case 0xA6: case 0xA7: inverse_ = op == 0xA7; break;
        // The argument is the multiplex ratio minus one. An argument of 79 gives mux 80, which is
        // exactly the panel height; smaller values leave the lower panel rows dark in scan().
        case 0xA8: mux_ = std::clamp<int>(c[1] + 1, 16, kRamRows); break;
        case 0xAE: case 0xAF: set_display(op == 0xAF); break;
        case 0xBE:
            // The 15 arguments fill entries 1..15, and each is masked to 6 bits; entry 0 stays
            // dark whatever is sent.
            gray_[0] = 0;
            for (int i = 1; i < 16; i++) gray_[static_cast<size_t>(i)] = c[static_cast<size_t>(i)] & 0x3F;
            break;
        case 0xBF: linear_gray(gray_); break;
        case 0xC0: case 0xC8: com_remap_ = op == 0xC8; break;
        case 0xD3: offset_ = c[1] % kRamRows; break;
        case 0xD5: clock_ = c[1]; break;
        case 0xD9: precharge_ = c[1]; break;
        default: break;  // analog settings: no effect on what the model shows
    }
    // Settings that change the look show from the next FR pulse on.
}

uint64_t Ssd1320::frame_period_ns() const {
    // Worked with the reset values 0x22 and 0x22 and mux 160: Fosc is 1.68 MHz, D is 3 and K is
    // 68, so the period is 3 × 68 × 160 / 1.68e6 s ≈ 19.43 ms.
    double fosc = 1.2e6 + 0.24e6 * (clock_ >> 4);
    double d = (clock_ & 0xF) + 1;
    double k = (precharge_ & 0xF) + (precharge_ >> 4) + 64;
    return static_cast<uint64_t>(std::llround(d * k * mux_ / fosc * 1e9));
}

// Repeating the current on/off state does nothing. Turning the display on starts the FR chain one
// frame period later; turning it off cancels both pending edges and releases FR low.
void Ssd1320::set_display(bool on) {
    if (on == display_on_) return;
    display_on_ = on;
    if (on) {
        schedule_fr(vcpu_time_ns() + frame_period_ns());
    } else {
        if (fr_ev_) vcpu_event_cancel(fr_ev_);
        if (fr_low_ev_) vcpu_event_cancel(fr_low_ev_);
        fr_ev_ = fr_low_ev_ = 0;
        vc::chip_gpio_set_input(kFrPort, kFrPin, false);
    }
    // Taken at once, so the picture goes dark or lit without waiting for an FR pulse.
    take_picture();
}

void Ssd1320::schedule_fr(uint64_t at) { fr_ev_ = vcpu_event_schedule(at, on_fr, this); }

void Ssd1320::on_fr(void* self) {
    auto* s = static_cast<Ssd1320*>(self);
    s->fr_ev_ = 0;
    s->fr_pulses_++;
    s->last_fr_ns_ = vcpu_time_ns();
    vc::chip_gpio_set_input(kFrPort, kFrPin, true);
    // FR stays high for kFrPulseNs; its falling edge is a separate event whose ID is kept, so
    // detach() and display-off can cancel it.
    s->fr_low_ev_ = vcpu_event_schedule(vcpu_time_ns() + kFrPulseNs, on_fr_low, s);
    s->take_picture();
    // The next pulse uses the period computed now, so a clock, precharge or mux change affects the
    // frame after this one.
    s->schedule_fr(vcpu_time_ns() + s->frame_period_ns());
}

void Ssd1320::on_fr_low(void* self) {
    auto* s = static_cast<Ssd1320*>(self);
    s->fr_low_ev_ = 0;
    vc::chip_gpio_set_input(kFrPort, kFrPin, false);
}

Ssd1320::Picture Ssd1320::scan() const {
    Picture p;
    p.lit = display_on_ && supply_on();
    p.contrast = contrast_;
    p.frame = fr_pulses_;
    p.level.assign(kWidth * kHeight, 0);
    if (!p.lit) return p;
    // Panel rows past the multiplex ratio keep level 0.
    for (int y = 0; y < kHeight && y < mux_; y++) {
        int com = com_remap_ ? 119 - y : 40 + y;
        int row = (start_line_ + com + offset_) % kRamRows;
        for (int x = 0; x < kWidth; x++) {
            // Without segment remap the columns are mirrored, so x = 0 reads RAM pixel 159.
            int rx = seg_remap_ ? x : kWidth - 1 - x;
            uint8_t b = ram_[static_cast<size_t>(row * kRamColumns + rx / 2)];
            // Pixel rx sits in byte rx / 2; an odd rx uses the high nibble. Entire-on forces level
            // 15 first, and inverse is then applied on top of it.
            int level = (rx & 1) ? b >> 4 : b & 0xF;
            if (entire_on_) level = 15;
            if (inverse_) level = 15 - level;
            p.level[static_cast<size_t>(y * kWidth + x)] = static_cast<uint8_t>(level);
        }
    }
    return p;
}

void Ssd1320::take_picture() {
    Picture now = scan();
    // An unchanged look only updates the frame count, so panel_changed() fires only when lit,
    // contrast or a level differs.
    bool same = now.lit == picture_.lit && now.contrast == picture_.contrast && now.level == picture_.level;
    uint64_t frame = now.frame;
    if (same) {
        picture_.frame = frame;
        return;
    }
    picture_ = std::move(now);
    panel_changed();
}

PanelPicture Ssd1320::panel_picture() const {
    PanelPicture out;
    out.width = kWidth;
    out.height = kHeight;
    out.style = PanelStyle::Oled;
    out.scale = 4;
    out.rgb.assign(static_cast<size_t>(kWidth * kHeight), 0);
    if (!picture_.lit) return out;
    // Light follows the grey table's drive (up to 63) and, more gently, the
    // contrast current; shown in sRGB as the eye takes it.
    double gain = 0.5 + 0.5 * picture_.contrast / 255.0;
    // With the reset contrast 0x7F, the gain is about 0.749. A level that drives 63 gives light
    // 1.0 and v = round(255 × 0.749) = 191, while a drive of 7 gives about 0.37 before the gain.
    for (size_t i = 0; i < out.rgb.size(); i++) {
        double light = gray_[picture_.level[i]] / 63.0;
        auto v = static_cast<uint32_t>(std::lround(255.0 * std::pow(light, 1 / 2.2) * gain));
        out.rgb[i] = (v << 16) | (v << 8) | v;
    }
    return out;
}

}  // namespace vantrel_devices
