// Internal flash: the addresses of the one-time-programmable blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalOtpBlockOtp1 = 1,
    MivoHalOtpBlockOtp2 = 2,
    MivoHalOtpBlockOtp3 = 3,
    MivoHalOtpBlockOtp4 = 4,
} MivoHalFlashOtpBlock;

// Offset of a block from the start of the OTP area: 0x80 bytes per block.
#define MIVO_HAL_FLASH_OTP_BLOCK_OFFSET(block) (0x80U * ((uint32_t)(block)-1U))

// 0x0BFA0000 + MIVO_HAL_FLASH_OTP_BLOCK_OFFSET(block) on the chip; any other block value is fatal.
// (uintptr_t is uint32_t on the chip; the virtual board may map OTP higher.)
uintptr_t mivo_hal_flash_otp_get_block_address(MivoHalFlashOtpBlock block);

#ifdef __cplusplus
}
#endif
