// The logger: line format, levels, handlers, raw output.
#include <gtest/gtest.h>
#include <mivo/core.h>


#include "core_machine.h"

using core_test::run;

namespace {

// The handler test sets these to its own strings before run.
std::string* sink_a = nullptr;
std::string* sink_b = nullptr;
std::string* order = nullptr;

// to_string appends each chunk to the string given as context and records 'a' or 'b' in order, so
// the test sees both content and call sequence.
void to_string(const uint8_t* data, size_t size, void* context) {
    auto* sink = static_cast<std::string*>(context);
    sink->append(reinterpret_cast<const char*>(data), size);
    order->push_back(sink == sink_a ? 'a' : 'b');
}

}  // namespace

TEST(Log, LineFormatAndLevels) {
    auto result = run([] {
        // Each line starts with the tick count, so after 5 ticks every line begins "5 ".
        mivo_delay_tick(5);
        mivo_log_print_format(MivoLogLevelInfo, "Vantrel", "Boot mode %d", 1);
        // Debug is below the Info level in force here, so this line never appears.
        mivo_log_print_format(MivoLogLevelDebug, "Vantrel", "hidden at Info");
        mivo_log_print_format(MivoLogLevelError, "UsbPD", "%s", "bad");
        // MivoLogLevelDefault reads back as Info.
        mivo_log_set_level(MivoLogLevelDefault);
        EXPECT_EQ(mivo_log_get_level(), MivoLogLevelInfo);
        mivo_log_set_level(MivoLogLevelTrace);
        mivo_log_print_format(MivoLogLevelTrace, "T", "trace");
        mivo_log_print_format(MivoLogLevelDebug, "D", "debug");
        mivo_log_set_level(MivoLogLevelWarn);
        // At Warn, Info is dropped.
        mivo_log_print_format(MivoLogLevelInfo, "I", "dropped");
        mivo_log_print_format(MivoLogLevelWarn, "W", "warn");
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << result.log;
    // Each level has its own letter and color code. The code is reset before the message, and each
    // line ends in \r\n.
    EXPECT_EQ(result.log,
              "5 \033[0;32m[I][Vantrel] \033[0mBoot mode 1\r\n"
              "5 \033[0;31m[E][UsbPD] \033[0mbad\r\n"
              "5 \033[0;35m[T][T] \033[0mtrace\r\n"
              "5 \033[0;34m[D][D] \033[0mdebug\r\n"
              "5 \033[0;33m[W][W] \033[0mwarn\r\n");
}

TEST(Log, LevelAboveTraceCrashes) {
    // 7 is above Trace, so the check fails and the run halts.
    auto result = run([] { mivo_log_set_level((MivoLogLevel)7); });
    EXPECT_EQ(result.reason, VcpuStopHalt);
    EXPECT_NE(result.log.find("[Test] mivo_check failed"), std::string::npos) << result.log;
}

TEST(Log, HandlersAreUniquePerCallbackAndContextNewestFirst) {
    std::string a, b, calls;
    sink_a = &a;
    sink_b = &b;
    order = &calls;
    auto result = run([] {
        // A handler is keyed by callback and context. Re-adding the same pair returns false, while
        // the same callback with another context is accepted.
        EXPECT_TRUE(mivo_log_add_handler({to_string, sink_a}));
        EXPECT_FALSE(mivo_log_add_handler({to_string, sink_a}));
        EXPECT_TRUE(mivo_log_add_handler({to_string, sink_b}));
        // Handlers are called newest first, so b is called before a.
        mivo_log_puts("x");
        EXPECT_EQ(*order, "ba");
        EXPECT_TRUE(mivo_log_remove_handler({to_string, sink_b}));
        EXPECT_FALSE(mivo_log_remove_handler({to_string, sink_b}));
        // The raw writers add no prefix or line end. Hex is lowercase without leading zeros, so
        // 0x1F gives "1f" and 0 gives "0".
        mivo_log_puthex32(0x1F);
        mivo_log_putu32(0);
        mivo_log_putu32(4294967295U);
        mivo_log_puthex32(0);
        mivo_log_puthex32(0xDEADBEEF);
        EXPECT_TRUE(mivo_log_remove_handler({to_string, sink_a}));
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << result.log;
    EXPECT_EQ(a, "x1f042949672950deadbeef");
    EXPECT_EQ(b, "x");
    // After b is removed, each of the five raw writes reaches only a, one call each.
    EXPECT_EQ(calls, "ba" + std::string(5, 'a'));
}

TEST(Log, NullTextAndNullHandlerCrash) {
    for (int which = 0; which < 2; which++) {
        auto result = run([which] {
            if (which == 0) mivo_log_puts(nullptr);
            if (which == 1) mivo_log_add_handler({nullptr, nullptr});
        });
        EXPECT_EQ(result.reason, VcpuStopHalt) << which;
        EXPECT_NE(result.log.find("mivo_check failed"), std::string::npos) << result.log;
    }
}
