// What an SD card and an eMMC device share: the card state machine, the
// addressed commands, block reads and writes on an image, the busy time of
// programming, the command log and the fault switches.
//
// Principle of operation
// ----------------------
// The SDMMC1 model calls command(), read_data() and write_data() (sd_bus.h)
// and charges the bus time itself. This class answers them the way the SD
// Physical Layer and JEDEC eMMC state machines do: a command valid in the
// current state changes the state and gets its response; an illegal command
// gets no response and sets ILLEGAL_COMMAND for the next status. Error bits
// are reported once and then clear. Programming (the end of a write, an eMMC
// switch) holds DAT0 low until a virtual time; CMD13 reads the programming
// state until then. The kind-specific commands (identification, ACMDs, CMD6,
// CMD8) live in the subclasses.
//
// Every bus call checks the clock against what the card's current mode
// allows and the data width against what it was switched to; a card run
// outside that answers with CRC errors (responses and data), and counts it
// (overclock_events()). Faults are switched with set_faults() at any time.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "block_image.h"
#include "sd_bus.h"

namespace vantrel_devices {

// Card status (R1) bits.
enum : uint32_t {
    kStatusOutOfRange = 1U << 31,
    kStatusAddressError = 1U << 30,
    kStatusBlockLenError = 1U << 29,
    kStatusCardLocked = 1U << 25,
    kStatusComCrcError = 1U << 23,
    kStatusIllegalCommand = 1U << 22,
    kStatusError = 1U << 19,
    kStatusReadyForData = 1U << 8,
    kStatusSwitchError = 1U << 7,
    kStatusAppCmd = 1U << 5,
};

enum class CardState : uint8_t { Idle = 0, Ready, Ident, Stby, Tran, Data, Rcv, Prg, Dis };

struct CardFaults {
    bool no_answer = false;   // silent on CMD and DAT, as a dead card
    bool crc_error = false;   // every response with a CRC and every data block fails its check
    bool stuck_busy = false;  // programming never ends: DAT0 stays low, CMD13 reads "programming"
    bool pulled = false;      // out of the slot: silent, and nothing reaches the image
    int64_t fail_write_block = -1;  // this block (512-byte units) refuses to be written
};

struct CardTiming {
    uint64_t read_latency_ns = 20000;  // access time before the first block of a read
    uint64_t program_ns = 150000;      // busy after a write (single block or CMD12 of a multiple)
    uint64_t switch_ns = 1000000;      // busy after an eMMC CMD6
    uint64_t power_up_ns = 20000000;   // ACMD41 / CMD1 report busy this long after the first one
};

struct CardIdentity {
    uint8_t manufacturer_id = 0x9F;
    char oem[3] = "VT";
    char product[7] = "VSD01";  // 5 characters on SD, 6 on eMMC
    uint8_t revision = 0x10;    // BCD n.m
    uint32_t serial = 0x1A2B3C4D;
    uint16_t year = 2026;
    uint8_t month = 11;
};

// One command the card saw.
struct CardCommand {
    uint64_t time_ns = 0;
    uint8_t index = 0;
    bool app = false;  // ACMD (the previous command was CMD55)
    uint32_t arg = 0;
    bool answered = false;
    uint32_t response = 0;  // first response word
    CardState state = CardState::Idle;  // before the command
    std::string name() const;           // "CMD17", "ACMD41"
};

class CardModel : public vantrel_chip::SdBusDevice {
public:
    ~CardModel() override = default;

    // ---- the bus (sd_bus.h) ----
    vantrel_chip::SdResponse command(uint8_t index, uint32_t arg, const vantrel_chip::SdBusSettings& bus) override;
    vantrel_chip::SdDataResult read_data(uint8_t* out, uint32_t size, const vantrel_chip::SdBusSettings& bus) override;
    vantrel_chip::SdDataResult write_data(const uint8_t* in, uint32_t size,
                                          const vantrel_chip::SdBusSettings& bus) override;
    uint64_t busy_until_ns() const override;

    // ---- for the machine and tests ----
    BlockImage& image() { return image_; }
    uint64_t capacity_blocks() const { return capacity_blocks_; }  // what the card reports
    bool byte_addressed() const { return byte_addressed_; }
    CardState state() const { return state_; }
    uint16_t rca() const { return rca_; }
    uint8_t bus_width() const { return width_; }
    bool high_speed() const { return high_speed_; }
    virtual uint32_t max_clock_hz() const = 0;  // for the mode the card is in now
    uint64_t overclock_events() const { return overclock_events_; }
    uint64_t width_mismatch_events() const { return width_mismatches_; }
    uint64_t blocks_written() const { return blocks_written_; }
    uint64_t blocks_read() const { return blocks_read_; }

    void set_faults(const CardFaults& faults);
    const CardFaults& faults() const { return faults_; }
    // Asked before each block of a write reaches the image: false means the
    // power went at this block, and neither it nor any later one is written
    // (power-cut rehearsals count the writes and cut at one of them).
    std::function<bool(uint64_t block)> block_write_gate;
    CardTiming& timing() { return timing_; }

    // The command log: every command the card saw, oldest first (at most
    // log_limit entries; older ones are dropped).
    const std::deque<CardCommand>& log() const { return log_; }
    std::vector<std::string> log_names() const;
    void clear_log() { log_.clear(); }
    size_t log_limit = 1U << 20;

    // Back to the power-on state (a new power-up of the board); the image,
    // faults and log stay.
    void power_cycle();

protected:
    enum class Resp : uint8_t { None, Illegal, R1, R1b, R2, R3, R6, R7 };
    struct Reply {
        Resp kind = Resp::None;  // None: illegal here, no answer
        uint32_t value = 0;      // R3/R6/R7 content
        uint32_t longr[4] = {0, 0, 0, 0};
    };

    CardModel() = default;
    bool attach_image(uint64_t capacity_blocks, bool byte_addressed, std::string* error);

    // Kind-specific commands; return false to fall back to the common ones.
    virtual bool specific(uint8_t index, uint32_t arg, bool app, Reply* reply) = 0;
    virtual void on_power_cycle() {}
    virtual void reset_to_idle();

    // Helpers for the subclasses.
    static bool illegal(Reply* r) {
        r->kind = Resp::Illegal;
        return true;
    }
    bool rca_matches(uint32_t arg) const { return (arg >> 16) == rca_; }
    void start_register_read(const uint8_t* data, size_t size);
    void enter_busy(uint64_t duration_ns);  // programming state until then
    // The largest capacity (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN
    // a legacy CSD can express within `bytes` (READ_BL_LEN 9 to 11, the
    // smaller winning a tie); 0 when none fits.
    struct LegacySize {
        uint32_t c_size = 0;
        uint8_t c_size_mult = 0, read_bl_len = 9;
        uint64_t bytes = 0;
    };
    static LegacySize legacy_size(uint64_t bytes);
    // Sets bits hi..lo of a big-endian register (bit 0 is the last byte's LSB).
    static void put_bits(uint8_t* reg, size_t bytes, unsigned hi, unsigned lo, uint64_t value);
    static uint8_t crc7(const uint8_t* data, size_t size);
    // A 128-bit register (16 bytes, bit 127 first) with its CRC7 at bits 7:1,
    // as the four response words.
    static void register_words(uint8_t reg[16], uint32_t out[4]);

    BlockImage image_;
    CardTiming timing_;
    CardIdentity identity_;
    CardFaults faults_;
    CardState state_ = CardState::Idle;
    uint32_t status_ = 0;    // pending error bits, reported by the next R1
    uint32_t deferred_ = 0;  // errors of this command that show from the next response on
    uint16_t rca_ = 0;
    uint8_t width_ = 1;
    bool high_speed_ = false;
    uint32_t block_len_ = 512;
    uint64_t capacity_blocks_ = 0;
    bool byte_addressed_ = false;
    uint64_t power_up_start_ns_ = UINT64_MAX;  // first ACMD41 / CMD1

private:
    void settle();  // ends programming whose time has come
    bool garbled(const vantrel_chip::SdBusSettings& bus, bool data);
    bool common(uint8_t index, uint32_t arg, Reply* reply);
    bool start_block_phase(uint32_t arg, bool write, bool multi);
    void append_log(const CardCommand& entry);

    enum class Phase : uint8_t { None, ReadRegister, ReadBlocks, WriteBlocks };
    Phase phase_ = Phase::None;
    bool phase_multi_ = false;
    bool phase_started_ = false;
    uint64_t phase_block_ = 0;
    std::vector<uint8_t> register_data_;
    size_t register_pos_ = 0;
    bool app_next_ = false;
    uint64_t busy_until_ = 0;
    uint64_t overclock_events_ = 0, width_mismatches_ = 0;
    uint64_t blocks_written_ = 0, blocks_read_ = 0;
    std::deque<CardCommand> log_;
    std::vector<uint8_t> scratch_;
};

}  // namespace vantrel_devices
