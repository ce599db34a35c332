/*
 * Models an SD memory card on top of CardModel. open or open_memory attaches an image, and setup
 * derives the CSD size fields from the image size before power-cycling the card. specific then
 * answers the SD-specific commands by checking state_, filling the Reply and moving state_ through
 * Idle, Ready, Ident, Stby and Tran. The register builders pack each field with put_bits at the
 * high and low bit numbers of the register layout. Registers longer than a response are handed to
 * start_register_read after an R1 reply. setup must have succeeded before specific runs, because
 * config_, the capacity fields and the attached image all come from it.
 */
#include "sd_card.h"

#include <string.h>

#include "vcpu.h"

namespace vantrel_devices {

namespace {
// OCR voltage bits the card supports; ACMD41 checks the host's window against them and echoes them
// in every R3.
constexpr uint32_t kVoltageWindow = 0x00FF8000U;  // 2.7 - 3.6 V
}  // namespace

// Both openers differ only in where the image comes from; an image failure returns false with the
// image's own error text.
bool SdCard::open(const std::string& image_path, const SdCardConfig& config, std::string* error) {
    if (!image_.open(image_path, error)) return false;
    return setup(config, error);
}

bool SdCard::open_memory(uint64_t bytes, const SdCardConfig& config, std::string* error) {
    if (!image_.open_memory(bytes, error)) return false;
    return setup(config, error);
}

// Copies the configuration first so that the csd and scr builders see it, sizes the card from the
// image, and attaches a block count, which discards bytes that do not fill a whole size unit.
// power_cycle runs only after a successful attach.
bool SdCard::setup(const SdCardConfig& config, std::string* error) {
    config_ = config;
    timing_ = config.timing;
    identity_ = config.identity;
    uint64_t bytes = image_.bytes();
    uint64_t blocks;
    if (config.high_capacity) {
        // Example: a 1 GiB image gives 2048 units, so C_SIZE is 2047 and blocks is 2048 * 1024 =
        // 2,097,152.
        uint64_t units = bytes / (512 * 1024);  // C_SIZE + 1
        // C_SIZE has 22 bits, so at most 1 << 22 units of 512 KiB, which is 2 TiB; below one unit
        // there is nothing to report.
        if (units == 0 || units > (1U << 22)) {
            if (error) *error = "a high-capacity card needs an image of 512 KiB to 2 TiB";
            return false;
        }
        csd_c_size_ = static_cast<uint32_t>(units - 1);
        blocks = units * 1024;
    } else {
        // legacy_size picks C_SIZE, C_SIZE_MULT and READ_BL_LEN for the version 1 formula; a bytes
        // value of 0 means no combination fits.
        LegacySize size = legacy_size(bytes);
        if (size.bytes == 0) {
            if (error) *error = "image too small for a standard-capacity card";
            return false;
        }
        csd_c_size_ = size.c_size;
        csd_c_size_mult_ = size.c_size_mult;
        csd_read_bl_len_ = size.read_bl_len;
        blocks = size.bytes / 512;
    }
    // The second argument is true only for standard-capacity cards, which address by byte instead
    // of by block.
    if (!attach_image(blocks, !config.high_capacity, error)) return false;
    power_cycle();
    return true;
}

// Bytes are zeroed first, so fields not written here, including the low byte, read as 0.
void SdCard::cid(uint8_t r[16]) const {
    memset(r, 0, 16);
    put_bits(r, 16, 127, 120, identity_.manufacturer_id);
    put_bits(r, 16, 119, 112, static_cast<uint8_t>(identity_.oem[0]));
    put_bits(r, 16, 111, 104, static_cast<uint8_t>(identity_.oem[1]));
    // Five product-name characters fill bits 103..64, one byte each, stepping down by 8.
    for (int i = 0; i < 5; i++) put_bits(r, 16, 103 - 8 * i, 96 - 8 * i, static_cast<uint8_t>(identity_.product[i]));
    put_bits(r, 16, 63, 56, identity_.revision);
    put_bits(r, 16, 55, 24, identity_.serial);
    // The year is kept as an offset from 2000 in eight bits; for example, 2021 is stored as 21.
    put_bits(r, 16, 19, 12, static_cast<unsigned>(identity_.year - 2000));
    put_bits(r, 16, 11, 8, identity_.month);
}

// TRAN_SPEED follows high_speed_, so a CSD read after a CMD6 switch reports the 50 MHz code. The
// fields shared by both versions are written first, then the layout-specific ones.
void SdCard::csd(uint8_t r[16]) const {
    memset(r, 0, 16);
    put_bits(r, 16, 103, 96, high_speed_ ? 0x5A : 0x32);  // 50 / 25 MHz
    put_bits(r, 16, 45, 39, 0x7F);                        // SECTOR_SIZE
    put_bits(r, 16, 46, 46, 1);                           // ERASE_BLK_EN
    put_bits(r, 16, 28, 26, 2);                           // R2W_FACTOR
    put_bits(r, 16, 14, 14, 1);                           // COPY
    if (config_.high_capacity) {
        // CSD version 2.0: the block length is fixed at 2^9 = 512 bytes and capacity is (C_SIZE +
        // 1) * 512 KiB.
        put_bits(r, 16, 127, 126, 1);
        put_bits(r, 16, 119, 112, 0x0E);  // TAAC 1 ms
        put_bits(r, 16, 95, 84, 0x5B5);   // CCC incl. class 10 (switch)
        put_bits(r, 16, 83, 80, 9);
        put_bits(r, 16, 69, 48, csd_c_size_);
        put_bits(r, 16, 25, 22, 9);
    } else {
        // CSD version 1.0: capacity is (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN, and the
        // write block length repeats the read block length.
        put_bits(r, 16, 127, 126, 0);
        put_bits(r, 16, 119, 112, 0x26);  // TAAC 1.5 ms
        put_bits(r, 16, 95, 84, 0x1F5);
        put_bits(r, 16, 83, 80, csd_read_bl_len_);
        put_bits(r, 16, 73, 62, csd_c_size_);
        put_bits(r, 16, 61, 50, 0xFFF);  // VDD currents
        put_bits(r, 16, 49, 47, csd_c_size_mult_);
        put_bits(r, 16, 25, 22, csd_read_bl_len_);
    }
}

void SdCard::scr(uint8_t r[8]) const {
    memset(r, 0, 8);
    put_bits(r, 8, 63, 60, 0);                                  // SCR_STRUCTURE
    put_bits(r, 8, 59, 56, config_.high_capacity ? 2 : 0);     // SD_SPEC 2.00 / 1.0
    put_bits(r, 8, 54, 52, config_.high_capacity ? 3 : 1);     // SD_SECURITY
    put_bits(r, 8, 51, 48, 0x5);                                // 1 and 4 bits
    put_bits(r, 8, 47, 47, config_.high_capacity ? 1 : 0);     // SD_SPEC3
}

// DAT_BUS_WIDTH reports 2 after ACMD6 has selected four lines and 0 otherwise; the erase and UHS
// fields come from the configuration so that tests can vary them.
void SdCard::sd_status(uint8_t r[64]) const {
    memset(r, 0, 64);
    put_bits(r, 64, 511, 510, width_ == 4 ? 2 : 0);
    put_bits(r, 64, 447, 440, 4);   // SPEED_CLASS 10
    put_bits(r, 64, 439, 432, 10);  // PERFORMANCE_MOVE
    put_bits(r, 64, 431, 428, 9);   // AU_SIZE 4 MiB
    put_bits(r, 64, 423, 408, config_.erase_size);
    put_bits(r, 64, 407, 402, 10);  // ERASE_TIMEOUT
    put_bits(r, 64, 401, 400, 1);   // ERASE_OFFSET
    put_bits(r, 64, 399, 396, config_.uhs_speed_grade);
    put_bits(r, 64, 395, 392, config_.uhs_au_size);
}

// Builds the CMD6 reply and, in set mode, switches the speed. Bit 31 of the argument selects set
// mode and the low nibble is the group 1 function. 0xF keeps and reports the current function, 0
// and 1 are taken, and anything else is reported as 0xF and changes nothing. Example: argument
// 0x80FFFFF1 selects 1 and sets high_speed_, while 0x00FFFFF1 reports 1 without switching.
void SdCard::switch_status(uint32_t arg, uint8_t r[64]) {
    memset(r, 0, 64);
    put_bits(r, 64, 511, 496, 200);     // maximum current, mA
    put_bits(r, 64, 415, 400, 0x8003);  // group 1: default and high speed
    // Each later group's support field sits 16 bits above the previous one.
    for (unsigned g = 2; g <= 6; g++) put_bits(r, 64, 415 + 16 * (g - 1), 400 + 16 * (g - 1), 0x8001);
    unsigned want = arg & 0xFU;
    unsigned selected = want == 0xF ? (high_speed_ ? 1U : 0U) : (want <= 1 ? want : 0xFU);
    put_bits(r, 64, 379, 376, selected);
    put_bits(r, 64, 375, 368, 1);  // data structure version
    if ((arg >> 31) && selected != 0xF) high_speed_ = selected == 1;
}

// Returns false for commands this card does not take in the current state. It returns true once r
// is filled, or with r untouched where the card stays silent. Application commands that are not
// handled here fall through to the regular command of the same number.
bool SdCard::specific(uint8_t index, uint32_t arg, bool app, Reply* r) {
    const bool v2 = config_.high_capacity;
    if (app) {
        switch (index) {
            case 41:
                if (state_ != CardState::Idle && state_ != CardState::Ready) return illegal(r);
                {
                    // An argument of 0 is an inquiry: it reports the OCR without starting anything
                    // that would leave Idle.
                    if (arg != 0 && (arg & kVoltageWindow) == 0) return true;  // no voltage match: goes inactive, silent
                    // UINT64_MAX marks a power-up that has not started, so only the first ACMD41
                    // starts the clock. Example: with power_up_ns of 1 ms, polls before 1 ms
                    // report busy, and the first poll at or after 1 ms sets bit 31 and moves the
                    // card to Ready.
                    if (power_up_start_ns_ == UINT64_MAX) power_up_start_ns_ = vcpu_time_ns();
                    bool done = vcpu_time_ns() - power_up_start_ns_ >= timing_.power_up_ns;
                    // A high-capacity card never finishes for a host that does not ask for it.
                    if (v2 && !(arg & (1U << 30))) done = false;
                    uint32_t ocr = kVoltageWindow;
                    if (done) {
                        ocr |= 1U << 31;
                        // The capacity bit 30 is reported only by high-capacity cards, and only
                        // once power-up is done.
                        if (v2) ocr |= 1U << 30;
                        if (arg != 0) state_ = CardState::Ready;
                    }
                    r->kind = Resp::R3;
                    r->value = ocr;
                }
                return true;
            case 6:
                if (state_ != CardState::Tran) return illegal(r);
                // The low two argument bits select the bus width: 0 gives one line, 2 gives four
                // lines, and 1 or 3 is illegal.
                if ((arg & 3U) == 0) width_ = 1;
                else if ((arg & 3U) == 2) width_ = 4;
                else return illegal(r);
                r->kind = Resp::R1;
                return true;
            case 13:
                if (state_ != CardState::Tran) return illegal(r);
                {
                    uint8_t s[64];
                    sd_status(s);
                    r->kind = Resp::R1;
                    // The 64-byte status follows the R1 as a data block read.
                    start_register_read(s, sizeof(s));
                }
                return true;
            case 51:
                if (state_ != CardState::Tran) return illegal(r);
                {
                    uint8_t s[8];
                    scr(s);
                    r->kind = Resp::R1;
                    start_register_read(s, sizeof(s));
                }
                return true;
            default: break;  // other ACMDs: the regular command of that number
        }
    }
    switch (index) {
        case 8:
            // Standard-capacity cards do not take CMD8, and high-capacity cards take it only in
            // Idle.
            if (!v2 || state_ != CardState::Idle) return false;
            // The supply voltage nibble must be 1; the reply echoes that nibble and the check
            // pattern, so an argument of 0x1AA returns 0x1AA.
            if (((arg >> 8) & 0xFU) != 1) return true;  // voltage not supported: no response
            r->kind = Resp::R7;
            r->value = arg & 0xFFFU;
            return true;
        case 55:
            // Relies on the enum order: from Stby on, the card has an address, and a CMD55 for
            // another address gets no answer.
            if (state_ >= CardState::Stby && !rca_matches(arg)) return true;  // another card's
            r->kind = Resp::R1;
            return true;
        case 2:
            if (state_ != CardState::Ready) return false;
            {
                uint8_t reg[16];
                cid(reg);
                register_words(reg, r->longr);
                state_ = CardState::Ident;
                r->kind = Resp::R2;
            }
            return true;
        case 3:
            if (state_ != CardState::Ident && state_ != CardState::Stby) return false;
            // The address is always the configured one, so a repeated CMD3 in Stby publishes the
            // same RCA again.
            rca_ = config_.rca;
            state_ = CardState::Stby;
            r->kind = Resp::R6;
            {
                uint32_t s = status_;
                uint32_t st = static_cast<uint32_t>(CardState::Ident) << 9 | kStatusReadyForData;
                // The R6 reply carries the RCA in bits 31..16 and status bits 23, 22 and 19 in
                // bits 15, 14 and 13. The low 13 status bits are ORed with a state field of Ident
                // and READY_FOR_DATA.
                r->value = (uint32_t{rca_} << 16) | ((s >> 23) & 1U) << 15 | ((s >> 22) & 1U) << 14 |
                           ((s >> 19) & 1U) << 13 | ((s | st) & 0x1FFFU);
            }
            return true;
        case 9:
        case 10:
            // CID and CSD are sent only to an addressed card in Stby whose RCA matches the
            // argument.
            if (state_ != CardState::Stby || !rca_matches(arg)) return false;
            {
                uint8_t reg[16];
                if (index == 9) csd(reg);
                else cid(reg);
                register_words(reg, r->longr);
                r->kind = Resp::R2;
            }
            return true;
        case 6:
            // CMD6 is the switch function only on high-capacity cards in Tran; otherwise it is not
            // taken here.
            if (!v2 || state_ != CardState::Tran) return false;
            {
                uint8_t s[64];
                switch_status(arg, s);
                r->kind = Resp::R1;
                start_register_read(s, sizeof(s));
            }
            return true;
        case 1:
            return illegal(r);  // MMC's SEND_OP_COND
        default: return false;
    }
}

}  // namespace vantrel_devices
