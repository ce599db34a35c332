// Animation files (".anim"): stored frames shown for a number of display
// ticks each, grouped into named sections. The file is read through the
// storage API; one tick at a time the due frame is read, decoded and left in
// an RGB888 output buffer (blue, green, red) that the caller supplies.
//
// Every structural or read problem logs "Load error" under the tag
// "AnimFile": opening returns null, a tick reports AnimFileFrameFlagError and
// the next tick tries again. Null arguments are fatal checks.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <storage/storage.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimFile AnimFile;

typedef enum : uint8_t {
    AnimFileColorFormatRgb888 = 0,
    AnimFileColorFormatGray4 = 1,
} AnimFileColorFormat;

typedef enum : uint8_t {
    AnimFileFrameEncodingRaw = 0,
    AnimFileFrameEncodingRle = 1,
} AnimFileFrameEncoding;

typedef enum : uint8_t {
    AnimFilePlayFlagNone = 0,
    AnimFilePlayFlagFinishCurrent = 1,  // wait until the active range has played out
    AnimFilePlayFlagLoop = 2,
} AnimFilePlayFlag;

typedef enum : uint8_t {
    AnimFileFrameFlagNone = 0,
    AnimFileFrameFlagError = 1,
    AnimFileFrameFlagLast = 2,
    AnimFileFrameFlagFinished = 4,
    AnimFileFrameFlagLooping = 8,
    AnimFileFrameFlagSwitchToRequested = 16,
    AnimFileFrameFlagNoChange = 32,
} AnimFileFrameFlag;

typedef struct {
    uint8_t width;
    uint8_t height;
    uint8_t fps;
    uint32_t frames;           // display frames of the whole animation
    uint32_t out_buffer_size;  // width * height * 3
} AnimFileInfo;

typedef struct {
    uint8_t flags;   // AnimFileFrameFlag bits
    uint32_t index;  // display frame index at the start of the tick
} AnimFileFrameInfo;

// Opens and checks the whole file, selects "default" without flags. Null on
// any failure (logged).
AnimFile* anim_file_alloc(Storage* storage, const char* path);
void anim_file_free(AnimFile* file);
AnimFileInfo anim_file_info(AnimFile* file);
// The caller's output buffer of out_buffer_size bytes; set once.
void anim_file_set_out_buf(AnimFile* file, uint8_t* buffer);
// False when no section has that name.
bool anim_file_set_section(AnimFile* file, AnimFilePlayFlag flags, const char* name);
// One display tick.
AnimFileFrameInfo anim_file_frame(AnimFile* file);

#ifdef __cplusplus
}
#endif
