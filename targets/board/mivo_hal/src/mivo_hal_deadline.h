// A deadline in milliseconds on the cycle counter, for drivers that poll
// their peripheral's flags.
#pragma once

#include <mivo_hal/mivo_hal_cortex.h>
#include <stdint.h>

namespace {

// A deadline in milliseconds of any length on the cycle counter, whose 32-bit
// count covers only seconds at full clock (and whose microsecond argument
// would wrap above 4,294,967 ms): the wait is a chain of back-to-back slices
// of at most one second, each starting where the previous one ended.
class Deadline {
public:
    explicit Deadline(uint32_t timeout_ms) : remaining_ms_(timeout_ms) {
        slice_ = mivo_hal_cortex_timer_get(take_slice_ms() * 1000U);
    }

    // Callers poll far more often than once per slice, so the cycle counter
    // never wraps within the slice that is due.
    bool is_expired() {
        while (mivo_hal_cortex_timer_is_expired(slice_)) {
            if (remaining_ms_ == 0) return true;
            const uint32_t end = slice_.start + slice_.value;
            slice_ = mivo_hal_cortex_timer_get(take_slice_ms() * 1000U);
            slice_.start = end;
        }
        return false;
    }

private:
    static constexpr uint32_t kSliceMs = 1000;

    uint32_t take_slice_ms() {
        const uint32_t slice = remaining_ms_ < kSliceMs ? remaining_ms_ : kSliceMs;
        remaining_ms_ -= slice;
        return slice;
    }

    uint32_t remaining_ms_;
    MivoHalCortexTimer slice_;
};

}  // namespace
