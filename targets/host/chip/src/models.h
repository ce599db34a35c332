// Internal: the chip's models and the glue between them.
#pragma once

#include <stdint.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "chip.h"
#include "vcpu.h"

namespace vantrel_chip {

// Every model reads virtual time in nanoseconds from the virtual CPU rather than wall time.
inline uint64_t now_ns() { return vcpu_time_ns(); }
// This is a deadline that is never reached: a test such as now_ns() >= kNever stays false, so the
// event it guards does not happen.
constexpr uint64_t kNever = UINT64_MAX;
// Core-private blocks report 10 ns per access, while bus peripherals default to 20 ns through
// PlainBlock's cost.
constexpr uint32_t kCoreAccessNs = 10;
constexpr uint32_t kBusAccessNs = 20;

// A peripheral whose registers are 32-bit words; narrower accesses read the
// word and merge into it.
class WordPeripheral : public Peripheral {
public:
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
    // Value without side effects, for merging narrow writes.
    virtual uint32_t peek32(uint32_t offset) { return read32(offset); }
};

// Registers that hold what was written (GPIO-less blocks, SYSCFG, EXTI, ...).
class PlainBlock : public WordPeripheral {
public:
    explicit PlainBlock(uint32_t cost = kBusAccessNs) : cost_(cost) {}
    // The offset is masked to 4 KiB, so offsets wrap every 0x1000 onto the 1024 words and the low
    // two bits are dropped; for example, 0x1004 and 0x0006 both reach word 1.
    uint32_t read32(uint32_t offset) override { return words_[(offset & 0xFFF) / 4]; }
    void write32(uint32_t offset, uint32_t value) override { words_[(offset & 0xFFF) / 4] = value; }
    uint32_t access_ns() const override { return cost_; }
    void reset() { words_.fill(0); }
    std::array<uint32_t, 1024> words_{};

private:
    uint32_t cost_;
};

// Polls are only shortened in thread mode: an interrupt handler that reads a
// status register twice must not move time.
inline bool may_wait() { return vcpu_is_running() && vcpu_current_exception() == 0; }

// Detects a driver polling one register: the same value read twice in a row
// with nothing else written to the block in between.
struct PollWatch {
    uint32_t offset = UINT32_MAX;
    uint32_t value = 0;
    // The first read after forget() or after a different read returns false; the second identical
    // read returns true, and so does every further one, because the stored pair is updated on each
    // call.
    bool repeated(uint32_t off, uint32_t v) {
        bool same = off == offset && v == value;
        offset = off;
        value = v;
        return same;
    }
    void forget() { offset = UINT32_MAX; }
};

// ---- core ------------------------------------------------------------------
constexpr int kExceptions = 16 + 141;

// The NVIC uses the 10 ns core access cost and keeps all state per exception number, from 0 to
// kExceptions - 1 (16 system entries plus 141 lines).
class Nvic : public Peripheral {
public:
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();

    // Controller operations for the virtual CPU.
    int next(int threshold);
    int priority(int exception);
    void run(int exception);

    void set_pending(int exception);
    void clear_pending(int exception);
    // These accessors index the arrays directly, so callers must pass a number from 0 to
    // kExceptions - 1.
    bool pending(int exception) const { return pending_[exception]; }
    bool active(int exception) const { return active_[exception]; }
    bool enabled(int exception) const;
    void set_line(int irqn, bool level);
    int raw_priority(int exception) const;
    uint8_t shpr(int index) const { return shpr_[index]; }
    // Only the upper four priority bits are kept; for example, writing 0x5A stores 0x50.
    void set_shpr(int index, uint8_t v) { shpr_[index] = v & 0xF0; }
    uint32_t prigroup = 0;
    uint32_t shcsr = 0;
    int highest_pending() const;
    bool any_active_except(int exception) const;

private:
    // Each array is indexed by exception number, and line_ holds the level last given to set_line
    // for a line.
    std::array<bool, kExceptions> enabled_{}, pending_{}, active_{}, line_{};
    std::array<uint8_t, kExceptions> prio_{};
    std::array<uint8_t, 12> shpr_{};
    int pending_count_ = 0;
};

// Fault and control registers are public fields, so other models can read or set them directly.
class Scb : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();
    uint32_t vtor = 0, scr = 0, ccr = 0, cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0, cpacr = 0;
};

class SysTickModel : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();
    // This must be called before HCLK changes, so counts made at the old rate are settled first.
    void rebase();  // before the core clock changes

private:
    uint64_t ticks_since_base() const;
    uint32_t current_val(uint64_t* zero_crossings) const;
    uint32_t ctrl_ = 0, load_ = 0;
    uint32_t base_val_ = 0;
    uint64_t base_ns_ = 0;
    uint64_t base_crossings_ = 0, seen_crossings_ = 0;
};

class Dwt : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();
    void rebase();
    uint64_t cycles() const;
    bool counting() const;

private:
    uint32_t ctrl_ = 0;
    // Cycle counting keeps a base count and base instant; rebase() is declared for use when the
    // core clock changes.
    uint64_t base_cycles_ = 0, base_ns_ = 0;
};

class Dcb : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    // Reset clears both debug words.
    void reset() { dhcsr_ = 0, demcr_ = 0; }
    uint32_t demcr_ = 0, dhcsr_ = 0;
};

class Mpu : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();
    uint32_t ctrl = 0, rnr = 0, mair0 = 0, mair1 = 0;
    // There are eight region slots, matching the bound checks in Mpu::read32, write32 and
    // chip_mpu_region.
    std::array<uint32_t, 8> rbar{}, rlar{};
};

// ---- clocks and power -----------------------------------------------------
enum class Osc { MSIS, MSIK, HSI16, HSI48, SHSI, HSE, PLL1, PLL2, PLL3, LSE, LSI, Count };

class Rcc : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset(ResetKind kind);
    void backup_domain_reset();

    // An oscillator counts as ready once virtual time reaches ready_at; if ready_at returns
    // kNever, it never becomes ready.
    bool ready(Osc osc) const { return now_ns() >= ready_at(osc); }
    uint64_t ready_at(Osc osc) const;
    uint32_t osc_hz(Osc osc) const;
    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk_hz(int bus) const;  // 1, 2, 3
    uint32_t usart_kernel_hz(int port) const;
    // A bit test of an ENR word and of an RSTR word; Rng::clocked uses these two to gate every
    // access.
    bool clock_on(uint32_t enr_offset, uint32_t bit) const;
    bool in_reset(uint32_t rstr_offset, uint32_t bit) const;

    uint32_t bdcr = 0;          // backup domain: persisted
    uint32_t csr_flags = 0;     // reset flags
    uint64_t lse_on_ns = 0;     // when LSEON was set (0 = running since before this run)
    void lse_fail(bool recovers);
    void hse_fail();
    bool lse_dead = false;

private:
    void apply_switch();
    static void switch_event(void* self);
    void set_cr(uint32_t value);
    // This holds 72 words of register state, covering offsets 0x000 to 0x11C.
    std::array<uint32_t, 0x120 / 4> r_{};
    // There is one entry per oscillator, indexed by Osc, and Count sizes the array.
    std::array<uint64_t, (int)Osc::Count> on_at_{};
    uint32_t sws_ = 0;
    VcpuEventId switch_event_ = 0;
    PollWatch poll_;
};

class Pwr : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset();
    // DBP is bit 0 of the word at offset 0x28.
    bool dbp() const { return (r_[0x28 / 4] & 1U) != 0; }

private:
    // This covers offsets 0x00 to 0x9C, so DBP's word at 0x28 lies inside it.
    std::array<uint32_t, 0xA0 / 4> r_{};
    uint64_t vos_changed_ns_ = 0, boost_on_ns_ = 0;
    PollWatch poll_;
};

// ---- RTC and tamper (backup domain) --------------------------------------
struct Calendar {
    int year = 0;  // 0..99
    // Month, day and weekday start at 1, while the time fields start at 0.
    int month = 1, day = 1, weekday = 1;
    int hour = 0, minute = 0, second = 0;
    void add_seconds(uint64_t s);
    uint32_t tr() const;
    uint32_t dr() const;
    void set_tr(uint32_t v);
    void set_dr(uint32_t v);
};

class Rtc : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void backup_domain_reset();
    void system_reset();
    void rebase_to_zero();  // the next run starts at virtual time 0
    void clock_changed();   // RTCSEL / LSE / RTCEN changed
    // Calendar, sub-seconds and prescaler state at `t`.
    void advance_to(uint64_t t);
    bool running() const;
    Calendar cal;
    // The reset values of ss and async_count equal the two fields of prer's reset value, 0xFF and
    // 0x7F.
    uint32_t ss = 0xFF, async_count = 0x7F;
    uint32_t prer = 0x007F00FF, cr = 0, calr = 0, wutr = 0xFFFF, privcfgr = 0, seccfgr = 0;
    uint32_t alrmar = 0, alrmassr = 0, alrmbr = 0, alrmbssr = 0;
    bool init = false, locked_keys = true;
    int key_stage = 0;
    uint64_t ref_ns = 0;  // the instant the calendar state below belongs to
    uint64_t init_set_ns = 0;
    uint64_t rsf_clear_tick = 0;
    bool rsf_cleared = true;
    bool shadow_locked = false;
    uint32_t shadow_tr = 0, shadow_dr = 0, shadow_ss = 0;

private:
    uint64_t tick_at(uint64_t t) const;
    bool writable() const;
    PollWatch poll_;
};

class Tamp : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void backup_domain_reset();
    void update_irq();
    // Thirty-two backup words, cleared only by backup_domain_reset among the shown operations.
    std::array<uint32_t, 32> bkp{};
    uint32_t cr1 = 0, cr2 = 0, cr3 = 0, fltcr = 0, ier = 0, sr = 0, privcfgr = 0, seccfgr = 0;
};

// ---- UART ------------------------------------------------------------------
struct WireSegment {
    double start_ns;
    double bit_ns;
    uint32_t bits;  // LSB first: start, data/parity, stop
    // nbits can be smaller than the number of bits spanned by start_ns to end_ns when a stop bit
    // is fractional, so end_ns is kept on its own.
    int nbits;      // whole bits on the wire (a half stop bit counts as one sample-wise)
    double end_ns;
};

class Usart : public WordPeripheral {
public:
    // Each port is built with its interrupt line and its RCC enable offset and bit and reset
    // offset, which clocked() and reset_if_held use.
    Usart(int port, int irqn, uint32_t enr_offset, uint32_t enr_bit, uint32_t rstr_offset);
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset(bool cancel_events);
    void reset_if_held();
    double baud() const;
    void peer_send(const uint8_t* data, size_t size, double baud, const SerialFormat& format);
    uint64_t line_idle_ns() const;
    SerialPeer* peer = nullptr;

private:
    bool clocked() const;
    SerialFormat format() const;
    uint32_t isr() const;
    void update_irq();
    void start_tx(uint64_t start_ns);
    static void tx_event(void* self);
    void rx_schedule();
    static void rx_event(void* self);
    void rx_complete();
    int level_at(double t) const;
    bool next_falling_edge(double from, double* edge) const;
    bool next_edge(double from, bool falling, double* edge) const;
    bool measure_auto_baud(double edge, double* bit_ns);
    void prune_wire(double before);
    uint32_t fifo_depth() const;

    int port_, irqn_;
    uint32_t enr_offset_, enr_bit_, rstr_offset_;
    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0, presc_ = 0, autocr_ = 0;
    std::deque<uint16_t> txq_;
    bool tx_busy_ = false;
    uint16_t tx_word_ = 0;
    uint64_t tx_start_ns_ = 0, tx_end_ns_ = 0;
    double tx_baud_ = 0;
    SerialFormat tx_format_{};
    VcpuEventId tx_ev_ = 0;
    // Transmit-complete starts set, because nothing is queued or on the wire.
    bool tc_ = true;
    std::deque<uint16_t> rxq_;
    uint16_t last_rdr_ = 0;
    bool pe_ = false, fe_ = false, ne_ = false, ore_ = false, abrf_ = false, abre_ = false;
    std::deque<WireSegment> wire_;
    // The wire is kept as timed segments so levels and edges can be looked up at any instant.
    double line_free_ns_ = 0;
    double rx_from_ns_ = 0;
    VcpuEventId rx_ev_ = 0;
    double rx_edge_ = 0, rx_done_ = 0, rx_bit_ns_ = 0;
    bool rx_abr_ = false, abr_error_ = false;
    uint32_t abr_brr_ = 0;
    bool line_level_ = false;
    PollWatch poll_;
};

// ---- misc ------------------------------------------------------------------
class Rng : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset(uint64_t seed);
    void reset_if_held();

private:
    bool clocked() const;
    uint32_t cr_ = 0, htcr_ = 0;
    uint64_t seed_ = 0;
    uint64_t state_ = 0;
    // kNever holds off the ready bit until the enable bit has been written.
    uint64_t ready_at_ = kNever;
    PollWatch poll_;
};

class FlashRegs : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset(uint32_t optr);

private:
    // This holds 68 words, up to offset 0x10C.
    std::array<uint32_t, 0x110 / 4> r_{};
};

class Gpio : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset(int port);
    // This reports the ODR bit whatever the pin's mode is.
    bool output(int pin) const { return (odr_ >> pin) & 1U; }
    void set_input(int pin, bool level);

private:
    uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0, afr_[2] = {0, 0}, hslvr_ = 0,
             seccfgr_ = 0;
    // driven_ marks pins set from outside, and driven_level_ holds their levels; read32 uses them
    // only for pins not in output or analog mode.
    uint32_t driven_ = 0, driven_level_ = 0;
};

class ICache : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() { cr_ = 0, sr_ = 0, ier_ = 0; }

private:
    uint32_t cr_ = 0, sr_ = 0, ier_ = 0;
};

// ---- the chip ----------------------------------------------------------------
struct Chip {
    ChipConfig config;
    Nvic nvic;
    Scb scb;
    SysTickModel systick;
    Dwt dwt;
    Dcb dcb;
    Mpu mpu;
    Rcc rcc;
    Pwr pwr;
    Rtc rtc;
    Tamp tamp;
    FlashRegs flash;
    std::vector<Usart> usarts;
    // Ten ports, matching the 0..9 bound in chip_gpio_output and chip_gpio_set_input.
    std::array<Gpio, 10> gpio;
    Rng rng;
    PlainBlock syscfg, dbgmcu, exti;
    ICache icache;
    LogSink log_sink;
    ChipMemory mem{};
    // A value of -1 means no descriptor is open.
    int mem_fd_flash = -1, mem_fd_system = -1;
    // Set by any register access during a run: virtual time since the last
    // reset belongs to a run that really happened.
    bool run_seen = false;
    int unexpected = -1;
    Chip();
};

Chip& chip();  // the open chip (checked)
Chip* chip_or_null();
void notify_core_clock_change();  // rebase counters before HCLK changes
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_block(int slot, Peripheral* model);
bool backup_writable();

}  // namespace vantrel_chip
