// Input events as the GUI queues and routes them (8 bytes each).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The uint8_t base type keeps each key to one byte.
typedef enum : uint8_t {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    InputKeyDorv = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    // A count of keys, not a key.
    InputKeyMAX = 12,
} InputKey;

typedef enum : uint8_t {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

// Three one-byte fields, one padding byte, then the aligned 32-bit number; the size check runs
// only when compiled as C++.
typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;
    uint32_t sequence_number;
} InputEvent;

#ifdef __cplusplus
static_assert(sizeof(InputEvent) == 8, "InputEvent is 8 bytes");
}
#endif
