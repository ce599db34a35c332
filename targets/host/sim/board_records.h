// The board's non-volatile record and OTP identity, written into the chip's
// raw memories with the firmware's own record types, so the layout has one
// source.
#pragma once

#include <stdint.h>

#include <array>
#include <string>

namespace vantrel_sim {

// Rewrites the record in backup SRAM: valid header, these flags and boot mode,
// the unused fields zero.
void nvm_write(uint32_t flags, uint8_t boot_mode);
// The record's flags and boot mode when the record is valid.
bool nvm_read(uint32_t* flags, uint8_t* boot_mode);

struct Otp1Identity {
    uint32_t timestamp = 0;
    std::array<uint8_t, 6> usb_mac{0x0C, 0xFA, 0x22, 0x00, 0x00, 0x01};
    std::array<char, 8> model{'V', 'A', 'N', 'T', 'R', 'E', 'L', '1'};
    uint8_t hw_version = 1, hw_target = 21, hw_body = 0, hw_connect = 0;
};
// Programs OTP block 1 (once, as the factory does); false with a reason when
// the block already holds something else.
bool otp1_provision(const Otp1Identity& identity, std::string* error);

}  // namespace vantrel_sim
