/*
 * Models an eMMC card on top of CardModel. open or open_memory attaches an image, and setup picks
 * byte or sector addressing from its size and power-cycles the card. specific answers the
 * eMMC-only commands of identification and transfer state. The CID and CSD are built bit by bit
 * with put_bits. The 512-byte EXT_CSD in ext_csd_ is rebuilt on each power cycle and changed only
 * by CMD6 through apply_switch, which also sets the bus width and clock limit.
 */
#include "emmc.h"

#include <string.h>

#include "vcpu.h"

namespace vantrel_devices {

namespace {
// Images larger than this use sector addressing; up to and including it, byte addressing with the
// legacy CSD size fields.
constexpr uint64_t kTwoGiB = 2ULL << 30;
constexpr uint32_t kOcrVoltages = 0x00FF8080U;  // 2.7 - 3.6 V and 1.70 - 1.95 V
enum : unsigned {
    kPartitionConfig = 179,
    kBusWidth = 183,
    kHsTiming = 185,
    kPowerClass = 187,
    kExtCsdRev = 192,
    kCsdStructure = 194,
    kDeviceType = 196,
    kSecCount = 212,
    kGenericCmd6Time = 248,
};
}  // namespace

bool Emmc::open(const std::string& image_path, const EmmcConfig& config, std::string* error) {
    if (!image_.open(image_path, error)) return false;
    return setup(config, error);
}

bool Emmc::open_memory(uint64_t bytes, const EmmcConfig& config, std::string* error) {
    if (!image_.open_memory(bytes, error)) return false;
    return setup(config, error);
}

bool Emmc::setup(const EmmcConfig& config, std::string* error) {
    config_ = config;
    timing_ = config.timing;
    identity_ = config.identity;
    uint64_t bytes = image_.bytes();
    uint64_t blocks;
    bool sector_mode = bytes > kTwoGiB;
    if (sector_mode) {
        blocks = image_.blocks();
        // SEC_COUNT is 32 bits wide, so larger images are reported as UINT32_MAX sectors.
        if (blocks > UINT32_MAX) blocks = UINT32_MAX;
    } else {
        // In byte mode the capacity is the size legacy_size reports for the image, not its raw
        // length; a zero size means no legacy geometry fits.
        LegacySize size = legacy_size(bytes);
        if (size.bytes == 0) {
            if (error) *error = "image too small for an eMMC";
            return false;
        }
        blocks = size.bytes / 512;
    }
    if (!attach_image(blocks, !sector_mode, error)) return false;
    power_cycle();
    return true;
}

void Emmc::on_power_cycle() {
    // Every power cycle starts from an all-zero EXT_CSD, so any CMD6 changes are lost.
    memset(ext_csd_, 0, sizeof(ext_csd_));
    ext_csd_[kExtCsdRev] = 8;  // 5.1
    ext_csd_[kCsdStructure] = 2;
    ext_csd_[kDeviceType] = config_.device_type;
    ext_csd_[kGenericCmd6Time] = 10;  // x 10 ms
    ext_csd_[224] = 1;                // HC_ERASE_GRP_SIZE
    ext_csd_[504] = 1;                // S_CMD_SET: standard MMC
    uint32_t sectors = static_cast<uint32_t>(capacity_blocks_);
    // SEC_COUNT is stored least significant byte first: 0x01000000 sectors gives bytes 00 00 00 01
    // at offsets 212 to 215.
    for (int i = 0; i < 4; i++) ext_csd_[kSecCount + i] = static_cast<uint8_t>(sectors >> (8 * i));
}

void Emmc::cid(uint8_t r[16]) const {
    memset(r, 0, 16);
    put_bits(r, 16, 127, 120, identity_.manufacturer_id);
    put_bits(r, 16, 113, 112, 1);  // CBX: BGA (embedded)
    put_bits(r, 16, 111, 104, static_cast<uint8_t>(identity_.oem[0]));
    for (int i = 0; i < 6; i++) put_bits(r, 16, 103 - 8 * i, 96 - 8 * i, static_cast<uint8_t>(identity_.product[i]));
    put_bits(r, 16, 55, 48, identity_.revision);
    put_bits(r, 16, 47, 16, identity_.serial);
    put_bits(r, 16, 15, 12, identity_.month);
    // The year field holds the offset from 2013 in four bits, so the default 2026 becomes 13 and
    // 2029 would wrap to 0.
    put_bits(r, 16, 11, 8, static_cast<unsigned>((identity_.year - 2013) & 15));
}

void Emmc::csd(uint8_t r[16]) const {
    memset(r, 0, 16);
    put_bits(r, 16, 127, 126, 3);     // version coded in EXT_CSD
    put_bits(r, 16, 125, 122, 4);     // SPEC_VERS 4+
    put_bits(r, 16, 119, 112, 0x27);  // TAAC
    put_bits(r, 16, 111, 104, 1);     // NSAC
    put_bits(r, 16, 103, 96, 0x32);   // 26 MHz
    put_bits(r, 16, 95, 84, 0x8F5);
    put_bits(r, 16, 28, 26, 2);
    put_bits(r, 16, 25, 22, 9);
    // Byte mode describes its capacity with the legacy READ_BL_LEN, C_SIZE and C_SIZE_MULT fields;
    // sector mode fills them with fixed values and leaves the real count to SEC_COUNT.
    if (byte_addressed_) {
        LegacySize size = legacy_size(uint64_t{capacity_blocks_} * 512);
        put_bits(r, 16, 83, 80, size.read_bl_len);
        put_bits(r, 16, 73, 62, size.c_size);
        put_bits(r, 16, 49, 47, size.c_size_mult);
    } else {
        put_bits(r, 16, 83, 80, 9);
        put_bits(r, 16, 73, 62, 0xFFF);  // see SEC_COUNT
        put_bits(r, 16, 49, 47, 7);
    }
    put_bits(r, 16, 61, 50, 0xFFF);
    put_bits(r, 16, 46, 42, 31);  // ERASE_GRP_SIZE
    put_bits(r, 16, 41, 37, 31);  // ERASE_GRP_MULT
}

bool Emmc::apply_switch(uint32_t arg) {
    // CMD6 argument: access mode in bits 25-24, EXT_CSD index in 23-16, value in 15-8; 0x03B70200
    // decodes to a write (3) of 2 into index 183, an 8-bit bus.
    unsigned access = (arg >> 24) & 3U, index = (arg >> 16) & 0xFFU, value = (arg >> 8) & 0xFFU;
    if (access == 0) return true;  // command set: only the standard one exists
    uint8_t old = ext_csd_[index];
    uint8_t next = access == 3 ? static_cast<uint8_t>(value)
                   : access == 1 ? static_cast<uint8_t>(old | value)
                                 : static_cast<uint8_t>(old & ~value);
    switch (index) {
        case kBusWidth:
            if (next > 2) return false;  // DDR and enhanced strobe are not offered
            width_ = next == 0 ? 1 : next == 1 ? 4 : 8;
            break;
        case kHsTiming:
            // High speed is accepted only when DEVICE_TYPE has bit 0 or 1 set.
            if (next > 1 || (next == 1 && !(ext_csd_[kDeviceType] & 3U))) return false;
            high_speed_ = next == 1;
            break;
        case kPowerClass:
        case kPartitionConfig:
            // Any nonzero value in the low three bits is refused; POWER_CLASS is stored as given.
            if (index == kPartitionConfig && (next & 7U) != 0) return false;  // only the user area
            break;
        default: return false;  // read-only or not offered
    }
    // Reached only after validation, so a refused switch leaves ext_csd_ and the bus settings
    // unchanged.
    ext_csd_[index] = next;
    return true;
}

bool Emmc::specific(uint8_t index, uint32_t arg, bool app, Reply* r) {
    (void)app;  // no application commands on eMMC
    switch (index) {
        case 1:
            if (state_ != CardState::Idle && state_ != CardState::Ready) return illegal(r);
            {
                if ((arg & kOcrVoltages) == 0 && arg != 0) return true;  // inactive, silent
                // UINT64_MAX means the power-up timer has not started; the first CMD1 that gets
                // past the voltage check starts it, and later ones measure against that time.
                if (power_up_start_ns_ == UINT64_MAX) power_up_start_ns_ = vcpu_time_ns();
                bool done = vcpu_time_ns() - power_up_start_ns_ >= timing_.power_up_ns;
                uint32_t ocr = kOcrVoltages;
                if (done) {
                    // Bit 31 appears only once power_up_ns has passed, which is also when the card
                    // moves to Ready; before that the host must keep repeating CMD1.
                    ocr |= 1U << 31;
                    if (!byte_addressed_) ocr |= 1U << 30;  // sector mode
                    state_ = CardState::Ready;
                }
                r->kind = Resp::R3;
                r->value = ocr;
            }
            return true;
        case 2:
            if (state_ != CardState::Ready) return illegal(r);
            {
                uint8_t reg[16];
                cid(reg);
                register_words(reg, r->longr);
                state_ = CardState::Ident;
                r->kind = Resp::R2;
            }
            return true;
        case 3:
            if (state_ != CardState::Ident || (arg >> 16) == 0) return illegal(r);
            rca_ = static_cast<uint16_t>(arg >> 16);
            r->kind = Resp::R1;
            state_ = CardState::Stby;
            return true;
        case 9:
        case 10:
            if (state_ != CardState::Stby || !rca_matches(arg)) return illegal(r);
            {
                uint8_t reg[16];
                if (index == 9) csd(reg);
                else cid(reg);
                register_words(reg, r->longr);
                r->kind = Resp::R2;
            }
            return true;
        case 6:
            if (state_ != CardState::Tran) return illegal(r);
            // A refused switch is not answered as illegal: it is still acknowledged with busy, and
            // the SWITCH_ERROR bit goes into deferred_.
            if (!apply_switch(arg)) deferred_ |= kStatusSwitchError;
            r->kind = Resp::R1b;
            enter_busy(timing_.switch_ns);
            return true;
        case 8:
            if (state_ != CardState::Tran) return illegal(r);
            r->kind = Resp::R1;
            start_register_read(ext_csd_, sizeof(ext_csd_));
            return true;
        case 55:
        case 41:
            return illegal(r);
        default: return false;
    }
}

}  // namespace vantrel_devices
