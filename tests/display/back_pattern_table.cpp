// The back display service and a service that draws one test pattern on it,
// so that a test sees the whole path — packing, SPI, the SSD1320 model — in
// the pictures vantrel-sim writes.
#include <applications.h>
#include <back_display/back_display.h>
#include <mivo/core.h>

#include "back_pattern.h"

#define TAG "BackPattern"

static int32_t back_pattern(void*) {
    auto* back = static_cast<BackDisplaySrv*>(mivo_record_open(RECORD_BACK_DISPLAY));
    static uint8_t frame[BACK_DISPLAY_L8_BYTES];
    for (uint32_t y = 0; y < BACK_DISPLAY_HEIGHT; y++)
        for (uint32_t x = 0; x < BACK_DISPLAY_WIDTH; x++) frame[y * BACK_DISPLAY_WIDTH + x] = back_pattern_pixel(x, y);
    back_display_draw(back, frame);
    mivo_delay_ms(50);  // a few frame-sync pulses
    MIVO_LOG_I(TAG, "Pattern shown");
    for (;;) mivo_delay_ms(1000);  // a service never returns
}

extern "C" {
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, VantrelInternalApplicationFlagDefault},
    {back_pattern, "BackPattern", "back_pattern", 2048, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = 2;
const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 0;
}
