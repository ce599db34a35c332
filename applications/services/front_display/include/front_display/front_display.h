// The front display service ("front_display"): owns the front LED matrix,
// keeps the last frame, sends at most one frame at a time, fades the panel
// on blanking and restarts it when its power line comes back.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <front_display/front_display_driver.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

typedef struct FrontDisplaySrv FrontDisplaySrv;

typedef struct {
    uint8_t val;  // percent
} FrontDisplayBrightness;

int32_t front_display_srv(void* context);
FrontDisplaySrv* front_display_alloc(void);
// Hands the service a 3456-byte frame and returns once it has its own copy.
void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame);
uint8_t front_display_get_brightness(const FrontDisplaySrv* srv);
void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness);
void front_display_set_blanked(FrontDisplaySrv* srv, bool blanked);

#ifdef __cplusplus
}
#endif
