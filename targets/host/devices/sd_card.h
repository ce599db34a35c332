// An SD memory card: version 2 high capacity (block addressing) or version 1
// standard capacity (byte addressing, no CMD8, no CMD6).
//
// Identification follows the SD Physical Layer: CMD0, CMD8 (v2 only),
// CMD55 + ACMD41 until the card reports power-up done (after
// CardTiming::power_up_ns of virtual time), CMD2, CMD3 (the card publishes its
// address), CMD9/CMD10, CMD7. In transfer state: ACMD6 (bus width), ACMD13
// (SD status), ACMD51 (SCR), CMD6 (high speed, v2 only), CMD16, block reads
// and writes. Default speed allows 25 MHz, high speed 50 MHz.
#pragma once

#include "card_model.h"

namespace vantrel_devices {

struct SdCardConfig {
    bool high_capacity = true;  // false: a version 1 standard-capacity card
    uint16_t rca = 0xB368;      // the address the card publishes
    CardIdentity identity;
    CardTiming timing;
    // SD status fields a test may want to vary.
    uint16_t erase_size = 0x0008;
    uint8_t uhs_speed_grade = 0;
    uint8_t uhs_au_size = 0;
};

class SdCard : public CardModel {
public:
    // The image decides the capacity: version 2 cards report whole 512 KiB
    // units, version 1 cards the largest size their CSD can express (at most
    // 4 GiB). Fails on an image that is too small or cannot be opened.
    bool open(const std::string& image_path, const SdCardConfig& config, std::string* error);
    bool open_memory(uint64_t bytes, const SdCardConfig& config, std::string* error);
    uint32_t max_clock_hz() const override { return high_speed_ ? 50000000U : 25000000U; }
    const SdCardConfig& config() const { return config_; }

    // The registers as the card sends them (for tests).
    void csd(uint8_t out[16]) const;
    void cid(uint8_t out[16]) const;
    void scr(uint8_t out[8]) const;
    void sd_status(uint8_t out[64]) const;

protected:
    bool specific(uint8_t index, uint32_t arg, bool app, Reply* reply) override;

private:
    bool setup(const SdCardConfig& config, std::string* error);
    void switch_status(uint32_t arg, uint8_t out[64]);
    SdCardConfig config_;
    uint8_t csd_c_size_mult_ = 0, csd_read_bl_len_ = 9;
    uint32_t csd_c_size_ = 0;
};

}  // namespace vantrel_devices
