// The front LED matrix's hardware: three cascaded scan-type LED driver chips
// fed a two-line stream by OCTOSPI1 (the driver), and the scan that selects
// one of 24 lines through a '595 chain on SPI2 while TIM8 clocks the chips'
// grayscale counters (the scan). Uploads start in the last line of a scan
// cycle; each completed upload is reported from interrupt context.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <front_display/front_display_encode.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_REGISTER_WRITE_SIZE 40
// Uploads that run before the scan output is switched on.
#define FRONT_DISPLAY_START_REFRESHES 10

// The command a word carries: the number of clock cycles at its end during
// which LE is high.
typedef enum {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

typedef void (*FrontDisplayCallback)(void* context);

typedef struct {
    uint8_t spi_buf[FRONT_DISPLAY_STREAM_SIZE];
    uint16_t gamma_lut[256];
    uint16_t index_lut[FRONT_DISPLAY_GROUPS * 3];
    uint32_t dma_channel;
    volatile uint32_t refresh_count;
    volatile uint32_t vsync_count;
    FrontDisplayCallback load_done_callback;
    void* callback_context;
    // Whether dma_channel is ours: without a channel the driver sends nothing.
    bool dma_allocated;
    // An upload is armed or on the wire (set when one starts, cleared by its
    // completion): a new one is started only when this is clear.
    volatile bool upload_running;
} FrontDisplayDriver;

typedef struct {
    uint32_t dma_link_node[8];
    uint32_t dma_channel;
    uint8_t scan_order_table[FRONT_DISPLAY_SCAN_LINES];
    bool dma_allocated;
} FrontDisplayScan;

// Driver (the one instance `led_driver`). init returns false when no DMA
// channel was free or the chips' registers could not be written; the driver
// then stays unusable until the next init.
bool front_display_driver_init(uint8_t brightness);
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
// Sends empty frames until ten uploads have completed (bounded: gives up with
// a log after a time-out). Returns whether the ten completed.
bool front_display_driver_start(void);
// Encodes the frame and starts an upload; false (with a log) when an upload
// is still running or the driver has no channel.
bool front_display_driver_send_frame(const uint8_t* frame);
void front_display_driver_set_brightness(uint8_t percent);
void front_display_driver_deinit(void);
// Interrupt side, called by the scan: the Vsync byte and the stream start.
void front_display_driver_send_buf_start(void);
bool front_display_driver_needs_vsync(void);
void front_display_driver_send_vsync(void);
const FrontDisplayDriver* front_display_driver_instance(void);

// Scan (the one instance `led_scan`).
bool front_display_scan_init(void);
void front_display_scan_start(void);
void front_display_scan_output_enable(bool enable);
void front_display_scan_data_sync_enable(void);
void front_display_scan_deinit(void);
const FrontDisplayScan* front_display_scan_instance(void);

extern const uint8_t front_display_scan_pattern[FRONT_DISPLAY_SCAN_LINES];

#ifdef __cplusplus
}
#endif
