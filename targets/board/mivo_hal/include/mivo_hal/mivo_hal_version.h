// Device identity from the OTP blocks written at the factory, and the
// hardware target that update packages are checked against.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mivo_hal/mivo_hal_flash.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_HAL_OTP_MAGIC 0x3713U

typedef enum {
    MivoHalVersionColorUnknown = 0,
    MivoHalVersionColorWhite = 1,
} MivoHalVersionColor;

typedef enum {
    MivoHalVersionKeyCurveNone = 0,
    MivoHalVersionKeyCurveSecp224r1 = 1,
} MivoHalVersionKeyCurve;

typedef struct __attribute__((packed)) {
    uint16_t magic;
    uint8_t index;
    uint8_t version;
} MivoHalFlashOtpHeader;

typedef struct __attribute__((packed)) {
    MivoHalFlashOtpHeader header;
    uint32_t hw_timestamp;
    uint8_t u5_usb_mac[6];
    char hw_model[8];  // not terminated
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
} MivoHalVersionOtp1;

typedef struct __attribute__((packed)) {
    MivoHalFlashOtpHeader header;
    uint32_t hw_timestamp_qc;
    uint8_t hw_color;
    uint8_t hw_region;
} MivoHalVersionOtp2;

typedef struct __attribute__((packed)) {
    MivoHalFlashOtpHeader header;
    uint8_t hw_otp3_curve;
    uint8_t hw_otp3_pkey[56];
} MivoHalVersionOtp3;

typedef struct __attribute__((packed)) {
    MivoHalFlashOtpHeader header;
    uint8_t hw_otp4_mcu_uid[12];
    uint8_t hw_otp1_signature[56];
    uint8_t hw_otp2_signature[56];
} MivoHalVersionOtp4;

#define MIVO_HAL_VERSION_UID_SIZE 12
#define MIVO_HAL_VERSION_MAC_SIZE 6

void mivo_hal_version_init(void);
// OTP1's target when provisioned, else the build's.
uint8_t mivo_hal_version_get_hw_target(void);
// True when the hardware target is the one this build is for.
bool mivo_hal_version_check_target_match(void);

bool mivo_hal_version_is_otp_valid(MivoHalFlashOtpBlock block);
// "Unknown" when OTP1 is empty.
const char* mivo_hal_version_get_model_code(void);
const char* mivo_hal_version_get_hw_version_code(void);
const uint8_t* mivo_hal_version_get_usb_mac(void);  // 6 bytes
const uint8_t* mivo_hal_version_get_uid(void);      // 12 bytes, last byte of the chip's id first

#ifdef __cplusplus
}
#endif
