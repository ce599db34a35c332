// The firmware/host seam, seen through a firmware library built like every
// other: its allocations come from the firmware heap, abort and a failed
// assert end in the crash report, and its globals (an inline variable among
// them) start fresh at every power-on.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_memory.h>

#include <functional>
#include <string>

#include "core_machine.h"
#include "seam_fixture.h"

// Weak: resolves to null unless the image exported the helper.
extern "C" __attribute__((weak)) int seam_internal_helper(void);

using core_test::crash_report;
using core_test::run;

namespace {

bool in_firmware_heap(const void* pointer) {
    const MivoHalMemoryRegion region = mivo_hal_memory_get_region(MivoHalMemoryRegionIdHeap);
    const uintptr_t start = reinterpret_cast<uintptr_t>(region.start);
    const uintptr_t at = reinterpret_cast<uintptr_t>(pointer);
    return at >= start && at < start + region.size_bytes;
}

}  // namespace

TEST(Seam, AllocationsLandInTheFirmwareHeap) {
    struct Case {
        const char* what;
        size_t bytes;  // what the call takes from the heap at least
        std::function<void*()> allocate;
        std::function<void(void*)> release;
    };
    const Case cases[] = {
        {"malloc", 100, [] { return seam_malloc(100); }, [](void* p) { seam_free(p); }},
        {"strdup", 6, [] { return static_cast<void*>(seam_strdup("seam!")); }, [](void* p) { seam_free(p); }},
        {"new[]", 40, [] { return static_cast<void*>(seam_new_array(10)); },
         [](void* p) { seam_delete_array(static_cast<int*>(p)); }},
        {"new", 8, [] { return static_cast<void*>(seam_new_object()); },
         [](void* p) { seam_delete_object(static_cast<uint64_t*>(p)); }},
    };
    for (const Case& c : cases) {
        bool inside = false;
        size_t taken = 0, given_back = 0;
        auto result = run([&] {
            const size_t before = xPortGetFreeHeapSize();
            void* p = c.allocate();
            inside = in_firmware_heap(p);
            taken = before - xPortGetFreeHeapSize();
            c.release(p);
            given_back = xPortGetFreeHeapSize() - (before - taken);
        });
        EXPECT_EQ(result.reason, VcpuStopCondition) << c.what << result.log;
        EXPECT_TRUE(inside) << c.what;
        EXPECT_GE(taken, c.bytes) << c.what;
        EXPECT_EQ(given_back, taken) << c.what;
    }
}

TEST(Seam, AbortAndFailedAssertEndInTheCrashReport) {
    struct Case {
        std::function<void()> action;
        const char* reason;
    };
    const Case cases[] = {
        {[] { seam_abort(); }, "AbortHandler"},
        {[] { seam_assert(0); }, "value == 1"},
    };
    for (const Case& c : cases) {
        auto result = run(c.action);
        EXPECT_EQ(result.reason, VcpuStopHalt) << c.reason;
        EXPECT_EQ(crash_report(result.log).rfind(std::string("\r\n\033[0;31m[CRASH][Test] ") + c.reason + "\r\n\tr0 : ", 0),
                  0u)
            << result.log;
    }
    // A passing assert does not stop anything.
    EXPECT_EQ(run([] { seam_assert(1); }).reason, VcpuStopCondition);
}

TEST(Seam, GlobalsStartFreshAtEveryPowerOn) {
    for (int boot = 0; boot < 3; boot++) {
        int global = 0, zeroed = 0, inline_value = 0;
        auto result = run([&] {
            global = seam_global_counter;
            zeroed = seam_zeroed_counter;
            inline_value = seam_inline_counter_value();
            seam_bump_counters();
            seam_bump_counters();
        });
        ASSERT_EQ(result.reason, VcpuStopCondition) << result.log;
        EXPECT_EQ(global, 42) << "boot " << boot;
        EXPECT_EQ(zeroed, 0) << "boot " << boot;
        EXPECT_EQ(inline_value, 7) << "boot " << boot;
    }
}

TEST(Seam, InternalHelpersStayInsideTheImage) {
    EXPECT_EQ(&seam_internal_helper, nullptr);
}
