// Internal flash: page geometry, page erase and programming, the start-up
// option-byte correction, and the addresses of the one-time-programmable
// blocks. Hardware time-outs and error flags are fatal (crash report with a
// fixed message), never error codes: a call returns only when it succeeded.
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

// Corrects the option bytes once at start-up (PA15 pull-up off); when it
// changes them the option-byte reload resets the board.
void mivo_hal_flash_init(void);

// Start of the flash memory (0x08000000 on the chip), its page size (8192)
// and the end of the usable flash (from the flash-size word; 4 MiB when the
// word is unknown).
size_t mivo_hal_flash_get_base(void);
size_t mivo_hal_flash_get_page_size(void);
uintptr_t mivo_hal_flash_get_free_end_address(void);

// Page index (from 0 at the base, across both banks) of an address, or -1
// below the base or at or beyond the end of the flash.
int16_t mivo_hal_flash_get_page_number(size_t address);

// Erases one 8 KiB page. Only pages 0..255 can be named: a caller with a
// larger page index must refuse it, never narrow it.
void mivo_hal_flash_erase(uint8_t page);

// Erases the page, then programs `length` bytes (1..8192) from its start:
// 128-byte bursts, then 16-byte quad-words, the last padded with 0xFF.
void mivo_hal_flash_program_page(uint8_t page, const uint8_t* data, uint16_t length);

// 0x0BFA0000 + MIVO_HAL_FLASH_OTP_BLOCK_OFFSET(block) on the chip; any other block value is fatal.
// (uintptr_t is uint32_t on the chip; the virtual board may map OTP higher.)
uintptr_t mivo_hal_flash_otp_get_block_address(MivoHalFlashOtpBlock block);

#ifdef __cplusplus
}
#endif
