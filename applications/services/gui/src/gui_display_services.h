// What the GUI uses of the two display services: their draw operations and
// the back panel's size. The services publish "front_display" and
// "back_display"; the GUI hands them whole frames.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"
#define RECORD_BACK_DISPLAY "back_display"
#define RECORD_POWER "power"

typedef struct FrontDisplaySrv FrontDisplaySrv;
typedef struct BackDisplaySrv BackDisplaySrv;

// Returns once the service holds its own copy of the 3456-byte frame.
void front_display_draw(FrontDisplaySrv* front, const uint8_t* frame);
// Takes the 12800-byte L8 frame over for the panel and returns.
void back_display_draw(BackDisplaySrv* back, const uint8_t* frame);
uint32_t back_display_get_width(void);
uint32_t back_display_get_height(void);

#ifdef __cplusplus
}
#endif
