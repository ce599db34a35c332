// The embedded flash controller: see flash_controller.h for the rules.
#include "flash_controller.h"

#include <string.h>

#include "chip_state.h"

// Host address where the flash memory is mapped; vantrel_flash_write64 subtracts it from a store
// address to get the offset that store64 takes.
extern "C" uintptr_t vantrel_chip_flash_base;

namespace vantrel_chip {

namespace {
// Register offsets.
constexpr uint32_t kAcr = 0x00, kNsKeyr = 0x08, kSecKeyr = 0x0C, kOptKeyr = 0x10, kPdKey1r = 0x18, kPdKey2r = 0x1C,
                   kNssr = 0x20, kNscr = 0x28, kOptr = 0x40, kBootAdd0 = 0x44, kBootAdd1 = 0x48;
// NSSR bits.
constexpr uint32_t EOP = 1U << 0, OPERR = 1U << 1, PROGERR = 1U << 3, WRPERR = 1U << 4, PGAERR = 1U << 5,
                   SIZERR = 1U << 6, PGSERR = 1U << 7, OPTWERR = 1U << 13, BSY = 1U << 16, WDW = 1U << 17;
// While any of these flags is set in NSSR, STRT, OPTSTRT and programming stores are refused with
// PGSERR, until the firmware clears them by writing 1 to NSSR.
constexpr uint32_t kErrors = OPERR | PROGERR | WRPERR | PGAERR | SIZERR | PGSERR | OPTWERR;
// NSCR bits.
constexpr uint32_t PG = 1U << 0, PER = 1U << 1, MER1 = 1U << 2, PNB_POS = 3, PNB_MASK = 0xFFU << PNB_POS,
                   BKER = 1U << 11, BWR = 1U << 14, MER2 = 1U << 15, STRT = 1U << 16, OPTSTRT = 1U << 17,
                   EOPIE = 1U << 24, ERRIE = 1U << 25, OBL_LAUNCH = 1U << 27, OPTLOCK = 1U << 30, LOCK = 1U << 31;
// The NSCR bits that a write stores as given; STRT, OPTSTRT and OBL_LAUNCH act on the write
// instead, LOCK and OPTLOCK can only be set by a write and are cleared only by the key sequences.
constexpr uint32_t kCrControl = PG | PER | MER1 | PNB_MASK | BKER | BWR | MER2 | EOPIE | ERRIE;
// Each pair must arrive in this order; any other value written to the key register blocks it until
// the next reset.
constexpr uint32_t kKey1 = 0x45670123U, kKey2 = 0xCDEF89ABU, kOptKey1 = 0x08192A3BU, kOptKey2 = 0x4C5D6E7FU;
// Polling a flag that a fault keeps up for good: time moves in these steps so
// the firmware's own deadline comes after a few thousand polls, not millions.
constexpr uint64_t kStuckStepNs = 50000;
constexpr uint32_t kPreciseBusError = 1U << 9;  // CFSR.PRECISERR
}  // namespace

// The pending end event is cancelled first so that finish() cannot run against the registers of
// the new session; unlocks_ and operations_ restart at 0, so an Unlock or Operation fault counts
// from this reset.
void FlashController::reset(uint16_t size_kib, const FlashFault& fault, const FlashWeakCell& weak_cell) {
    if (end_event_ != 0) vcpu_event_cancel(end_event_);
    end_event_ = 0;
    op_ = Op::None;
    acr_ = 0;
    nssr_ = 0;
    nscr_ = LOCK | OPTLOCK;
    // option_bytes is not touched here, so OPTR takes the value last stored by an OPTSTRT
    // operation.
    optr_ = option_bytes;
    boot0_ = 0x0800007FU;
    boot1_ = 0x0BF9007FU;
    key_step_ = opt_key_step_ = 0;
    keys_blocked_ = opt_keys_blocked_ = false;
    size_kib_ = size_kib;
    fault_ = fault;
    weak_cell_ = weak_cell;
    unlocks_ = operations_ = 0;
    busy_forever_ = data_waits_forever_ = false;
    buffered_ = 0;
    counters = ChipFlashCounters{};
    poll_.forget();
    // PowerOn faults take effect at once; the other fault points wait for their count n in write32
    // (Unlock) or begin() (Operation).
    if (fault_.at == FlashFault::At::PowerOn) {
        busy_forever_ = fault_.kind == FlashFault::Kind::BusyForGood;
        data_waits_forever_ = fault_.kind == FlashFault::Kind::DataWaitsForGood;
    }
}

uint32_t FlashController::peek32(uint32_t offset) {
    switch (offset) {
        case kAcr: return acr_;
        case kNsKeyr: case kSecKeyr: case kOptKeyr: case kPdKey1r: case kPdKey2r: return 0;  // write-only
        // BSY and WDW are computed from live state rather than stored, so they drop by themselves
        // when finish() clears op_ or the write buffer empties, and a stuck fault keeps them up.
        case kNssr: return nssr_ | (busy() ? BSY : 0U) | (data_waiting() ? WDW : 0U);
        case kNscr: return nscr_;
        case kOptr: return optr_;
        case kBootAdd0: return boot0_;
        case kBootAdd1: return boot1_;
        default: return 0;
    }
}

uint32_t FlashController::read32(uint32_t offset) {
    uint32_t v = peek32(offset);
    // Only a repeated identical NSSR read with the vCPU able to wait moves time. Example: a page
    // erase started at 0 ns ends at 1.5 ms; the second identical poll waits until end_ns_, the
    // event runs finish(), and the value is read again with BSY clear. A stuck fault has no end
    // event, so time moves by kStuckStepNs per repeated poll instead.
    if (offset == kNssr && poll_.repeated(offset, v) && may_wait()) {
        uint64_t next = kNever;
        if (end_event_ != 0)
            next = end_ns_;
        else if (busy_forever_ || data_waits_forever_)
            next = now_ns() + kStuckStepNs;
        if (next != kNever) {
            vcpu_wait_for_event(next);
            v = peek32(offset);
            // Forgetting the streak makes the following read compare afresh rather than against
            // the value from before the wait.
            poll_.forget();
        }
    }
    return v;
}

void FlashController::write32(uint32_t offset, uint32_t value) {
    // Any register write ends a polling streak.
    poll_.forget();
    switch (offset) {
        case kAcr: acr_ = value & 0x0000790FU; break;
        case kNsKeyr:
            // Ignored once unlocked or after a wrong key. key_step_ counts the keys seen: KEY1
            // then KEY2 clears LOCK; KEY2 first, or any other value, blocks NSKEYR until reset.
            if (!(nscr_ & LOCK) || keys_blocked_) break;
            if (key_step_ == 0 && value == kKey1) {
                key_step_ = 1;
            } else if (key_step_ == 1 && value == kKey2) {
                key_step_ = 0;
                nscr_ &= ~LOCK;
                unlocks_++;
                // An Unlock fault fires on the n-th successful unlock since reset.
                if (fault_.at == FlashFault::At::Unlock && fault_.n == unlocks_) {
                    if (fault_.kind == FlashFault::Kind::BusyForGood) busy_forever_ = true;
                    if (fault_.kind == FlashFault::Kind::DataWaitsForGood) data_waits_forever_ = true;
                }
            } else {
                keys_blocked_ = true;  // locked until the next reset
            }
            break;
        case kOptKeyr:
            // OPTKEYR only works with LOCK already clear and OPTLOCK still set.
            if ((nscr_ & LOCK) || !(nscr_ & OPTLOCK) || opt_keys_blocked_) break;
            if (opt_key_step_ == 0 && value == kOptKey1) {
                opt_key_step_ = 1;
            } else if (opt_key_step_ == 1 && value == kOptKey2) {
                opt_key_step_ = 0;
                nscr_ &= ~OPTLOCK;
            } else {
                opt_keys_blocked_ = true;
            }
            break;
        case kNssr:
            // Only EOP and the error flags are write-1-to-clear; BSY and WDW are computed in
            // peek32.
            nssr_ &= ~(value & (EOP | kErrors));
            // Clearing the errors abandons a quad-word or burst left half written.
            if ((value & kErrors) && op_ == Op::None) buffered_ = 0;
            break;
        case kNscr: set_cr(value); break;
        case kOptr:
            // This only changes the register copy; OPTSTRT is what makes it persistent in
            // option_bytes.
            if (!(nscr_ & (LOCK | OPTLOCK)) && !busy()) optr_ = value;
            break;
        case kBootAdd0:
            if (!(nscr_ & (LOCK | OPTLOCK))) boot0_ = value;
            break;
        case kBootAdd1:
            if (!(nscr_ & (LOCK | OPTLOCK))) boot1_ = value;
            break;
        default: break;
    }
}

void FlashController::set_cr(uint32_t value) {
    // Order matters: the control bits are stored first, then the lock bits, then the actions. A
    // write setting LOCK returns before STRT is looked at, and one setting OPTLOCK blocks OPTSTRT
    // and OBL_LAUNCH in the same write, since both test nscr_ afterwards.
    if (nscr_ & LOCK) return;  // read-only until unlocked
    nscr_ = (nscr_ & ~kCrControl) | (value & kCrControl);
    if (value & OPTLOCK) nscr_ |= OPTLOCK;
    if (value & LOCK) {
        nscr_ |= LOCK | OPTLOCK;
        return;
    }
    if (value & STRT) {
        if (busy() || (nssr_ & kErrors) || !(nscr_ & PER) || (nscr_ & PG)) {
            nssr_ |= PGSERR;
        } else {
            // PNB selects a page within a bank, a bank being half the flash. Example: 2048 KiB
            // gives 1 MiB banks of 128 pages, so PNB 128 (128 × 8192 = 1 MiB) gets PGSERR; page 3
            // with BKER targets 1048576 + 24576.
            const uint32_t page = (nscr_ & PNB_MASK) >> PNB_POS;
            const uint64_t bank_bytes = flash_bytes() / 2;
            if (uint64_t{page} * kFlashPageBytes >= bank_bytes) {
                nssr_ |= PGSERR;
            } else {
                target_ = ((nscr_ & BKER) ? bank_bytes : 0) + uint64_t{page} * kFlashPageBytes;
                target_size_ = kFlashPageBytes;
                // For an erase begin() never returns false, so STRT is shown set until finish()
                // clears it.
                if (begin(Op::Erase, kFlashPageEraseNs)) {
                    nscr_ |= STRT;
                    counters.page_erases++;
                }
            }
        }
    }
    if ((value & OPTSTRT) && !(nscr_ & OPTLOCK)) {
        if (busy() || (nssr_ & kErrors)) {
            nssr_ |= PGSERR;
        } else if (begin(Op::Options, kFlashOptionNs)) {
            nscr_ |= OPTSTRT;
        }
    }
    // Outside a vCPU run OBL_LAUNCH does nothing.
    if ((value & OBL_LAUNCH) && !(nscr_ & OPTLOCK)) {
        // The option bytes are reloaded by a reset of the whole board.
        if (vcpu_is_running()) vcpu_request_stop(VcpuStopReset);
    }
}

// operations_ counts every start, and the observer is told before the fault switch.
// DataWaitsForGood on a program leaves the data buffered and nothing starts; BusyForGood sets op_
// but schedules no end, so BSY stays up; ErrorFlags runs the full time but ends with those flags
// and no change to memory.
bool FlashController::begin(Op op, uint64_t duration_ns) {
    operations_++;
    if (operation_observer) operation_observer();
    const bool hit = fault_.at == FlashFault::At::Operation && fault_.n == operations_;
    if (hit && fault_.kind == FlashFault::Kind::DataWaitsForGood && op == Op::Program) {
        data_waits_forever_ = true;
        return false;
    }
    op_ = op;
    end_flags_ = 0;
    end_applies_ = true;
    // The nominal duration is counted even when the operation never ends.
    counters.busy_ns += duration_ns;
    if (hit && fault_.kind == FlashFault::Kind::BusyForGood) {
        busy_forever_ = true;
        return true;
    }
    if (hit && fault_.kind == FlashFault::Kind::ErrorFlags) {
        end_flags_ = fault_.flags & kErrors;
        end_applies_ = false;
    }
    end_ns_ = now_ns() + duration_ns;
    // end_event_ is kept so reset() can cancel the event if the operation is abandoned.
    end_event_ = vcpu_event_schedule(end_ns_, &FlashController::on_end, this);
    return true;
}

void FlashController::store64(uint64_t offset, uint64_t value) {
    // Written as a subtraction so that an offset near 2^64 cannot wrap past the check; the bus
    // fault reports the address as the flash base 0x08000000 plus the offset.
    if (offset >= flash_bytes() || flash_bytes() - offset < 8) {
        chip_fault_raise(ChipFault::BusFault, kPreciseBusError, true,
                         static_cast<uint32_t>(0x08000000U + offset));
        vcpu_irq_kick();
        return;
    }
    // A sequence error also drops any partial quad-word or burst.
    if (busy() || (nscr_ & LOCK) || !(nscr_ & PG) || (nscr_ & PER) || (nssr_ & kErrors)) {
        nssr_ |= PGSERR;
        buffered_ = 0;
        return;
    }
    const uint32_t unit = (nscr_ & BWR) ? 128U : 16U;
    // The first store of a unit must be aligned to 16 or 128 bytes; later ones must follow at the
    // next 8 bytes. Example: a burst at 0x100 takes stores at 0x100, 0x108 ... 0x178; a store at
    // 0x110 right after 0x100 gets PGAERR and the 8 bytes are dropped.
    if (buffered_ == 0) {
        if (offset % unit != 0) {
            nssr_ |= PGAERR;
            return;
        }
        buffer_at_ = offset;
    } else if (offset != buffer_at_ + buffered_ || buffered_ >= unit) {
        nssr_ |= PGAERR;
        buffered_ = 0;
        return;
    }
    // Bytes go into buffer_ least significant first.
    for (int i = 0; i < 8; i++) buffer_[buffered_ + i] = static_cast<uint8_t>(value >> (8 * i));
    buffered_ += 8;
    if (buffered_ == unit) start_program();
}

// Each 16-byte quad-word is checked against the memory before programming: allowed if the memory
// is all 0xFF or the new data is all zero. A refusal does not stop the operation: it takes its
// full time and ends with PROGERR, memory unchanged.
void FlashController::start_program() {
    const uint32_t unit = buffered_;
    const uint8_t* mem = chip().mem.flash_writable + buffer_at_;
    // A quad-word can be programmed only while blank, except with all zeros.
    bool refused = false;
    for (uint32_t q = 0; q < unit; q += 16) {
        bool blank = true, zeros = true;
        for (uint32_t i = q; i < q + 16; i++) {
            if (mem[i] != 0xFF) blank = false;
            if (buffer_[i] != 0) zeros = false;
        }
        if (!blank && !zeros) refused = true;
    }
    // When begin() refuses, buffered_ stays at the unit size, so WDW stays up and any further
    // store gets PGAERR.
    if (!begin(Op::Program, unit == 128 ? kFlashBurstNs : kFlashQuadWordNs)) return;  // the data keeps waiting
    (unit == 128 ? counters.bursts : counters.quad_words)++;
    target_ = buffer_at_;
    target_size_ = unit;
    buffered_ = 0;
    if (refused) {
        end_flags_ |= PROGERR;
        end_applies_ = false;
    }
}

// Static trampoline for the event scheduler; the context is the controller passed in begin().
void FlashController::on_end(void* self) { static_cast<FlashController*>(self)->finish(); }

void FlashController::finish() {
    // Cleared first so a later reset does not cancel an event that has already run.
    end_event_ = 0;
    if (end_applies_) {
        uint8_t* mem = chip().mem.flash_writable;
        switch (op_) {
            case Op::Erase:
                memset(mem + target_, 0xFF, target_size_);
                weak_cell_touch(target_, target_ + target_size_, true);
                break;
            case Op::Program:
                // ANDing the buffer into memory means bits only go from 1 to 0, matching the
                // quad-word rule checked in start_program.
                for (uint64_t i = 0; i < target_size_; i++) mem[target_ + i] &= buffer_[i];
                weak_cell_touch(target_, target_ + target_size_, false);
                break;
            case Op::Options:
                option_bytes = optr_;
                counters.option_programs++;
                break;
            case Op::None: break;
        }
        if (nscr_ & EOPIE) nssr_ |= EOP;
    }
    // Error flags are added whether or not the change applied; EOP needs both success and EOPIE.
    nssr_ |= end_flags_;
    nscr_ &= ~(STRT | OPTSTRT);
    op_ = Op::None;
}

// A negative offset turns the weak cell off; otherwise the byte at that offset has mask XORed in
// after an erase or program covering it, as on_erase or on_program select.
void FlashController::weak_cell_touch(uint64_t begin, uint64_t end, bool erase) {
    const int64_t at = weak_cell_.offset;
    if (at < 0 || static_cast<uint64_t>(at) < begin || static_cast<uint64_t>(at) >= end) return;
    if (erase ? weak_cell_.on_erase : weak_cell_.on_program) chip().mem.flash_writable[at] ^= weak_cell_.mask;
}

ChipFlashCounters chip_flash_counters() { return chip().flash.counters; }

void chip_set_flash_operation_observer(std::function<void()> observer) {
    chip().flash.operation_observer = std::move(observer);
}
uint32_t chip_option_bytes() { return chip().flash.option_bytes; }

}  // namespace vantrel_chip

// The firmware's 64-bit store into the flash memory (the chip form is a plain
// volatile store): it reaches the controller, which decides what it does.
extern "C" void vantrel_flash_write64(uintptr_t address, uint64_t value) {
    using namespace vantrel_chip;
    Chip& c = chip();
    if (vcpu_is_running()) {
        c.run_seen = true;
        // A store costs one bus access of virtual time, as a register write does.
        vcpu_charge_ns(kBusAccessNs);
    }
    const uintptr_t base = vantrel_chip_flash_base;
    // This check uses the mapped size; store64 checks again against the part size given at reset,
    // which raises a bus fault of its own.
    if (address < base || address - base >= c.mem.flash_size) {
        report("flash store at %#lx outside the flash memory", static_cast<unsigned long>(address));
        chip_fault_raise(ChipFault::BusFault, kPreciseBusError, true, static_cast<uint32_t>(address));
        vcpu_irq_kick();
    } else {
        c.flash.store64(address - base, value);
    }
    // A precise bus fault is taken before the next instruction.
    if (vcpu_is_running()) vcpu_preempt_point();
}
