// An eMMC device (JEDEC 5.1 register set, user area only).
//
// Identification: CMD0, CMD1 repeated until the OCR reports power-up done
// (after CardTiming::power_up_ns; sector mode above 2 GiB, byte mode up to
// 2 GiB), CMD2, CMD3 (the host assigns the address), CMD9/CMD10, CMD7. In
// transfer state: CMD8 sends the 512-byte EXT_CSD; CMD6 writes BUS_WIDTH (1,
// 4 or 8 bits; the dual-data-rate values are refused, DEVICE_TYPE offers no
// DDR), HS_TIMING (legacy or high speed), POWER_CLASS and PARTITION_CONFIG,
// with a busy time; anything else sets SWITCH_ERROR. Legacy timing allows
// 26 MHz, high speed 52 MHz.
#pragma once

#include "card_model.h"

namespace vantrel_devices {

struct EmmcConfig {
    CardIdentity identity = {0x15, "V", "VEMMC1", 0x10, 0x01020304, 2026, 11};
    CardTiming timing;
    uint8_t device_type = 0x03;  // high speed at 26 and 52 MHz
};

class Emmc : public CardModel {
public:
    bool open(const std::string& image_path, const EmmcConfig& config, std::string* error);
    bool open_memory(uint64_t bytes, const EmmcConfig& config, std::string* error);
    uint32_t max_clock_hz() const override { return high_speed_ ? 52000000U : 26000000U; }
    const uint8_t* ext_csd() const { return ext_csd_; }
    void csd(uint8_t out[16]) const;
    void cid(uint8_t out[16]) const;

protected:
    bool specific(uint8_t index, uint32_t arg, bool app, Reply* reply) override;
    void on_power_cycle() override;

private:
    bool setup(const EmmcConfig& config, std::string* error);
    bool apply_switch(uint32_t arg);
    EmmcConfig config_;
    uint8_t ext_csd_[512] = {};
};

}  // namespace vantrel_devices
