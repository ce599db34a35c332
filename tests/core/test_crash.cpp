// Crash reports: the exact report, from a thread and from an interrupt, and
// the fixed texts of the runtime's own fatal errors.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <stm32u5xx.h>


#include "core_machine.h"

using core_test::crash_report;
using core_test::run;

namespace {

// Kept out of line so that it has an address of its own, which the test uses as the lower bound
// for lr.
__attribute__((noinline)) void check_fails_here() {
    mivo_check(false);
}

// Fails a check in interrupt context, so the report names the interrupt instead of a thread.
void crash_in_isr(void* context) {
    (void)context;
    mivo_check(false);
}

// Allocation inside an interrupt handler; the runtime reports it as "memmgt in ISR".
void malloc_in_isr(void* context) {
    (void)context;
    (void)mivo_fw_malloc(16);
}

// A small reader for the report: literal pieces and numbers in turn.
struct Reader {
    const std::string& text;
    size_t at = 0;
    bool ok = true;

    // Once a piece fails to match, ok stays false and `at` no longer moves, so a single check at
    // the end covers every step.
    void literal(const std::string& piece) {
        if (ok && text.compare(at, piece.size(), piece) == 0) {
            at += piece.size();
        } else {
            ok = false;
        }
    }
    // Reads a run of lowercase hex or decimal digits. It fails if there is no digit, or if the
    // digits reach the end of the text, so every number must be followed by more text. Each number
    // in the report is followed by a CRLF.
    uint64_t number(int base) {
        const char* digits = base == 16 ? "0123456789abcdef" : "0123456789";
        const size_t end = text.find_first_not_of(digits, at);
        if (!ok || end == at || end == std::string::npos) {
            ok = false;
            return 0;
        }
        const uint64_t value = std::stoull(text.substr(at, end - at), nullptr, base);
        at = end;
        return value;
    }
};

}  // namespace

TEST(Crash, CheckInThreadPrintsTheFullReportAndHalts) {
    core_test::RunOptions options;
    options.thread_name = "Gui";
    auto result = run([] { check_fails_here(); }, options);
    ASSERT_EQ(result.reason, VcpuStopHalt);
    const std::string report = crash_report(result.log);
    Reader r{report};
    r.literal("\r\n\033[0;31m[CRASH][Gui] mivo_check failed");
    // The twelve lines r0 to r11 must carry exactly the values the check stored in
    // __mivo_check_registers.
    for (int i = 0; i < 12; i++) {
        r.literal("\r\n\tr" + std::to_string(i) + " : ");
        EXPECT_EQ(r.number(16), __mivo_check_registers[i]) << i;
    }
    r.literal("\r\n\tlr : ");
    const uintptr_t lr = r.number(16);
    r.literal("\r\n\tstack watermark: ");
    // The stack watermark value is read only to move past it; it is not checked.
    r.number(10);
    r.literal("\r\n\t     heap total: 2085608\r\n\t      heap free: ");
    const uint64_t free_bytes = r.number(10);
    r.literal("\r\n\t heap watermark: ");
    const uint64_t watermark = r.number(10);
    r.literal("\r\n\nNo additional crash handler defined.\r\n"
              "\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n");
    // The report must be used up exactly, so any extra or missing line fails the test.
    ASSERT_TRUE(r.ok && r.at == report.size()) << "at " << r.at << ": " << report;
    // The heap watermark is compared with the free bytes and must not exceed them.
    EXPECT_LE(watermark, free_bytes);
    EXPECT_GT(free_bytes, 2000000u);

    // lr is the return address inside the function that crashed.
    const uintptr_t function = reinterpret_cast<uintptr_t>(&check_fails_here);
    EXPECT_GT(lr, function);
    // lr must lie within the first 256 bytes of check_fails_here, that is, it must point just
    // after the failing call.
    EXPECT_LT(lr, function + 256);
    // Entry 12 of the stored registers holds the same return address that the report prints as lr.
    EXPECT_EQ(__mivo_check_registers[12], lr);
    EXPECT_EQ(__mivo_check_message, MIVO_CRASH_CODE_CHECK);
}

TEST(Crash, ReasonTexts) {
    struct Case {
        std::function<void()> action;
        const char* text;
    };
    const Case cases[] = {
        {[] { mivo_crash(); }, "Fatal Error"},
        {[] { mivo_assert(1 == 2); }, "mivo_assert failed"},
        {[] { mivo_check(1 == 2, "own text"); }, "own text"},
        {[] { mivo_crash("Invalid parameter"); }, "Invalid parameter"},
        {[] { vAssertCalled(__FILE__, __LINE__); }, "FreeRTOS Assert"},
    };
    for (const Case& c : cases) {
        // Every case gets its own run with a fresh reset and the default thread name "Test";
        // rfind(…, 0) == 0 tests the prefix only.
        auto result = run(c.action);
        EXPECT_EQ(result.reason, VcpuStopHalt) << c.text;
        EXPECT_EQ(crash_report(result.log).rfind(std::string("\r\n\033[0;31m[CRASH][Test] ") + c.text + "\r\n\tr0 : ", 0),
                  0u)
            << result.log;
    }
}

TEST(Crash, InInterruptNamesTheExceptionAndHasNoWatermark) {
    auto result = run([] {
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUsart2, crash_in_isr, nullptr);
        NVIC_SetPendingIRQ(USART2_IRQn);
        // Waiting one tick gives the pending interrupt a chance to be taken before the body
        // returns.
        mivo_delay_tick(1);
    });
    ASSERT_EQ(result.reason, VcpuStopHalt);
    const std::string report = crash_report(result.log);
    EXPECT_EQ(report.rfind("\r\n\033[0;31m[CRASH][ISR USART2] mivo_check failed\r\n\tr0 : ", 0), 0u) << report;
    // An interrupt report leaves out the stack watermark but still prints lr and the heap lines.
    EXPECT_EQ(report.find("stack watermark"), std::string::npos);
    EXPECT_NE(report.find("\r\n\tlr : "), std::string::npos);
    EXPECT_NE(report.find("heap total: 2085608"), std::string::npos);
}

TEST(Crash, MallocInInterrupt) {
    auto result = run([] {
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUsart1, malloc_in_isr, nullptr);
        NVIC_SetPendingIRQ(USART1_IRQn);
        mivo_delay_tick(1);
    });
    ASSERT_EQ(result.reason, VcpuStopHalt);
    EXPECT_EQ(crash_report(result.log).rfind("\r\n\033[0;31m[CRASH][ISR USART1] memmgt in ISR\r\n", 0), 0u)
        << result.log;
}

TEST(Crash, CrashWhileAnotherThreadHoldsTheLoggerLosesTheText) {
    // The crash path never waits for the logger: with the mutex held by a
    // thread in the middle of a line, the report is dropped but the core halts.
    auto result = run([] {
        // The handler fails a check while it is in the middle of writing a log line, so the crash
        // starts from inside the logger.
        mivo_log_add_handler({[](const uint8_t*, size_t, void*) { mivo_check(false); }, nullptr});
        mivo_log_puts("line");
    });
    EXPECT_EQ(result.reason, VcpuStopHalt);
    // The core still halts, but no text of the report reaches the captured log.
    EXPECT_EQ(crash_report(result.log), "");
}
