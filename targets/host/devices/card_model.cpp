/*
 * Models the state machine and data transfers shared by SD and eMMC cards, on top of a block
 * image. The bus calls command(), read_data() and write_data(); each first calls settle() so that
 * programming whose time has passed ends before anything is judged. command() tries the subclass's
 * specific() first, then common(), and builds the response from status_, which collects error bits
 * until an R1 or R6 reports them. A block read or write is started by CMD17/18/24/25 and then
 * carried out by the data calls, tracked in phase_ and phase_block_. Writes end in the programming
 * state, whose end time busy_until_ holds (0 for none, UINT64_MAX for never).
 */
#include "card_model.h"

#include <string.h>

#include "vcpu.h"

namespace vantrel_devices {

using vantrel_chip::SdBusSettings;
using vantrel_chip::SdDataResult;
using vantrel_chip::SdDataStatus;
using vantrel_chip::SdResponse;

namespace {
// Error bits that are reported once and then clear ("clear on read").
constexpr uint32_t kClearOnRead = 0xFDFF0088U;  // 31..26, 24..16, 7, 3
uint64_t now() { return vcpu_time_ns(); }
// What a host samples from a garbled transfer: not the card's data.
void scramble(uint8_t* p, uint64_t n) {
    // Each byte is XORed with a value that changes with its position, so the result differs from
    // the card's data.
    for (uint64_t i = 0; i < n; i++) p[i] ^= static_cast<uint8_t>(0xA5 + i);
}
}  // namespace

std::string CardCommand::name() const { return (app ? "ACMD" : "CMD") + std::to_string(index); }

std::vector<std::string> CardModel::log_names() const {
    std::vector<std::string> names;
    names.reserve(log_.size());
    for (const CardCommand& c : log_) names.push_back(c.name());
    return names;
}

// A log_limit of 0 turns logging off; at the limit the oldest entry goes first.
void CardModel::append_log(const CardCommand& entry) {
    if (log_limit == 0) return;
    if (log_.size() >= log_limit) log_.pop_front();
    log_.push_back(entry);
}

// On failure nothing changes: the capacity must be nonzero and fit in the open image.
bool CardModel::attach_image(uint64_t capacity_blocks, bool byte_addressed, std::string* error) {
    if (!image_.is_open()) {
        if (error) *error = "card has no image";
        return false;
    }
    if (capacity_blocks == 0 || capacity_blocks > image_.blocks()) {
        if (error) *error = "image too small for this card";
        return false;
    }
    capacity_blocks_ = capacity_blocks;
    byte_addressed_ = byte_addressed;
    return true;
}

// Tries every READ_BL_LEN 9..11 and C_SIZE_MULT 0..7; n is capped at 4096, the most a 12-bit
// C_SIZE can hold. Only a strictly larger result replaces the best, so the first combination found
// wins a tie. Example: 2^30 bytes gives bl 9, mult 7, unit 2^18, n 4096, so C_SIZE 4095 and all
// 2^30 bytes; for 2^31 bytes bl 9 tops out at 2^30 and bl 10, mult 7 wins.
CardModel::LegacySize CardModel::legacy_size(uint64_t bytes) {
    LegacySize best;
    for (unsigned bl = 9; bl <= 11; bl++)
        for (unsigned mult = 0; mult <= 7; mult++) {
            uint64_t unit = uint64_t{1} << (mult + 2 + bl);
            uint64_t n = bytes / unit;
            if (n > 4096) n = 4096;
            if (n == 0 || n * unit <= best.bytes) continue;
            best.bytes = n * unit;
            best.c_size = static_cast<uint32_t>(n - 1);
            best.c_size_mult = static_cast<uint8_t>(mult);
            best.read_bl_len = static_cast<uint8_t>(bl);
        }
    return best;
}

// Bit b lands in byte bytes-1-b/8, so in a 16-byte register bits 127..120 are byte 0; value bit (b
// - lo) goes to bit b.
void CardModel::put_bits(uint8_t* reg, size_t bytes, unsigned hi, unsigned lo, uint64_t value) {
    for (unsigned b = lo; b <= hi; b++) {
        size_t byte = bytes - 1 - b / 8;
        uint8_t mask = static_cast<uint8_t>(1U << (b % 8));
        if ((value >> (b - lo)) & 1U) reg[byte] |= mask;
        else reg[byte] &= static_cast<uint8_t>(~mask);
    }
}

// The SD CRC7, MSB first from 0: the polynomial x^7 + x^3 + 1, whose low terms are the 0x09 fed
// back when the shifted-out bit differs from the input bit.
uint8_t CardModel::crc7(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        uint8_t b = data[i];
        for (int bit = 7; bit >= 0; bit--) {
            uint8_t in = ((b >> bit) & 1U) ^ ((crc >> 6) & 1U);
            crc = static_cast<uint8_t>((crc << 1) & 0x7FU);
            if (in) crc ^= 0x09;
        }
    }
    return crc;
}

// Writes the CRC into the caller's byte 15 (bits 7:1, end bit 1) and packs the 16 bytes big-endian
// into four words.
void CardModel::register_words(uint8_t reg[16], uint32_t out[4]) {
    reg[15] = static_cast<uint8_t>((crc7(reg, 15) << 1) | 1U);
    for (int w = 0; w < 4; w++)
        out[w] = (uint32_t{reg[4 * w]} << 24) | (uint32_t{reg[4 * w + 1]} << 16) | (uint32_t{reg[4 * w + 2]} << 8) |
                 reg[4 * w + 3];
    // The host's long response holds bits 127:1; bit 0 (the end bit) reads 0.
    out[3] &= ~1U;
}

// Unlike reset_to_idle, this clears every status bit, cancels any programming and restarts the
// power-up timer; the subclass hook runs last and sees the reset base state.
void CardModel::power_cycle() {
    reset_to_idle();
    status_ = 0;
    busy_until_ = 0;
    power_up_start_ns_ = UINT64_MAX;
    on_power_cycle();
}

// Also the CMD0 path: status bits outside kClearOnRead stay, as do capacity and addressing.
void CardModel::reset_to_idle() {
    state_ = CardState::Idle;
    rca_ = 0;
    width_ = 1;
    high_speed_ = false;
    block_len_ = 512;
    phase_ = Phase::None;
    app_next_ = false;
    status_ &= ~kClearOnRead;
}

// The old faults are compared before they are overwritten; the reinsertion power cycle runs after
// the new faults are stored, so it sees the card back in the slot.
void CardModel::set_faults(const CardFaults& faults) {
    // Releasing a stuck card ends its programming now.
    if (faults_.stuck_busy && !faults.stuck_busy && busy_until_ == UINT64_MAX) busy_until_ = now();
    // A card that comes back into the slot has been without power.
    bool reinserted = faults_.pulled && !faults.pulled;
    faults_ = faults;
    if (faults_.stuck_busy && state_ == CardState::Prg) busy_until_ = UINT64_MAX;
    if (reinserted) power_cycle();
}

uint64_t CardModel::busy_until_ns() const {
    if (faults_.pulled) return 0;  // nothing pulls DAT0 low
    return busy_until_;
}

// UINT64_MAX is never reached, so a stuck card stays in Prg; a card deselected while programming
// (Dis) goes to Stby.
void CardModel::settle() {
    if (busy_until_ != 0 && busy_until_ != UINT64_MAX && now() >= busy_until_) {
        busy_until_ = 0;
        if (state_ == CardState::Prg) state_ = CardState::Tran;
        if (state_ == CardState::Dis) state_ = CardState::Stby;
    }
}

void CardModel::enter_busy(uint64_t duration_ns) {
    state_ = CardState::Prg;
    busy_until_ = faults_.stuck_busy ? UINT64_MAX : now() + duration_ns;
}

// Every call outside the limits counts once; the width is only checked for data. The crc_error
// fault garbles without being counted.
bool CardModel::garbled(const SdBusSettings& bus, bool data) {
    bool bad = faults_.crc_error;
    if (bus.clock_hz > max_clock_hz()) {
        overclock_events_++;
        bad = true;
    }
    if (data && bus.width != width_) {
        width_mismatches_++;
        bad = true;
    }
    return bad;
}

// The bytes are copied, so the caller's buffer need not outlive the read; read_data hands them
// out.
void CardModel::start_register_read(const uint8_t* data, size_t size) {
    register_data_.assign(data, data + size);
    register_pos_ = 0;
    phase_ = Phase::ReadRegister;
    state_ = CardState::Data;
}

// A byte-addressed card takes a byte address that must be a multiple of 512 (0x1000 is block 8)
// and needs a block length of 512; otherwise the argument is the block number. On error the state
// stays Tran and the bit set here shows in this command's own R1.
bool CardModel::start_block_phase(uint32_t arg, bool write, bool multi) {
    if (byte_addressed_ && block_len_ != 512) {
        status_ |= kStatusBlockLenError;
        return false;
    }
    uint64_t block = arg;
    if (byte_addressed_) {
        if (arg % 512 != 0) {
            status_ |= kStatusAddressError;
            return false;
        }
        block = arg / 512;
    }
    if (block >= capacity_blocks_) {
        status_ |= kStatusOutOfRange;
        return false;
    }
    phase_ = write ? Phase::WriteBlocks : Phase::ReadBlocks;
    phase_multi_ = multi;
    phase_started_ = false;
    phase_block_ = block;
    state_ = write ? CardState::Rcv : CardState::Data;
    return true;
}

// The commands both kinds answer alike.
bool CardModel::common(uint8_t index, uint32_t arg, Reply* r) {
    // Returning true with Resp::None means handled without a response (CMD0, CMD7 deselect);
    // returning false makes command() treat it as illegal.
    switch (index) {
        case 0:
            reset_to_idle();
            r->kind = Resp::None;
            return true;
        // CMD7 with the card's own RCA while already in Tran or Prg breaks out and ends as an
        // illegal command.
        case 7:  // select / deselect
            if (state_ == CardState::Stby || state_ == CardState::Tran || state_ == CardState::Dis ||
                state_ == CardState::Prg) {
                if (rca_matches(arg)) {
                    if (state_ == CardState::Stby) state_ = CardState::Tran;
                    else if (state_ == CardState::Dis) state_ = CardState::Prg;
                    else break;  // already selected
                    r->kind = Resp::R1b;
                    return true;
                }
                // Another card (or none) addressed: this one lets go quietly.
                if (state_ == CardState::Tran) state_ = CardState::Stby;
                if (state_ == CardState::Prg) state_ = CardState::Dis;
                return true;
            }
            break;
        case 12:  // stop
            if (state_ == CardState::Data) {
                state_ = CardState::Tran;
                phase_ = Phase::None;
                r->kind = Resp::R1b;
                return true;
            }
            if (state_ == CardState::Rcv) {
                phase_ = Phase::None;
                r->kind = Resp::R1b;
                enter_busy(timing_.program_ns);
                return true;
            }
            break;
        case 13:  // status
            // Relies on the enum order: every state from Stby on answers.
            if (state_ >= CardState::Stby && rca_matches(arg)) {
                r->kind = Resp::R1;
                return true;
            }
            break;
        case 16:
            if (state_ == CardState::Tran) {
                // An out-of-range length is still answered R1, with the error bit in that
                // response.
                if (arg == 0 || arg > 512) status_ |= kStatusBlockLenError;
                else block_len_ = arg;
                r->kind = Resp::R1;
                return true;
            }
            break;
        // 24 and 25 write, 18 and 25 are multiple; a rejected start is still answered R1 carrying
        // its error bit.
        case 17: case 18: case 24: case 25:
            if (state_ == CardState::Tran) {
                start_block_phase(arg, index >= 24, index == 18 || index == 25);
                r->kind = Resp::R1;
                return true;
            }
            break;
        default: break;
    }
    r->kind = Resp::None;
    return false;
}

// The log entry records the state and the ACMD flag from before the command. A silent card still
// consumes the ACMD flag and logs the command.
SdResponse CardModel::command(uint8_t index, uint32_t arg, const SdBusSettings& bus) {
    settle();
    CardCommand entry;
    entry.time_ns = now();
    entry.index = index;
    entry.app = app_next_;
    entry.arg = arg;
    entry.state = state_;
    SdResponse resp;
    if (faults_.pulled || faults_.no_answer) {
        app_next_ = false;
        append_log(entry);
        return resp;
    }
    bool bad = garbled(bus, false);
    bool app = app_next_;
    app_next_ = false;
    CardState before = state_;

    Reply reply;
    bool handled = specific(index, arg, app, &reply);
    if (!handled) handled = common(index, arg, &reply);
    // An illegal command gets no response but consumes the ACMD flag; the bit shows in the next
    // R1.
    if (!handled || reply.kind == Resp::Illegal) {
        status_ |= kStatusIllegalCommand;
        append_log(entry);
        return resp;
    }
    if (reply.kind != Resp::None) {
        resp.answered = true;
        resp.crc_ok = !bad;
        resp.index = index;
        switch (reply.kind) {
            case Resp::R1:
            case Resp::R1b: {
                // The state goes in bits 12:9 as it was before the command, e.g. Tran (4) gives
                // 0x800.
                uint32_t s = status_ | (static_cast<uint32_t>(before) << 9);
                if (before != CardState::Prg && before != CardState::Rcv) s |= kStatusReadyForData;
                if (index == 55 || app) s |= kStatusAppCmd;
                resp.r[0] = s;
                // Clear-on-read bits are dropped once reported; other bits stay until something
                // clears them.
                status_ &= ~kClearOnRead;
                resp.busy = reply.kind == Resp::R1b;
                break;
            }
            case Resp::R2:
                resp.index = 63;
                memcpy(resp.r, reply.longr, sizeof(resp.r));
                break;
            case Resp::R3:
                resp.index = 63;
                // R3 is marked good even on a garbled bus.
                resp.crc_ok = true;  // no CRC to check
                resp.r[0] = reply.value;
                break;
            case Resp::R6:
                resp.r[0] = reply.value;
                status_ &= ~kClearOnRead;
                break;
            case Resp::R7:
                resp.r[0] = reply.value;
                break;
            case Resp::None:
            case Resp::Illegal: break;
        }
        entry.answered = true;
        entry.response = resp.r[0];
    }
    // Deferred errors join status_ after this response, so the next one reports them.
    status_ |= deferred_;
    deferred_ = 0;
    if (index == 55 && reply.kind != Resp::None) app_next_ = true;
    append_log(entry);
    return resp;
}

// Register reads hand out what is left up to size at a fixed 2000 ns latency; a short remainder
// gives NoData. A garbled read reports 0 bytes but still moves the position on.
SdDataResult CardModel::read_data(uint8_t* out, uint32_t size, const SdBusSettings& bus) {
    settle();
    SdDataResult res;
    if (faults_.pulled || faults_.no_answer) return res;
    if (phase_ == Phase::ReadRegister) {
        bool bad = garbled(bus, true);
        size_t n = register_data_.size() - register_pos_;
        if (n > size) n = size;
        memcpy(out, register_data_.data() + register_pos_, n);
        if (bad) scramble(out, n);
        register_pos_ += n;
        res.latency_ns = 2000;
        if (register_pos_ >= register_data_.size()) {
            phase_ = Phase::None;
            state_ = CardState::Tran;
        }
        res.bytes = bad ? 0 : static_cast<uint32_t>(n);
        res.status = bad ? SdDataStatus::CrcError : (n == size ? SdDataStatus::Ok : SdDataStatus::NoData);
        return res;
    }
    // Block reads need a nonzero phase and a whole number of 512-byte blocks; anything else gets
    // an empty result.
    if (phase_ != Phase::ReadBlocks || size % 512 != 0) return res;
    bool bad = garbled(bus, true);
    uint64_t count = size / 512;
    uint64_t left = capacity_blocks_ - phase_block_;
    if (!phase_multi_ && count > 1) count = 1;
    if (count > left) count = left;
    // The access latency applies only to the first chunk of a read.
    if (!phase_started_) res.latency_ns = timing_.read_latency_ns;
    phase_started_ = true;
    // An image failure leaves the phase as it was and reports the generic error bit.
    if (count > 0 && !image_.read(phase_block_, static_cast<uint32_t>(count), out)) {
        status_ |= kStatusError;
        res.status = SdDataStatus::CrcError;
        return res;
    }
    if (bad) scramble(out, count * 512);
    phase_block_ += count;
    blocks_read_ += count;
    // A single read ends after one block; a multiple one stays in Data until CMD12, and reaching
    // the end sets OUT_OF_RANGE.
    if (!phase_multi_) {
        phase_ = Phase::None;
        state_ = CardState::Tran;
    } else if (phase_block_ >= capacity_blocks_) {
        status_ |= kStatusOutOfRange;  // reported with the stop
    }
    res.bytes = bad ? 0 : static_cast<uint32_t>(count * 512);
    // Example: 2048 bytes asked with 2 blocks left gives 1024 bytes and NoData.
    res.status = bad ? SdDataStatus::CrcError : (count * 512 == size ? SdDataStatus::Ok : SdDataStatus::NoData);
    return res;
}

SdDataResult CardModel::write_data(const uint8_t* in, uint32_t size, const SdBusSettings& bus) {
    settle();
    SdDataResult res;
    if (faults_.pulled || faults_.no_answer) return res;
    if (phase_ != Phase::WriteBlocks || size % 512 != 0 || size == 0) return res;
    if (garbled(bus, true)) {
        // The card sees a bad CRC on the first block and takes nothing more.
        res.status = SdDataStatus::CrcError;
        status_ |= kStatusComCrcError;
        phase_ = Phase::None;
        return res;
    }
    // A single write takes one block however much is offered.
    uint64_t count = size / 512;
    if (!phase_multi_ && count > 1) count = 1;
    uint64_t left = capacity_blocks_ - phase_block_;
    bool past_end = count > left;
    if (past_end) count = left;
    uint64_t good = count;
    bool failed = false;
    // good counts the blocks before the failing one: starting at block 10 with 4 blocks and block
    // 12 failing, blocks 10 and 11 are written.
    if (faults_.fail_write_block >= 0) {
        auto fb = static_cast<uint64_t>(faults_.fail_write_block);
        if (fb >= phase_block_ && fb < phase_block_ + count) good = fb - phase_block_, failed = true;
    }
    // The gate is asked block by block, in order, only up to good, and stops at its first false.
    if (block_write_gate) {
        for (uint64_t i = 0; i < good; i++) {
            if (!block_write_gate(phase_block_ + i)) {
                good = i, failed = true;
                break;
            }
        }
    }
    // A failed image write counts no block as written.
    if (good > 0 && !image_.write(phase_block_, static_cast<uint32_t>(good), in)) good = 0, failed = true;
    phase_block_ += good;
    blocks_written_ += good;
    res.bytes = static_cast<uint32_t>(good * 512);
    if (failed) {
        // Negative CRC status for the block that failed; the error shows in
        // the next status. The card programs what it took and then waits.
        // A multiple write ends with CMD12; the error shows in the status after it.
        if (phase_multi_) deferred_ |= kStatusError;
        else status_ |= kStatusError;
        phase_ = Phase::None;
        res.status = SdDataStatus::CrcError;
        if (!phase_multi_) enter_busy(timing_.program_ns);
        return res;
    }
    // Only a multiple write can get here, as a single one starts below the capacity; what fits is
    // written and the phase stays open.
    if (past_end) {
        status_ |= kStatusOutOfRange;
        res.status = SdDataStatus::NoData;
        return res;
    }
    // A multiple write stays in WriteBlocks and Rcv; its programming starts with CMD12.
    res.status = good * 512 == size ? SdDataStatus::Ok : SdDataStatus::NoData;
    if (!phase_multi_) {
        phase_ = Phase::None;
        enter_busy(timing_.program_ns);
    }
    return res;
}

}  // namespace vantrel_devices
