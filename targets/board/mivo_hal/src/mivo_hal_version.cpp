// Identity read once at early boot from the factory OTP blocks; a block that
// was never written (all 0xFF) or carries a wrong header is ignored and the
// defaults stand in for it.
#include <mivo_hal/mivo_hal_version.h>

#include <stdio.h>
#include <string.h>
#include <version.h>

#include "hal_common.h"

#define TAG "MivoHalVersion"

namespace {

// Filled once by mivo_hal_version_init. Every getter reads from here, so before init they see
// zeros and empty strings.
struct MivoHalVersionState {
    bool otp1_valid;
    bool otp2_valid;
    bool otp3_valid;
    bool otp4_valid;
    char model_code[9];
    // 20 bytes suffices for the worst case "255.F255.B255.C255": 18 characters plus the
    // terminator.
    char hw_version_code[20];
    uint8_t usb_mac[MIVO_HAL_VERSION_MAC_SIZE];
    uint8_t hw_uid[MIVO_HAL_VERSION_UID_SIZE];
};

// These sizes fix how many bytes the validity scan and memcpy take from each block.
static_assert(sizeof(MivoHalVersionOtp1) == 26, "OTP1 layout");
static_assert(sizeof(MivoHalVersionOtp2) == 10, "OTP2 layout");
static_assert(sizeof(MivoHalVersionOtp3) == 61, "OTP3 layout");
static_assert(sizeof(MivoHalVersionOtp4) == 128, "OTP4 layout");

MivoHalVersionState mivo_hal_version_state;

// Turns the block's flash address into a byte pointer so the OTP contents are read directly from
// memory.
const uint8_t* otp_block(MivoHalFlashOtpBlock block) {
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(mivo_hal_flash_otp_get_block_address(block)));
}

// An erased block is rejected before its header is read; for example, 26 bytes of 0xFF for OTP1
// gives false. Otherwise, both the magic and the index must match, so a header written for a
// different block number is refused.
bool otp_block_is_valid(MivoHalFlashOtpBlock block, size_t size) {
    const uint8_t* data = otp_block(block);
    bool erased = true;
    for (size_t i = 0; i < size; i++) {
        if (data[i] != 0xFF) {
            erased = false;
            break;
        }
    }
    if (erased) return false;
    MivoHalFlashOtpHeader header;
    memcpy(&header, data, sizeof(header));
    return header.magic == MIVO_HAL_OTP_MAGIC && header.index == static_cast<uint8_t>(block);
}

// Copies into a local struct so field access does not depend on the flash address's alignment.
MivoHalVersionOtp1 read_otp1(void) {
    MivoHalVersionOtp1 otp1;
    memcpy(&otp1, otp_block(MivoHalOtpBlockOtp1), sizeof(otp1));
    return otp1;
}

const char* valid_text(bool valid) {
    return valid ? "valid" : "empty";
}

}  // namespace

extern "C" {

// Must run before any getter. The state is zeroed first, so invalid blocks leave only the fields
// set below.
void mivo_hal_version_init(void) {
    MivoHalVersionState& state = mivo_hal_version_state;
    memset(&state, 0, sizeof(state));

    uint8_t uid[MIVO_HAL_VERSION_UID_SIZE];
    memcpy(uid, reinterpret_cast<const void*>(static_cast<uintptr_t>(UID_BASE)), sizeof(uid));
    // Stores the UID byte-reversed: uid[0] becomes the last byte of hw_uid.
    for (size_t i = 0; i < sizeof(uid); i++) state.hw_uid[i] = uid[sizeof(uid) - 1 - i];

    state.otp1_valid = otp_block_is_valid(MivoHalOtpBlockOtp1, sizeof(MivoHalVersionOtp1));
    state.otp2_valid = otp_block_is_valid(MivoHalOtpBlockOtp2, sizeof(MivoHalVersionOtp2));
    state.otp3_valid = otp_block_is_valid(MivoHalOtpBlockOtp3, sizeof(MivoHalVersionOtp3));
    state.otp4_valid = otp_block_is_valid(MivoHalOtpBlockOtp4, sizeof(MivoHalVersionOtp4));

    if (state.otp1_valid) {
        const MivoHalVersionOtp1 otp1 = read_otp1();
        memcpy(state.model_code, otp1.hw_model, sizeof(otp1.hw_model));
        // Terminates right after the copied model bytes, which relies on model_code being one byte
        // longer than hw_model.
        state.model_code[sizeof(otp1.hw_model)] = '\0';
        snprintf(state.hw_version_code, sizeof(state.hw_version_code), "%hhu.F%hhu.B%hhu.C%hhu", otp1.hw_version,
                 otp1.hw_target, otp1.hw_body, otp1.hw_connect);
        memcpy(state.usb_mac, otp1.u5_usb_mac, sizeof(state.usb_mac));
    } else {
        strcpy(state.model_code, "Unknown");
        strcpy(state.hw_version_code, "Unknown");
        // Fallback MAC: a fixed three-byte prefix plus raw, unreversed UID bytes. On this
        // little-endian core, word0 >> 16 yields uid[2], word0 yields uid[0] and word1 >> 16
        // yields uid[6].
        uint32_t word0, word1;
        memcpy(&word0, uid, sizeof(word0));
        memcpy(&word1, uid + 4, sizeof(word1));
        state.usb_mac[0] = 0x0C;
        state.usb_mac[1] = 0xFA;
        state.usb_mac[2] = 0x22;
        state.usb_mac[3] = static_cast<uint8_t>(word0 >> 16);
        state.usb_mac[4] = static_cast<uint8_t>(word0);
        state.usb_mac[5] = static_cast<uint8_t>(word1 >> 16);
    }

    MIVO_LOG_I(TAG, "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s", valid_text(state.otp1_valid),
               valid_text(state.otp2_valid), valid_text(state.otp3_valid), valid_text(state.otp4_valid));
}

// Re-reads OTP1 on every call rather than using cached state; without a valid OTP1 it reports the
// build's own target.
uint8_t mivo_hal_version_get_hw_target(void) {
    if (mivo_hal_version_state.otp1_valid) return read_otp1().hw_target;
    return version_get_target(nullptr);
}

// Without a valid OTP1 this compares the build target with itself, so it always returns true.
bool mivo_hal_version_check_target_match(void) {
    return mivo_hal_version_get_hw_target() == version_get_target(nullptr);
}

// Any block value outside the four handled cases crashes.
bool mivo_hal_version_is_otp_valid(MivoHalFlashOtpBlock block) {
    switch (block) {
    case MivoHalOtpBlockOtp1: return mivo_hal_version_state.otp1_valid;
    case MivoHalOtpBlockOtp2: return mivo_hal_version_state.otp2_valid;
    case MivoHalOtpBlockOtp3: return mivo_hal_version_state.otp3_valid;
    case MivoHalOtpBlockOtp4: return mivo_hal_version_state.otp4_valid;
    }
    mivo_crash();
}

// These getters return pointers into static state that stay valid for the program's life.
const char* mivo_hal_version_get_model_code(void) {
    return mivo_hal_version_state.model_code;
}

const char* mivo_hal_version_get_hw_version_code(void) {
    return mivo_hal_version_state.hw_version_code;
}

const uint8_t* mivo_hal_version_get_usb_mac(void) {
    return mivo_hal_version_state.usb_mac;
}

const uint8_t* mivo_hal_version_get_uid(void) {
    return mivo_hal_version_state.hw_uid;
}

}  // extern "C"
