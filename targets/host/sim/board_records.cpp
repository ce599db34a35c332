// Record encoding with the firmware's headers: the chip offers raw memory only.
#include "board_records.h"

#include <string.h>

#include <mivo_hal/mivo_hal_flash.h>
#include <mivo_hal/mivo_hal_nvm.h>
#include <mivo_hal/mivo_hal_version.h>

#include "chip.h"

namespace vantrel_sim {

// The sizes tie the firmware's record types to the byte counts placed in the chip's memories, so a
// change in a firmware header stops the build here instead of shifting the layout.
static_assert(sizeof(MivoHalNvmData) == 24, "the record is 24 bytes");
static_assert(sizeof(MivoHalVersionOtp1) == 26, "OTP1 is 26 bytes");

void nvm_write(uint32_t flags, uint8_t boot_mode) {
    // Value-initialisation zeroes every field not set below, which gives the zero unused fields
    // the header promises; the record goes to the start of backup SRAM.
    MivoHalNvmData record{};
    record.header.magic = MIVO_HAL_NVM_MAGIC;
    record.header.version = MIVO_HAL_NVM_VERSION;
    record.flags = flags;
    record.boot_mode = boot_mode;
    memcpy(vantrel_chip::chip_memory().bkpsram, &record, sizeof record);
}

bool nvm_read(uint32_t* flags, uint8_t* boot_mode) {
    MivoHalNvmData record;
    memcpy(&record, vantrel_chip::chip_memory().bkpsram, sizeof record);
    // A wrong magic or version, as in zeroed SRAM, gives false and leaves both outputs as the
    // caller set them.
    if (record.header.magic != MIVO_HAL_NVM_MAGIC || record.header.version != MIVO_HAL_NVM_VERSION) return false;
    *flags = record.flags;
    *boot_mode = record.boot_mode;
    return true;
}

bool otp1_provision(const Otp1Identity& identity, std::string* error) {
    MivoHalVersionOtp1 otp1{};
    otp1.header.magic = MIVO_HAL_OTP_MAGIC;
    otp1.header.index = MivoHalOtpBlockOtp1;
    otp1.header.version = 1;
    otp1.hw_timestamp = identity.timestamp;
    memcpy(otp1.u5_usb_mac, identity.usb_mac.data(), sizeof otp1.u5_usb_mac);
    memcpy(otp1.hw_model, identity.model.data(), sizeof otp1.hw_model);
    otp1.hw_version = identity.hw_version;
    otp1.hw_target = identity.hw_target;
    otp1.hw_body = identity.hw_body;
    otp1.hw_connect = identity.hw_connect;
    // The whole block is written at block 1's offset in OTP; the chip model decides whether the
    // write is refused, with the reason put in error.
    return vantrel_chip::chip_otp_program(MIVO_HAL_FLASH_OTP_BLOCK_OFFSET(MivoHalOtpBlockOtp1),
                                          reinterpret_cast<const uint8_t*>(&otp1), sizeof otp1, error);
}

}  // namespace vantrel_sim
