/*
 * Models I2C1 as a bus controller. A START written to CR2 begins the address phase on a scheduled
 * vCPU event, and step() then moves phase_ from Address through Byte, WaitTx or WaitRxRead to
 * Counted. The data register accesses move a transfer on at the points where the clock would be
 * stretched, and after_byte() picks between another byte, a reload, an automatic STOP and TC.
 * Devices in `devices` answer the address and the start, read, write and stop calls. update_irq()
 * runs after each event and register write and compares ISR against the CR1 enables for the two
 * NVIC lines.
 */
#include "i2c.h"

#include <algorithm>

#include "chip_state.h"

namespace vantrel_chip {

namespace {
constexpr int kIrqEv = 55, kIrqEr = 56;  // I2C1_EV, I2C1_ER
constexpr uint32_t kEnr = 0x9C, kRstr = 0x74, kEnBit = 21;  // APB1ENR1 / APB1RSTR1 I2C1
constexpr uint32_t CR1_PE = 1U << 0, CR1_TXIE = 1U << 1, CR1_RXIE = 1U << 2, CR1_NACKIE = 1U << 4,
                   CR1_STOPIE = 1U << 5, CR1_TCIE = 1U << 6, CR1_ERRIE = 1U << 7;
constexpr uint32_t CR2_RD_WRN = 1U << 10, CR2_START = 1U << 13, CR2_STOP = 1U << 14, CR2_RELOAD = 1U << 24,
                   CR2_AUTOEND = 1U << 25;
constexpr uint32_t ISR_TXE = 1U << 0, ISR_TXIS = 1U << 1, ISR_RXNE = 1U << 2, ISR_NACKF = 1U << 4,
                   ISR_STOPF = 1U << 5, ISR_TC = 1U << 6, ISR_TCR = 1U << 7, ISR_BERR = 1U << 8,
                   ISR_ARLO = 1U << 9, ISR_OVR = 1U << 10, ISR_BUSY = 1U << 15, ISR_DIR = 1U << 16;
// Only these flags clear through ICR (0x1C). TC and TCR clear through CR2 writes, and TXE, TXIS
// and RXNE clear through the data registers.
constexpr uint32_t kClearable = ISR_NACKF | ISR_STOPF | ISR_BERR | ISR_ARLO | ISR_OVR;
// NBYTES is CR2 bits 23:16, so one run moves 0 to 255 bytes.
uint32_t nbytes(uint32_t cr2) { return (cr2 >> 16) & 0xFFU; }
}  // namespace

// Registers answer only when the enable bit is set and the reset bit is clear.
bool I2c::clocked() const {
    const Rcc& r = chip().rcc;
    return r.clock_on(kEnr, kEnBit) && !r.in_reset(kRstr, kEnBit);
}

// A selected oscillator that is not ready yields 0 Hz, which makes bit_ns() return kNever and
// stalls start().
uint32_t I2c::kernel_hz() const {
    Rcc& r = chip().rcc;
    switch ((r.peek32(0xE0) >> 10) & 3U) {  // RCC_CCIPR1.I2C1SEL
        case 0: return r.pclk_hz(1);
        case 1: return r.sysclk_hz();
        case 2: return r.ready(Osc::HSI16) ? 16000000 : 0;
        default: return r.ready(Osc::MSIK) ? r.osc_hz(Osc::MSIK) : 0;
    }
}

// One SCL period: (SCLL + 1) + (SCLH + 1) prescaled clocks plus the sync
// delays the block adds (about two kernel clocks per edge).
uint64_t I2c::bit_ns() const {
    // For example, PRESC=1, SCLL=9 and SCLH=9 give presc 2 and 10+10 periods, so clocks = 2*20+4 =
    // 44. At 16 MHz that is 44e9/16e6 = 2750 ns, with the division rounded up.
    uint32_t hz = kernel_hz();
    if (hz == 0) return kNever;
    uint64_t presc = ((timingr_ >> 28) & 0xFU) + 1;
    uint64_t scll = (timingr_ & 0xFFU) + 1, sclh = ((timingr_ >> 8) & 0xFFU) + 1;
    uint64_t clocks = presc * (scll + sclh) + 4;
    return (clocks * 1000000000ULL + hz - 1) / hz;
}

// ISR is built from flags_ plus the live booleans. DIR is always masked off because the model only
// acts as controller.
uint32_t I2c::isr() const {
    uint32_t v = flags_;
    if (txe_) v |= ISR_TXE;
    if (txis_) v |= ISR_TXIS;
    if (rxne_) v |= ISR_RXNE;
    if (busy_) v |= ISR_BUSY;
    return v & ~ISR_DIR;
}

// The NVIC lines are touched only when the computed level differs from the cached ev_line_ or
// er_line_.
void I2c::update_irq() {
    uint32_t v = isr();
    bool ev = ((cr1_ & CR1_TXIE) && (v & ISR_TXIS)) || ((cr1_ & CR1_RXIE) && (v & ISR_RXNE)) ||
              ((cr1_ & CR1_NACKIE) && (v & ISR_NACKF)) || ((cr1_ & CR1_STOPIE) && (v & ISR_STOPF)) ||
              ((cr1_ & CR1_TCIE) && (v & (ISR_TC | ISR_TCR)));
    bool er = (cr1_ & CR1_ERRIE) && (v & (ISR_BERR | ISR_ARLO | ISR_OVR));
    if (ev != ev_line_) chip().nvic.set_line(kIrqEv, ev_line_ = ev);
    if (er != er_line_) chip().nvic.set_line(kIrqEr, er_line_ = er);
}

// When cancel_events is false, a pending event id is dropped without being cancelled. The
// configuration registers are zeroed here, unlike in software_reset().
void I2c::reset(bool cancel_events) {
    if (cancel_events && ev_) vcpu_event_cancel(ev_);
    ev_ = 0;
    ev_at_ = kNever;
    cr1_ = cr2_ = oar1_ = oar2_ = timingr_ = timeoutr_ = 0;
    software_reset();
    poll_.forget();
    if (ev_line_) chip().nvic.set_line(kIrqEv, ev_line_ = false);
    if (er_line_) chip().nvic.set_line(kIrqEr, er_line_ = false);
}

void I2c::reset_if_held() {
    if (chip().rcc.in_reset(kRstr, kEnBit)) reset(true);
}

// PE cleared: the state machines and flags go back to idle, the
// configuration stays (as on the chip).
void I2c::software_reset() {
    // A target in the middle of a transfer gets i2c_stop(). TXE comes back set because TXDR counts
    // as empty.
    if (ev_) vcpu_event_cancel(ev_);
    ev_ = 0;
    ev_at_ = kNever;
    if (target_ && phase_ != Phase::Idle) target_->i2c_stop();
    flags_ = 0;
    txe_ = true;
    txis_ = rxne_ = busy_ = false;
    phase_ = Phase::Idle;
    target_ = nullptr;
    reading_ = false;
    remaining_ = 0;
    cr2_ &= ~(CR2_START | CR2_STOP);
}

// Only one event is ever pending, and scheduling again replaces the earlier one.
void I2c::schedule(uint64_t at) {
    if (ev_) vcpu_event_cancel(ev_);
    ev_at_ = at;
    ev_ = vcpu_event_schedule(at, on_event, this);
}

void I2c::on_event(void* self) {
    auto* s = static_cast<I2c*>(self);
    // ev_ is cleared before step() runs so that step() can schedule the next event.
    s->ev_ = 0;
    s->ev_at_ = kNever;
    s->step();
    s->update_irq();
}

uint64_t I2c::next_change_ns() const { return ev_at_; }

void I2c::start() {
    busy_ = true;
    // When stuck, BUSY stays set with no phase and no event, so next_change_ns() stays kNever and
    // the transfer never progresses.
    if (stuck) return;  // SDA low: the START condition never appears
    uint64_t bit = bit_ns();
    if (bit == kNever) return;  // no kernel clock: nothing moves
    reading_ = (cr2_ & CR2_RD_WRN) != 0;
    remaining_ = nbytes(cr2_);
    phase_ = Phase::Address;
    schedule(now_ns() + 10 * bit);  // START plus address and R/W plus ACK
}

void I2c::stop_condition() {
    if (target_) target_->i2c_stop();
    target_ = nullptr;
    phase_ = Phase::Idle;
    txis_ = false;
    busy_ = false;
    flags_ |= ISR_STOPF;
    cr2_ &= ~CR2_STOP;
}

// All NBYTES of this run moved.
void I2c::after_byte() {
    // With bytes left, a read schedules the next 9-bit byte (8 data bits plus ACK), and a write
    // raises TXIS and waits for TXDR.
    if (remaining_ > 0) {
        if (reading_) {
            phase_ = Phase::Byte;
            schedule(now_ns() + 9 * bit_ns());
        } else {
            phase_ = Phase::WaitTx;
            txis_ = true;
        }
        return;
    }
    phase_ = Phase::Counted;
    // With the count done, RELOAD stops in Counted with TCR until CR2 is written. AUTOEND puts the
    // STOP one bit time later through stop_pending_. Otherwise TC waits for a software STOP or a
    // repeated START.
    if (cr2_ & CR2_RELOAD) {
        flags_ |= ISR_TCR;
    } else if (cr2_ & CR2_AUTOEND) {
        uint64_t bit = bit_ns();
        schedule(now_ns() + bit);  // the STOP condition
        phase_ = Phase::Idle;
        stop_pending_ = true;
    } else {
        flags_ |= ISR_TC;
    }
}

void I2c::step() {
    // The event scheduled for a STOP takes priority over the phase handling.
    if (stop_pending_) {
        stop_pending_ = false;
        stop_condition();
        return;
    }
    switch (phase_) {
        case Phase::Address: {
            cr2_ &= ~CR2_START;
            uint8_t addr = static_cast<uint8_t>((cr2_ >> 1) & 0x7FU);
            target_ = nullptr;
            // If several devices share the address, the last one in the list is chosen.
            for (I2cBusDevice* d : devices)
                if (d->i2c_address() == addr) target_ = d;
            // A missing device or a refused start sets NACKF and then STOPF through
            // stop_condition().
            bool ack = target_ && target_->i2c_start(reading_);
            if (!ack) {
                flags_ |= ISR_NACKF;
                stop_condition();
                return;
            }
            // NBYTES 0 skips data and goes straight to the end-of-count handling.
            if (remaining_ == 0) {
                after_byte();
                return;
            }
            if (reading_) {
                phase_ = Phase::Byte;
                schedule(now_ns() + 9 * bit_ns());
            } else {
                phase_ = Phase::WaitTx;
                txis_ = true;
            }
            return;
        }
        case Phase::Byte:
            if (reading_) {
                // The clock stays stretched here, and after_byte() runs only when read32 takes
                // RXDR.
                rxdr_ = target_->i2c_read();
                rxne_ = true;
                bytes_moved++;
                remaining_--;
                phase_ = Phase::WaitRxRead;  // the clock is stretched until RXDR is read
            } else {
                // The byte is counted before the target answers, so a byte the target NACKs is
                // still counted in bytes_moved.
                bytes_moved++;
                remaining_--;
                txe_ = true;
                if (!target_->i2c_write(txdr_)) {
                    flags_ |= ISR_NACKF;
                    stop_condition();
                    return;
                }
                after_byte();
            }
            return;
        default: return;
    }
}

// Has no side effects. read32 uses it for every register except RXDR.
uint32_t I2c::peek32(uint32_t offset) {
    if (!clocked()) return 0;
    switch (offset) {
        case 0x00: return cr1_;
        case 0x04: return cr2_;
        case 0x08: return oar1_;
        case 0x0C: return oar2_;
        case 0x10: return timingr_;
        case 0x14: return timeoutr_;
        case 0x18: return isr();
        case 0x24: return rxdr_;
        case 0x28: return txdr_;
        default: return 0;
    }
}

uint32_t I2c::read32(uint32_t offset) {
    if (!clocked()) return 0;
    // Reading RXDR clears RXNE and, in WaitRxRead, releases the stretched clock.
    if (offset == 0x24) {
        poll_.forget();
        uint8_t v = rxdr_;
        if (rxne_) {
            rxne_ = false;
            if (phase_ == Phase::WaitRxRead) after_byte();
            update_irq();
        }
        return v;
    }
    uint32_t v = peek32(offset);
    // Only ISR polling is fast-forwarded, and only when the same value repeats, waiting is allowed
    // and an event is pending. The poll history is then forgotten.
    if (offset == 0x18 && poll_.repeated(offset, v) && may_wait() && next_change_ns() != kNever) {
        // Polled without change: run to the next moment the bus moves.
        vcpu_wait_for_event(next_change_ns());
        v = peek32(offset);
        poll_.forget();
    }
    return v;
}

void I2c::write32(uint32_t offset, uint32_t value) {
    if (!clocked()) return;
    poll_.forget();
    switch (offset) {
        case 0x00: {
            bool was_on = cr1_ & CR1_PE;
            cr1_ = value & 0x00FFDFFFU;
            // Only a 1-to-0 change of PE resets the state machines. Setting PE does nothing more.
            if (was_on && !(cr1_ & CR1_PE)) software_reset();
            break;
        }
        case 0x04: {
            if (!(cr1_ & CR1_PE)) {
                // With PE clear, CR2 is stored without START and STOP, so nothing starts.
                cr2_ = value & ~(CR2_START | CR2_STOP);
                break;
            }
            uint32_t old = cr2_;
            // START keeps its current value, so software cannot clear it while a START is in
            // progress. The mask keeps bits 26:0.
            cr2_ = (value & 0x07FFFFFFU) | (old & CR2_START);
            // If the reloaded NBYTES is 0, the model stays in Counted with TCR cleared.
            if (phase_ == Phase::Counted && (flags_ & ISR_TCR)) {
                // Reload: the next NBYTES continue the same transfer.
                flags_ &= ~ISR_TCR;
                remaining_ = nbytes(cr2_);
                if (remaining_ > 0) {
                    phase_ = Phase::Idle;
                    after_byte();
                }
                break;
            }
            // START acts only on a written 0-to-1 change while Idle or Counted. A START written in
            // the middle of a byte is ignored.
            if ((value & CR2_START) && !(old & CR2_START)) {
                if (phase_ == Phase::Counted || phase_ == Phase::Idle) {
                    flags_ &= ~ISR_TC;
                    cr2_ |= CR2_START;
                    start();  // a repeated START keeps the bus and the device
                }
            } else if ((value & CR2_STOP) && phase_ == Phase::Counted && (flags_ & ISR_TC)) {
                flags_ &= ~ISR_TC;
                phase_ = Phase::Idle;
                stop_pending_ = true;
                schedule(now_ns() + bit_ns());
            }
            break;
        }
        case 0x08: oar1_ = value & 0x87FFU; break;
        case 0x0C: oar2_ = value & 0x87FEU; break;
        case 0x10:
            // TIMINGR is writable only while PE is clear.
            if (!(cr1_ & CR1_PE)) timingr_ = value & 0xF0FFFFFFU;
            break;
        case 0x14: timeoutr_ = value; break;
        case 0x1C: flags_ &= ~(value & kClearable); break;
        case 0x28:
            if (!(cr1_ & CR1_PE)) break;
            txdr_ = static_cast<uint8_t>(value);
            txe_ = false;
            // In WaitTx, this write starts the 9-bit time of the byte.
            if (phase_ == Phase::WaitTx) {
                txis_ = false;
                phase_ = Phase::Byte;
                schedule(now_ns() + 9 * bit_ns());
            }
            break;
        default: break;
    }
    update_irq();
}

// ---- host API ------------------------------------------------------------------

void chip_i2c1_attach(I2cBusDevice* device) {
    auto& d = chip().i2c1.devices;
    // A null device or one already in the list is ignored.
    if (device && std::find(d.begin(), d.end(), device) == d.end()) d.push_back(device);
}
void chip_i2c1_detach(I2cBusDevice* device) {
    auto& d = chip().i2c1.devices;
    // Removes every copy of the device, and does nothing if it is absent.
    d.erase(std::remove(d.begin(), d.end(), device), d.end());
}
// The flag takes effect at the next START.
void chip_i2c1_set_stuck(bool stuck) { chip().i2c1.stuck = stuck; }
// The count is not cleared by reset() or software_reset().
uint64_t chip_i2c1_bytes_moved() { return chip().i2c1.bytes_moved; }

}  // namespace vantrel_chip
