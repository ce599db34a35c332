// The C library's failed assert on the chip: newlib reports it through
// __assert_func (file, line, function, expression), which ends in the same
// crash report as everywhere else in the firmware.
#include <mivo/core/check.h>

extern "C" void __assert_func(const char* file, int line, const char* function, const char* expression) {
    mivo_fw_assert_fail(expression, file, static_cast<unsigned int>(line), function);
}
