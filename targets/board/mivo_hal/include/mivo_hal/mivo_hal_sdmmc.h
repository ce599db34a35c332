// SD/MMC host on SDMMC1 with its internal DMA: identifies an eMMC device or
// an SD card on the four-bit bus, brings it to the widest bus and fastest
// clock it supports, then moves 512-byte blocks, one interrupt-driven
// transfer at a time. One flag tells whether the card is alive; any failed
// transfer clears it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalSdVersion1 = 0,
    MivoHalSdVersion2 = 1,
} MivoHalSdVersion;

typedef enum {
    MivoHalSdTypeSC = 0,
    MivoHalSdTypeHCXC = 1,
    MivoHalSdTypeMMCLowCapacity = 2,
    MivoHalSdTypeMMCHighCapacity = 3,
} MivoHalSdType;

typedef enum {
    MivoHalSdSpeedNormal = 0,
    MivoHalSdSpeedHigh = 1,
    MivoHalSdSpeedUltraHigh = 2,
} MivoHalSdSpeed;

// What the storage backend learns about the card.
typedef struct {
    uint32_t logical_block_count;
    uint32_t logical_block_size;  // always 512
    MivoHalSdVersion version;
    MivoHalSdType type;
    MivoHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];        // two characters and NUL
    char product_name[6];  // five characters and NUL
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} MivoHalSdInfo;

// Error bits returned by the command primitives and collected by the
// interrupt handler.
typedef enum : uint32_t {
    MivoHalSdErrorNone = 0,
    MivoHalSdErrorDataCrcFail = 0x2,
    MivoHalSdErrorDataTimeout = 0x8,
    MivoHalSdErrorTxUnderrun = 0x10,
    MivoHalSdErrorRxOverrun = 0x20,
    MivoHalSdErrorAddrMisaligned = 0x40,
    MivoHalSdErrorBlockLenErr = 0x80,
    MivoHalSdErrorEraseSeqErr = 0x100,
    MivoHalSdErrorBadEraseParam = 0x200,
    MivoHalSdErrorWriteProtViolation = 0x400,
    MivoHalSdErrorLockUnlockFailed = 0x800,
    MivoHalSdErrorComCrcFailed = 0x1000,
    MivoHalSdErrorIllegalCmd = 0x2000,
    MivoHalSdErrorCardEccFailed = 0x4000,
    MivoHalSdErrorCcErr = 0x8000,
    MivoHalSdErrorGeneralUnknownErr = 0x10000,
    MivoHalSdErrorStreamReadUnderrun = 0x20000,
    MivoHalSdErrorStreamWriteOverrun = 0x40000,
    MivoHalSdErrorCidCsdOverwrite = 0x80000,
    MivoHalSdErrorWpEraseSkip = 0x100000,
    MivoHalSdErrorCardEccDisabled = 0x200000,
    MivoHalSdErrorEraseReset = 0x400000,
    MivoHalSdErrorAkeSeqErr = 0x800000,
    MivoHalSdErrorInvalidVoltRange = 0x1000000,
    MivoHalSdErrorAddrOutOfRange = 0x2000000,
    MivoHalSdErrorRequestNotApplicable = 0x4000000,
    MivoHalSdErrorParam = 0x8000000,
    MivoHalSdErrorUnsupportedFeature = 0x10000000,
    MivoHalSdErrorDorv = 0x20000000,
    MivoHalSdErrorDma = 0x40000000,
    MivoHalSdErrorTimeout = 0x80000000,
} MivoHalSdError;

// CURRENT_STATE of the card status.
typedef enum {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
} SdCardState;

// Transfer events between the interrupt handler and the waiting thread.
#define MIVO_HAL_SDMMC_EVENT_TRANSFER_COMPLETE 1U
#define MIVO_HAL_SDMMC_EVENT_TRANSFER_ERROR 2U

// With the kernel the transfer events use an event flag; before it they are
// kept in memory and polled. Logs "Init OK".
void mivo_hal_sdmmc_init(bool have_rtos);
// Identifies and initialises the card (eMMC first, SD as the fallback); true
// and the card alive on success.
bool mivo_hal_sdmmc_init_card(void);
// Address and count in 512-byte blocks; false (and the card no longer alive)
// on any failure.
bool mivo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms);
bool mivo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms);
// Copies the card information; always true (a null pointer is a failed check).
bool mivo_hal_sdmmc_get_card_info(MivoHalSdInfo* info);
bool mivo_hal_sd_alive(void);

void mivo_hal_sdmmc_event_set(uint32_t mask);
void mivo_hal_sdmmc_event_clear(uint32_t mask);
// The flags that ended the wait, or MivoFlagErrorTimeout.
uint32_t mivo_hal_sdmmc_event_wait(uint32_t mask, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
