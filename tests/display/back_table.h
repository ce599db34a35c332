// The commands an SSD1320 initialisation table stands for, walked
// independently of the driver: "L cmd args" entries up to the 0xFF end, waits
// skipped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

inline std::vector<std::vector<uint8_t>> table_commands(const uint8_t* t, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at < n && t[at] != 0xFF) {
        if (t[at] == 0xFE) {
            at += 2;
            continue;
        }
        size_t len = t[at] + 1U;
        out.emplace_back(t + at + 1, t + at + 1 + len);
        at += 1 + len;
    }
    return out;
}
