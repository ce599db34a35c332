// Addresses of the four factory OTP blocks (128 bytes apart from the start
// of the OTP area).
#include <mivo_hal/mivo_hal_flash.h>

#include "hal_common.h"

extern "C" uintptr_t mivo_hal_flash_otp_get_block_address(MivoHalFlashOtpBlock block) {
    switch (block) {
    case MivoHalOtpBlockOtp1:
    case MivoHalOtpBlockOtp2:
    case MivoHalOtpBlockOtp3:
    case MivoHalOtpBlockOtp4: return static_cast<uintptr_t>(OTP_BASE) + MIVO_HAL_FLASH_OTP_BLOCK_OFFSET(block);
    }
    mivo_crash();
}
