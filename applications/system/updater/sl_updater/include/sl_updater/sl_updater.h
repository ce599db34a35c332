// The Si917 coprocessor updater: resets the coprocessor into its UART
// bootloader, answers the bootloader's menu like a person at a terminal,
// raises the line speed, picks the image type and slot, sends the image with
// Kermit and waits for the install verdict. One run is one attempt, driven
// by a private event loop on the calling thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SL_UPDATER_PROGRESS_PHASE_UPLOADING = 0,
    SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL = 1,
} SlUpdaterProgressPhase;

typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percent, void* context);

typedef enum {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum {
    Si917BootloaderModeDefault = 0,
} Si917BootloaderMode;

// One entry of the speed table: the bootloader's menu key and the rate.
typedef struct {
    const char* choice;
    uint32_t baudrate;
} SlUpdaterBaudeRate;

// Indexed by the throttle: 921600, 460800, 230400, 115200, 38400, 9600.
extern const SlUpdaterBaudeRate sl_updater_baudrate[6];

typedef struct SlUpdater SlUpdater;

SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* updater);
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context);

// One complete attempt with the image at `firmware_path` (the radio image
// when `is_stack_image`), at the speed-table entry `baud_throttle` (entries
// past the table select its last). True only on the bootloader's success
// verdict. The coprocessor is left reset into its normal firmware.
bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image,
                    uint8_t install_timeout_seconds, uint8_t baud_throttle);

// The dialog state the last run ended in.
Si917BootloaderState sl_updater_get_state(SlUpdater* updater);

// The coprocessor stage: up to three attempts at falling speeds (921600,
// 460800, 230400), 30 s install time for the radio image and 15 s for the
// firmware image. Logs under "UpdExecTask"; progress goes to `callback`.
bool sl_updater_install_image(const char* image_path, bool use_stack_image, SlUpdaterProgressCallback callback,
                              void* context);

#ifdef __cplusplus
}
#endif
