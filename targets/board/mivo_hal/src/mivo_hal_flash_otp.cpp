// Addresses of the four factory OTP blocks (128 bytes apart from the start
// of the OTP area).
#include <mivo_hal/mivo_hal_flash.h>

#include "hal_common.h"

extern "C" uintptr_t mivo_hal_flash_otp_get_block_address(MivoHalFlashOtpBlock block) {
    switch (block) {
    case MivoHalOtpBlockOtp1: return static_cast<uintptr_t>(OTP_BASE) + 0x000U;
    case MivoHalOtpBlockOtp2: return static_cast<uintptr_t>(OTP_BASE) + 0x080U;
    case MivoHalOtpBlockOtp3: return static_cast<uintptr_t>(OTP_BASE) + 0x100U;
    case MivoHalOtpBlockOtp4: return static_cast<uintptr_t>(OTP_BASE) + 0x180U;
    }
    mivo_crash();
}
