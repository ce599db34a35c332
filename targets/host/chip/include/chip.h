// The STM32U5 of the virtual board, as seen by the machine runner, device
// models and tests (host code only; firmware includes stm32u5xx.h instead).
//
// Principle of operation
// ----------------------
// One chip exists per process at a time. chip_open() loads the persistent
// state of a state folder (flash, OTP, backup SRAM, RTC and backup registers),
// maps the memories the firmware reads directly and brings every register to
// its power-on value. Register cells in stm32u5xx.h forward each access to a
// model here; a model keeps only the state the firmware can observe and
// derives time-dependent values (oscillator ready flags, the RTC calendar, the
// cycle counter, SysTick's counter) from virtual time, so reading them is
// exact at any instant and needs no periodic event. Events are scheduled only
// where something must happen by itself: a UART frame that ends, a received
// frame that completes, a delayed clock switch.
//
// A driver that polls a status bit which only a future event can change (for
// example TXFNF while the transmit FIFO is full, a ready flag after an enable)
// sees the same value twice in a row; on the second read the model lets
// virtual time jump to the moment the bit changes (vcpu_wait_for_event), so
// polling loops with cycle-counter deadlines stay exact and cheap.
//
// Between two machine runs call chip_reset(): the backup domain (RTC, backup
// registers, backup SRAM, LSE) and the memories survive, everything else
// returns to its reset value, and the models rebase on virtual time 0 of the
// next run. chip_save() writes the persistent state back to the state folder.
// The same inputs give the same run: nothing here reads the wall clock or a
// host random source.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "vantrel_chip_blocks.h"

namespace vantrel_chip {

// ---- configuration and lifecycle ---------------------------------------------
// Fault switches of the flash controller, for one run (never saved). The
// trigger counts from the run's power-on: the n-th successful unlock of the
// control register, or the n-th erase/programming/option operation started.
struct FlashFault {
    enum class Kind {
        None,
        BusyForGood,       // BSY rises at the trigger and never falls; a triggering operation never ends
        DataWaitsForGood,  // WDW rises at the trigger and never falls; a triggering programming never starts
        ErrorFlags,        // the triggering operation ends with `flags` in NSSR and changes nothing
    };
    enum class At { PowerOn, Unlock, Operation };
    Kind kind = Kind::None;
    At at = At::Operation;
    uint32_t n = 1;
    uint32_t flags = 0;  // NSSR bits for ErrorFlags (OPERR, PROGERR, WRPERR, PGAERR, SIZERR, PGSERR, OPTWERR)
};

// A weak flash cell: after every erase (and/or programming) that covers the
// byte at `offset`, the bits in `mask` read inverted. After an erase the cell
// is then no longer blank, so programming its quad-word fails with PROGERR.
struct FlashWeakCell {
    int64_t offset = -1;  // byte offset from the flash base; -1 = none
    uint8_t mask = 0x01;
    bool on_erase = true;
    bool on_program = true;
};

struct ChipConfig {
    std::string state_dir;           // created when missing; files flash.bin, otp.bin, backup_sram.bin, rtc.bin
    bool fixed_addresses = true;     // map memories at the chip's addresses when the host allows it
    uint32_t hse_hz = 16000000;      // the board's crystal
    uint16_t flash_size_kib = 4096;  // the flash-size word
    uint64_t rng_seed = 0x5EED0917C0FFEEULL;
    std::array<uint32_t, 3> uid = {0x00390027U, 0x3133510BU, 0x36383530U};
    // Option bytes (FLASH_OPTR) of a state folder that has none yet: those of
    // a device that has booted before (PA15 pull-up already switched off, no
    // read-out protection). kFactoryOptr is the value a new part leaves the
    // factory with. Afterwards option_bytes.bin holds what the firmware
    // programmed.
    uint32_t optr = 0x0FEFF8AAU;
    static constexpr uint32_t kFactoryOptr = 0x1FEFF8AAU;
    bool debugger_attached = false;  // DHCSR.C_DEBUGEN
    uint64_t lse_startup_ns = 2000000000ULL;  // typical for the lowest drive
    uint64_t hse_startup_ns = 2000000ULL;
    // Fault switch: the 32 kHz crystal never oscillates (LSERDY stays clear).
    // A property of this run only; nothing of it is saved in the state folder.
    bool lse_broken = false;
    // Fault switches of the flash controller (this run only).
    FlashFault flash_fault;
    FlashWeakCell flash_weak_cell;
};

enum class ResetKind { PowerOn, Software, Pin };

// Opens the chip on a state folder. Fails (false, with a reason) when a chip is
// already open, the folder cannot be created or a state file has the wrong
// size; a missing file is created fresh (flash erased, OTP blank, backup SRAM
// filled from a fixed seed, RTC and backup registers at their reset values,
// option bytes from the config).
bool chip_open(const ChipConfig& config, std::string* error);
bool chip_is_open();
// Writes flash.bin, otp.bin, backup_sram.bin, option_bytes.bin and rtc.bin
// (each replaced atomically). The RTC is saved as it reads at the current virtual time.
bool chip_save(std::string* error);
// Saves (when save is true) and releases everything; the register blocks then
// read as 0.
bool chip_close(bool save, std::string* error);
// Between runs: the kind decides the reset flags the firmware reads in RCC_CSR.
void chip_reset(ResetKind kind);
// Hands the NVIC model to the virtual CPU (vcpu_set_irq_controller).
void chip_install();
const ChipConfig& chip_config();

// ---- memories --------------------------------------------------------------
struct ChipMemory {
    uint8_t* flash;           // as the firmware sees it (read-only)
    uint8_t* flash_writable;  // the flash controller's view of the same bytes
    size_t flash_size;
    uint8_t* system;          // OTP (512 bytes) at +0, unique id at +0x700, flash size at +0x7A0
    uint8_t* otp_writable;
    uint8_t* bkpsram;         // 2 KiB, writable
    bool at_chip_addresses;   // true when mapped at 0x08000000, 0x0BFA0000, 0x40036400
};
ChipMemory chip_memory();

// ---- flash controller --------------------------------------------------------
// What the flash controller did since the last reset, and the option bytes as
// stored (what OPTR reads after the next reset).
struct ChipFlashCounters {
    uint32_t page_erases = 0;
    uint32_t bursts = 0;      // 128-byte programming operations
    uint32_t quad_words = 0;  // 16-byte programming operations
    uint32_t option_programs = 0;
    uint64_t busy_ns = 0;     // sum of the operation times started
};
ChipFlashCounters chip_flash_counters();
// Called as the flash controller starts an erase, a programming or an option
// operation, before it takes effect (power-cut rehearsals count them and cut
// at one). Cleared by chip_close.
void chip_set_flash_operation_observer(std::function<void()> observer);
uint32_t chip_option_bytes();
// Whether a state folder already holds a state (its flash image exists).
bool chip_state_exists(const std::string& state_dir);

// ---- provisioning (tools and tests, before a boot) --------------------------
// Programs OTP bytes the way the factory does: only blank (0xFF) 16-byte
// quad-words can be programmed. Fails when the range leaves the OTP area or
// touches a programmed quad-word whose content would change.
bool chip_otp_program(uint32_t offset, const uint8_t* data, size_t size, std::string* error);

// ---- serial ports ------------------------------------------------------------
// Ports by index: 0 USART1, 1 USART2, 2 USART3, 3 UART4, 4 UART5, 5 USART6
// (the order of the firmware's serial ids).
enum { CHIP_SERIAL_PORTS = 6 };

struct SerialFormat {
    uint8_t word_bits = 8;  // 7, 8 or 9, parity bit included
    bool parity = false;
    bool parity_odd = false;
    uint8_t stop_halves = 2;  // stop bits in halves: 1, 2, 3, 4
};

struct SerialFrame {
    uint16_t data;  // the word as sent (parity bit included)
    double baud;    // line rate it was sent at
    SerialFormat format;
    uint64_t start_ns, end_ns;
};

// Something on the far end of a port's wires. Called in device context (from
// a virtual-CPU event): it may send bytes back and schedule events, but must
// not block or call the kernel.
class SerialPeer {
public:
    virtual ~SerialPeer() = default;
    // A frame sent by the port finished on the wire.
    virtual void on_frame(int port, const SerialFrame& frame) = 0;
};

// Attaches a peer (nullptr detaches). USART6's default peer is the log sink.
void chip_serial_attach(int port, SerialPeer* peer);
SerialPeer* chip_serial_peer(int port);
// Puts bytes on the port's receive line at `baud`, back to back after anything
// already queued (or now when the line is idle). Call during a run. A rate that
// differs from the port's own garbles the bytes exactly as a UART that samples
// the line would (framing and noise errors included); auto-baud detection
// measures the frame at any rate.
void chip_serial_send(int port, const uint8_t* data, size_t size, double baud, const SerialFormat& format = {});
// When the receive line becomes idle (everything sent has been clocked in).
uint64_t chip_serial_line_idle_ns(int port);
// The port's line rate from its kernel clock, PRESC, BRR and OVER8 (0 when not
// usable).
double chip_serial_baud(int port);

// How a receiver sampling at `rx_baud` decodes one isolated frame sent at
// another rate (for peers that model their own receivers). Returns false when
// it sees no start bit at all; otherwise the word and error flags.
struct SerialDecode {
    uint16_t data;
    bool framing_error, noise_error, parity_error;
};
bool serial_decode_frame(const SerialFrame& sent, double rx_baud, const SerialFormat& rx_format, SerialDecode* out);

// Writes every byte it receives to a stream (stdout by default) and, when
// given, to a file; it can also keep them for inspection. When expected_baud is
// not 0 a frame at another rate is decoded as a terminal at that rate would.
class LogSink : public SerialPeer {
public:
    explicit LogSink(FILE* out = stdout, double expected_baud = 0);
    ~LogSink() override;
    bool open_file(const std::string& path, std::string* error);
    void set_output(FILE* out) { out_ = out; }
    void set_capture(bool on) { capture_ = on; }
    const std::string& captured() const { return captured_; }
    void clear_captured() { captured_.clear(); }
    void on_frame(int port, const SerialFrame& frame) override;
    // Flushes the stream and the file; false with the reason once any byte
    // could not be written to either (a full disk, /dev/full, a closed pipe).
    bool flush(std::string* error);

private:
    void note_failure(const char* where);
    FILE* out_;
    FILE* file_ = nullptr;
    std::string file_name_;
    std::string failure_;
    double expected_baud_;
    bool capture_ = false;
    std::string captured_;
};
LogSink& chip_log_sink();

// ---- interrupts and faults ---------------------------------------------------
// Device models drive interrupt lines (level: pending while asserted and
// re-pended after the handler if still asserted) or pulse them.
void chip_irq_set_line(int irqn, bool level);
void chip_irq_pulse(int irqn);
bool chip_irq_pending(int irqn);
bool chip_irq_active(int irqn);
// A fault as the core would raise it: sets the fault status (CFSR bits,
// MMFAR/BFAR when an address is given) and pends the handler, escalating to
// HardFault (HFSR.FORCED) when that fault is not enabled in SHCSR. Returns the
// exception number that is pending.
enum class ChipFault { MemManage, BusFault, UsageFault, HardFault };
int chip_fault_raise(ChipFault kind, uint32_t cfsr_bits, bool address_valid, uint32_t address);
// Clock-security events: the HSE stops (CSS -> NMI) or the LSE fails (LSECSSD
// -> tamper interrupt). `lse_recovers` keeps LSERDY set.
void chip_inject_hse_failure();
void chip_inject_lse_failure(bool lse_recovers);
// An unexpected exception reached a default handler (for tests of the machine).
int chip_unexpected_exception();
// The first hardware rule the firmware broke in this run (e.g. the system
// clock above 50 MHz without the EPOD booster), or "" when none.
std::string chip_violation();

// SAI1 block 0 (A) or 1 (B): running (SAIEN, until the frame ends) and the
// frame rate its configuration gives from the kernel clock (0 without one).
struct ChipSaiBlock {
    bool enabled = false;
    double frame_rate_hz = 0;
};
ChipSaiBlock chip_sai1_block(int block);

// The high-speed USB PHY: supply, clocks and reference as the PHY sees them.
struct ChipUsbPhy {
    bool powered = false;            // VDDUSB valid, PHY supply on, USB booster ready
    bool clocked = false;            // bus clocks on and a running reference clock
    uint32_t reference_hz = 0;
    bool reference_matches = false;  // SYSCFG's CLKSEL names the frequency it gets
    bool enabled = false;
    bool running = false;            // all of the above
};
ChipUsbPhy chip_usb_phy();

// ---- observation ------------------------------------------------------------
uint32_t chip_core_clock_hz();  // HCLK from the clock tree
uint32_t chip_sysclk_hz();
uint64_t chip_cycles();  // DWT CYCCNT as a 64-bit count (what CYCCNT would read, unwrapped)
struct ChipMpuRegion {
    uint32_t rbar, rlar;
};
ChipMpuRegion chip_mpu_region(int index);
uint32_t chip_mpu_ctrl();
// RTC date and time as the calendar counts them now (BCD TR/DR values).
uint32_t chip_rtc_tr();
uint32_t chip_rtc_dr();
uint32_t chip_backup_register(int index);

// ---- extra register blocks for device models --------------------------------
// A model for a block whose type a device module defines itself (SDMMC, SPI,
// ...). Offsets are relative to the block start; sizes are 1, 2 or 4.
class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
    virtual uint32_t access_ns() const { return 20; }
    // DMA address registers (RegAddr cells) carry a whole host address.
    virtual uint64_t read_address(uint32_t offset) { return read(offset, 4); }
    virtual void write_address(uint32_t offset, uint64_t value) { write(offset, 4, static_cast<uint32_t>(value)); }
};
// Returns the block's address (cast it to the block type), or 0 when every
// external slot is taken. The model stays owned by the caller.
uintptr_t chip_block_attach(Peripheral* model);
void chip_block_detach(uintptr_t block);
// Plain GPIO pin state for device models: output levels driven by the firmware
// and input levels driven from outside (default: the pull configuration).
bool chip_gpio_output(int port, int pin);
void chip_gpio_set_input(int port, int pin, bool level);
// What the firmware does with a pin, as a device on its wire sees it: driven
// low, driven high, or released (input, analog, alternate function, or an
// open-drain output writing 1), where the device's own pull decides.
enum class PinDrive { Released, Low, High };
PinDrive chip_gpio_drive(int port, int pin);
// Calls fn(context) whenever the drive of that pin changes: during the
// firmware's register write (on the CPU), or when a reset pulse of the port
// releases it. One watcher per pin; nullptr removes it. Watchers last until
// chip_close; between runs chip_reset releases every pin without a call.
using PinWatch = void (*)(void* context);
void chip_gpio_watch(int port, int pin, PinWatch fn, void* context);

}  // namespace vantrel_chip
