/*
 * Emulates a charger on I2C1 as an array of byte registers seeded from a table of power-on values.
 * update() does the main work. It first moves the battery's charge by the previous battery current
 * over the virtual time since its last call. It then derives charge state, battery and input
 * current and system voltage, writes the status registers, raises flags for changed status bits
 * and, with the ADC on, fills the measurement registers. Input changes, register resets and each
 * I2C transaction start call update, so the battery sees a current that is constant between calls.
 * Flags pulse the INT pin low, and a write to register 0x11 schedules shutdown, ship mode or a
 * power cycle at the next stop.
 */
#include "bq25798.h"

#include <algorithm>
#include <cmath>

#include "chip.h"

namespace vantrel_devices {

namespace {
// Power-on values of the one-cell configuration (register: value).
constexpr struct {
    uint8_t reg, value;
} kDefaults[] = {
    {0x00, 0x0C},                // VSYSMIN 3500 mV
    {0x01, 0x01}, {0x02, 0xA4},  // VREG 4200 mV
    {0x03, 0x00}, {0x04, 0x64},  // ICHG 1000 mA
    {0x05, 0x24},                // VINDPM 3600 mV
    {0x06, 0x01}, {0x07, 0x2C},  // IINDPM 3000 mA
    {0x08, 0xC3},                // VBAT_LOWV, IPRECHG 120 mA
    {0x09, 0x05},                // ITERM 200 mA
    {0x0A, 0x23}, {0x0B, 0x00}, {0x0C, 0xDC}, {0x0D, 0x4B}, {0x0E, 0x3D},
    {0x0F, 0xA2},  // EN_AUTO_IBATDIS, EN_CHG, EN_TERM
    {0x10, 0x85},  // VBUS_BACKUP, WATCHDOG 40 s
    {0x11, 0x40},  // AUTO_INDET_EN
    {0x14, 0x16},  // IBAT_REG, EN_IINDPM, EN_EXTILIM
    {0x15, 0xAA}, {0x16, 0xC0}, {0x17, 0x7A}, {0x18, 0x54},
    {0x2E, 0x30},  // ADC off
    {0x48, 0x19},  // PN 3 (BQ25798), DEV_REV 1
};
constexpr uint8_t kStatus0 = 0x1B, kFlag0 = 0x22, kFlagLast = 0x27, kMask0 = 0x28;
constexpr uint8_t kChgNot = 0, kChgPre = 2, kChgFast = 3, kChgTaper = 4, kChgTerm = 7;
constexpr uint8_t kVbusStatUnknownAdapter = 5;
constexpr double kEfficiency = 0.9;

// Registers below the status block and the mask range 0x28..0x30 take writes. Status and flag
// registers are read-only, so a write there only lands in writes_.
bool writable(uint8_t r) { return r < 0x1B || (r >= 0x28 && r <= 0x30); }
}  // namespace

Bq25798::Bq25798(Battery* battery, const Bq25798Config& config) : battery_(battery), config_(config) {
    reset_registers();
}

Bq25798::~Bq25798() { detach(); }

void Bq25798::reset_registers() {
    std::fill(std::begin(regs_), std::end(regs_), 0);
    for (auto& d : kDefaults) regs_[d.reg] = d.value;
    charge_state_ = kChgNot;
    // With status_word_ at 0, the next update treats every set status bit as a change.
    status_word_ = 0;
}

void Bq25798::power_on() {
    reset_registers();
    action_ = ChargerAction::None;
    writes_.clear();
    int_ev_ = act_ev_ = 0;  // events of an earlier run are gone
    last_ns_ = vcpu_time_ns();
    ptr_ = 0;
    ibat_ma_ = ibus_ma_ = 0;
    update();
    // The update above raises flags for everything that differs from the zeroed status word.
    // Clearing the flag registers afterwards starts the run with none pending.
    std::fill(regs_ + kFlag0, regs_ + kFlagLast + 1, 0);  // nothing changed yet
}

void Bq25798::attach() {
    vantrel_chip::chip_i2c1_attach(this);
    vantrel_chip::chip_gpio_set_input(kIntPort, kIntPin, true);  // open drain, pulled up
    attached_ = true;
    power_on();
}

void Bq25798::detach() {
    if (!attached_) return;
    attached_ = false;
    if (vantrel_chip::chip_is_open()) vantrel_chip::chip_i2c1_detach(this);
}

void Bq25798::set_usb(UsbInput usb) {
    // The first update settles the battery's charge under the old input; the second computes the
    // currents for the new one.
    update();
    config_.usb = usb;
    update();
}

void Bq25798::set_vbus(uint32_t mv, uint32_t max_ma) {
    update();
    config_.usb = mv ? UsbInput::UsbC : UsbInput::None;
    config_.usb_mv = mv;
    config_.usb_source_max_ma = max_ma;
    update();
}

void Bq25798::put16(uint8_t index, int32_t value) {
    // The value is clamped to 16-bit two's complement and stored high byte first, so -200 mA
    // becomes 0xFF 0x38.
    uint16_t v = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(value, -32768, 32767)));
    regs_[index] = static_cast<uint8_t>(v >> 8);
    regs_[index + 1] = static_cast<uint8_t>(v);
}

void Bq25798::update() {
    uint64_t now = vcpu_time_ns();
    // flow uses ibat_ma_ from the previous update, the current that actually flowed over this
    // stretch of time.
    if (now > last_ns_ && battery_ && battery_->present()) battery_->flow(ibat_ma_, now - last_ns_);
    last_ns_ = now;

    const bool vbus = config_.usb != UsbInput::None && config_.usb_mv > 0;
    const uint32_t usb_mv = config_.usb_mv;
    const bool present = battery_ && battery_->present();
    const bool en_chg = regs_[0x0F] & 0x20, hiz = regs_[0x0F] & 0x04, en_term = regs_[0x0F] & 0x02;
    // Register fields are scaled to mV and mA here: VREG 0x01A4 is 420 * 10 = 4200 mV, ICHG 0x0064
    // is 1000 mA, IINDPM 0x012C is 3000 mA, IPRECHG 3 * 40 is 120 mA and ITERM 5 * 40 is 200 mA.
    const uint32_t vreg = (reg16(0x01) & 0x7FFU) * 10, ichg = (reg16(0x03) & 0x1FFU) * 10;
    const uint32_t iindpm = (reg16(0x06) & 0x1FFU) * 10, iprechg = (regs_[0x08] & 0x3FU) * 40;
    const uint32_t iterm = (regs_[0x09] & 0x1FU) * 40;
    const uint32_t vsysmin = 2500 + (regs_[0x00] & 0x3FU) * 250;
    const uint32_t load = config_.system_load_ma;
    const uint32_t ocv = present ? battery_->open_circuit_mv() : 0;

    uint8_t state = kChgNot;
    int32_t ibat = 0;
    uint32_t vsys;
    if (vbus && !hiz) {
        uint32_t input_ma = std::min(iindpm, config_.usb_source_max_ma);
        // Input power after efficiency, less the load's power, is what is left for charging, and
        // dividing by the cell voltage (at least 2500 mV) gives the current. Example: 3000 mA at
        // 5000 mV is 13500 mW after 0.9; a 500 mA load at 3800 mV takes 1900 mW, leaving 11600 mW,
        // or about 3052 mA at 3800 mV.
        double spare_mw = input_ma * double(usb_mv) * kEfficiency / 1000.0 - load * double(std::max(vsysmin, ocv)) / 1000.0;
        uint32_t avail = present && spare_mw > 0 ? static_cast<uint32_t>(spare_mw * 1000.0 / std::max<uint32_t>(ocv, 2500)) : 0;
        if (present && en_chg) {
            // With VREG 4200 mV, a terminated charge stays terminated while the cell is above 4100
            // mV.
            if (charge_state_ == kChgTerm && ocv + 100 > vreg) {
                state = kChgTerm;  // stays done until the cell falls below the recharge threshold
            } else if (ocv < 3000) {
                state = kChgPre, ibat = static_cast<int32_t>(std::min(iprechg, avail));
            } else {
                // This is the current the internal resistance allows before the terminal voltage
                // reaches VREG: (4200 - 4100) mV / 0.12 ohm is about 833 mA. While it exceeds the
                // constant-current limit, charging is fast at that limit. Otherwise it tapers at
                // this current, and with termination on it stops once the current falls under
                // ITERM.
                double cv = (double(vreg) - ocv) / battery_->resistance_ohm();
                uint32_t cc = std::min(ichg, avail);
                if (cv >= cc) {
                    state = kChgFast, ibat = static_cast<int32_t>(cc);
                } else {
                    ibat = static_cast<int32_t>(std::max(0.0, cv));
                    state = en_term && static_cast<uint32_t>(ibat) < iterm ? kChgTerm : kChgTaper;
                    if (state == kChgTerm) ibat = 0;
                }
            }
        }
        uint32_t vbat = present ? battery_->voltage_mv(ibat) : 0;
        vsys = std::max(vsysmin, vbat);
        // Input current is the battery power grossed up for efficiency plus the load power,
        // divided by VBUS.
        ibus_ma_ = static_cast<int32_t>((ibat * double(vbat) / kEfficiency + load * double(vsys)) / usb_mv);
    } else {
        ibus_ma_ = 0;
        // Without input, the load is drawn from the cell as a negative battery current.
        if (present) ibat = -static_cast<int32_t>(load);  // VSYS follows the battery
        vsys = present ? battery_->voltage_mv(ibat) : 0;
    }
    charge_state_ = state;
    ibat_ma_ = ibat;
    // vbat is recomputed with the final battery current, which may have become 0 on termination.
    const uint32_t vbat = present ? battery_->voltage_mv(ibat) : 0;

    // Status 1B-1F.
    const double t = present ? battery_->temperature_c() : 25.0;
    uint8_t s[5] = {};
    if (vbus) s[0] |= 0x01 | 0x02 | 0x08;  // VBUS and AC1 present, power good
    // The charge state sits in bits 7:5 of the second status register.
    s[1] = static_cast<uint8_t>(state << 5);
    if (vbus) s[1] |= static_cast<uint8_t>(kVbusStatUnknownAdapter << 1) | 0x01;  // BC1.2 done
    if (present) s[2] |= 0x01;
    if (vsys <= vsysmin && (!present || vbat < vsysmin)) s[3] |= 0x10;  // VSYS in minimal regulation
    if (t >= 60) s[4] |= 0x01;
    else if (t >= 45) s[4] |= 0x02;
    else if (t < -10) s[4] |= 0x08;
    else if (t < 10) s[4] |= 0x04;
    std::copy(s, s + 5, regs_ + kStatus0);

    // Changes raise flags: VBUS present (0), power good (3), BC1.2 (8),
    // battery present (9), VBUS status (12), charge status (15).
    uint32_t word = (s[0] & 0x01) | (s[0] & 0x08) | uint32_t(s[1] & 0x01) << 8 | uint32_t(s[2] & 0x01) << 9 |
                    uint32_t((s[1] >> 1) & 0x0F) << 16 | uint32_t(state) << 24;
    uint32_t changed = word ^ status_word_;
    status_word_ = word;
    uint32_t flags = 0;
    // Each changed field sets its own flag bit; flag bit n lands in register kFlag0 + n / 8.
    if (changed & 0x01) flags |= 1U << 0;
    if (changed & 0x08) flags |= 1U << 3;
    if (changed & 0x100) flags |= 1U << 8;
    if (changed & 0x200) flags |= 1U << 9;
    if (changed & 0x0F0000) flags |= 1U << 12;
    if (changed & 0xFF000000U) flags |= 1U << 15;
    if (flags) raise_flags(flags);

    if (regs_[0x2E] & 0x80) {  // ADC_EN: continuous conversion
        put16(0x31, ibus_ma_);
        put16(0x33, ibat);
        put16(0x35, vbus ? static_cast<int32_t>(usb_mv) : 0);
        put16(0x37, vbus ? static_cast<int32_t>(usb_mv) : 0);
        put16(0x39, 0);
        put16(0x3B, static_cast<int32_t>(vbat));
        put16(0x3D, static_cast<int32_t>(vsys));
        // Thermistor: 10 kOhm NTC (B 3435) in the usual divider (5.24 k to
        // REGN, 30.31 k in parallel), as a percentage of REGN.
        double rntc = 10000.0 * std::exp(3435.0 * (1.0 / (t + 273.15) - 1.0 / 298.15));
        double rp = rntc * 30310.0 / (rntc + 30310.0);
        // The divider ratio is stored in steps of 0.0976563 %. At 25 °C, rntc is 10 kOhm, rp is
        // about 7.52 kOhm and the ratio about 58.9 %, stored as 603.
        put16(0x3F, static_cast<int32_t>(std::lround(100.0 * rp / (5240.0 + rp) / 0.0976563)));
        // The die runs 4 °C above ambient per ampere of battery current, stored in 0.5 °C steps.
        double die = t + std::abs(ibat) * 0.004;
        put16(0x41, static_cast<int32_t>(std::lround(die / 0.5)));
    }
}

void Bq25798::raise_flags(uint32_t flags) {
    for (int i = 0; i < 4; i++) regs_[kFlag0 + i] |= static_cast<uint8_t>(flags >> (8 * i));
    uint32_t masks = 0;
    for (int i = 0; i < 4; i++) masks |= uint32_t{regs_[kMask0 + i]} << (8 * i);
    // INT is pulsed only if an unmasked flag was raised, the device is attached, no pulse is under
    // way and the virtual CPU is running. Either way, the flags stay latched in the registers.
    if ((flags & ~masks) == 0 || !attached_ || int_ev_ || !vcpu_is_running()) return;
    vantrel_chip::chip_gpio_set_input(kIntPort, kIntPin, false);
    int_pulses_++;
    // int_ev_ stays non-zero for the length of the pulse, which keeps a second pulse from
    // starting; int_release clears it and lets the pin go high.
    int_ev_ = vcpu_event_schedule(vcpu_time_ns() + kIntPulseNs, int_release, this);
}

void Bq25798::int_release(void* self) {
    auto* d = static_cast<Bq25798*>(self);
    d->int_ev_ = 0;
    vantrel_chip::chip_gpio_set_input(kIntPort, kIntPin, true);
}

void Bq25798::write_reg(uint8_t index, uint8_t value) {
    // Every write is logged, even one to a read-only or out-of-range register.
    writes_.emplace_back(index, value);
    if (index >= kRegs || !writable(index)) return;
    // Bit 6 of register 0x09 resets all registers and recomputes state instead of being stored.
    if (index == 0x09 && (value & 0x40)) {
        reset_registers();
        update();
        return;
    }
    if (index == 0x10) value &= static_cast<uint8_t>(~0x08);  // WD_RST clears itself
    // The flag makes the next i2c_stop look at the mode bits of 0x11.
    if (index == 0x11) reg11_written_ = true;
    regs_[index] = value;
}

bool Bq25798::i2c_start(bool read) {
    if (nack_all) return false;
    update();
    // A write transaction begins with the register pointer. A read continues from the pointer left
    // by the previous transaction, so writing only the pointer and then reading reads from that
    // register.
    expect_pointer_ = !read;
    return true;
}

bool Bq25798::i2c_write(uint8_t byte) {
    if (nack_all) return false;
    if (expect_pointer_) {
        ptr_ = byte;
        expect_pointer_ = false;
    } else {
        // Consecutive data bytes go to consecutive registers.
        write_reg(ptr_++, byte);
    }
    return true;
}

uint8_t Bq25798::i2c_read() {
    uint8_t r = ptr_++;
    if (r >= kRegs) return 0;
    uint8_t v = regs_[r];
    if (r >= kFlag0 && r <= kFlagLast) regs_[r] = 0;  // flags clear when read
    return v;
}

void Bq25798::i2c_stop() {
    if (!reg11_written_) return;
    reg11_written_ = false;
    // Bits 2:1 of 0x11 select the action carried out in act: 1 shutdown, 2 ship mode, 3 power
    // cycle, and 0 does nothing.
    uint8_t mode = (regs_[0x11] >> 1) & 3U;
    if (mode == 0 || act_ev_ || !vcpu_is_running()) return;
    uint64_t delay = (regs_[0x11] & 0x01) ? 0 : 10000000000ULL;  // SDRV_DLY 0: 10 s
    // The action is scheduled at least 1 µs ahead, and only one can be pending at a time.
    act_ev_ = vcpu_event_schedule(vcpu_time_ns() + delay + 1000, act, this);
}

void Bq25798::act(void* self) {
    auto* d = static_cast<Bq25798*>(self);
    d->act_ev_ = 0;
    uint8_t mode = (d->regs_[0x11] >> 1) & 3U;
    // The mode bits are cleared so the action happens once. The update first brings the battery's
    // charge up to this moment before the stop is requested.
    d->regs_[0x11] &= static_cast<uint8_t>(~0x06);
    d->update();
    switch (mode) {
        case 1: d->action_ = ChargerAction::Shutdown; vcpu_request_stop(VcpuStopPowerOff); break;
        case 2: d->action_ = ChargerAction::ShipMode; vcpu_request_stop(VcpuStopPowerOff); break;
        case 3: d->action_ = ChargerAction::PowerCycle; vcpu_request_stop(VcpuStopReset); break;
        default: break;
    }
}

}  // namespace vantrel_devices
