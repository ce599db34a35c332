// Clock tree, non-volatile record, RTC, identity and the board bring-up, on
// the virtual board with its persistent state folder.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal.h>
#include <mivo_hal/mivo_hal_random.h>
#include <stm32u5xx.h>

#include <cstring>
#include <string>

#include "board_records.h"
#include "hal_machine.h"

namespace {

using hal_test::ChipSession;
using hal_test::crash_report;
using hal_test::run;
using hal_test::RunOptions;

// Counts every start position of needle, overlapping ones included, because each new search begins
// one past the last hit: "aaa" holds "aa" twice. An empty needle matches at every position up to
// and including the end, so it counts the haystack's size plus one.
size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) count++;
    return count;
}

// Rebuilds an info line exactly as the logger prints it: level and tag in brackets, the ANSI reset
// sequence, the message, then CR LF. Tests search the captured log for this whole string, so a
// change to the logger's format must be mirrored here.
std::string info_line(const char* tag, const char* message) {
    return std::string("[I][") + tag + "] \033[0m" + message + "\r\n";
}

// ---- clock -----------------------------------------------------------------------

TEST(Clock, EarlyTickThenPll1At160MHz) {
    ChipSession session;
    uint32_t early_clock = 0, early_reload = 0;
    uint64_t tick_ns = 0;
    const auto result = run(
        [&] {
            // Read before the clock init, while the core still runs on its reset clock. The test
            // expects 4 MHz with a reload of 3999, which is 4000000 / 1000 - 1 for a 1 ms tick.
            early_clock = SystemCoreClock;
            early_reload = READ_BIT(SysTick->LOAD, SysTick_LOAD_RELOAD_Msk);
            mivo_hal_clock_init();
            EXPECT_EQ(SystemCoreClock, 160000000U);
            EXPECT_EQ(vantrel_chip::chip_core_clock_hz(), 160000000U);
            EXPECT_EQ(vantrel_chip::chip_sysclk_hz(), 160000000U);
            // Both switch-status bits set means the system clock reads back as switched to PLL1.
            EXPECT_EQ(READ_BIT(RCC->CFGR1, RCC_CFGR1_SWS), RCC_CFGR1_SWS_0 | RCC_CFGR1_SWS_1);
            EXPECT_TRUE(READ_BIT(RCC->CR, RCC_CR_HSERDY));
            EXPECT_TRUE(READ_BIT(RCC->CR, RCC_CR_PLL1RDY));
            EXPECT_TRUE(READ_BIT(RCC->CR, RCC_CR_HSIRDY));
            EXPECT_TRUE(READ_BIT(RCC->CR, RCC_CR_MSIKRDY));
            EXPECT_TRUE(READ_BIT(RCC->BDCR, RCC_BDCR_LSERDY));
            EXPECT_EQ(READ_BIT(FLASH->ACR, FLASH_ACR_LATENCY), 4U);
            // The reload is derived again from the new clock: 160000000 / 1000 - 1 = 159999, so
            // the tick stays at 1 ms.
            EXPECT_EQ(READ_BIT(SysTick->LOAD, SysTick_LOAD_RELOAD_Msk), 159999U);
            EXPECT_TRUE(READ_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk));
            const uint64_t start = vcpu_time_ns();
            const uint32_t tick = mivo_get_tick();
            // 250 ticks of 1 ms should take 250 ms of virtual time; the check after the run allows
            // 1.5 ms either way.
            mivo_delay_tick(250);
            EXPECT_EQ(mivo_get_tick() - tick, 250U);
            tick_ns = vcpu_time_ns() - start;
        },
        RunOptions{.board_init = false});
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_EQ(early_clock, 4000000U);
    EXPECT_EQ(early_reload, 3999U);
    EXPECT_NEAR(static_cast<double>(tick_ns), 250e6, 1.5e6);
    EXPECT_NE(result.log.find(info_line("MivoHalClock", "Init OK")), std::string::npos);
}

// The frequency query answers only for the selector values set here; with either selector field
// cleared, the call stops the core with a halt instead of returning a value.
TEST(Clock, PeripheralFrequencyNeedsPll1AndItsSelector) {
    ChipSession session;
    uint32_t sdmmc = 0, sai = 0;
    const auto ok = run([&] {
        // Setting the whole SDMMCSEL field and the upper SAI1SEL bit picks sources for which both
        // peripherals report the 160 MHz system clock.
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL, RCC_CCIPR2_SDMMCSEL);
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, RCC_CCIPR2_SAI1SEL_1);
        sdmmc = mivo_hal_clock_get_freq(MivoHalClockHwSdMmc12);
        sai = mivo_hal_clock_get_freq(MivoHalClockHwSAI1);
    });
    ASSERT_EQ(ok.reason, VcpuStopCondition) << crash_report(ok.log);
    EXPECT_EQ(sdmmc, 160000000U);
    EXPECT_EQ(sai, 160000000U);

    const auto wrong_selector = run([] {
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, 0);
        mivo_hal_clock_get_freq(MivoHalClockHwSAI1);
    });
    // A refused query shows up in the run result as a halt, not as the normal stop condition.
    EXPECT_EQ(wrong_selector.reason, VcpuStopHalt);
    const auto sdmmc_on_iclk = run([] {
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL, 0);
        mivo_hal_clock_get_freq(MivoHalClockHwSdMmc12);
    });
    EXPECT_EQ(sdmmc_on_iclk.reason, VcpuStopHalt);
}

// ---- non-volatile record ---------------------------------------------------------------

TEST(Nvm, GarbageIsResetOnceAndReportedOnce) {
    ChipSession session;  // fresh backup SRAM holds seeded garbage
    MivoHalNvmData stored = {};
    const auto first = run([&] {
        EXPECT_TRUE(mivo_hal_nvm_is_valid());
        EXPECT_EQ(mivo_hal_nvm_get_boot_mode(), MivoHalNvmBootModeNormal);
        // Forty flag indices are probed, and none of them is set after the reset.
        for (uint32_t flag = 0; flag < 40; flag++) EXPECT_FALSE(mivo_hal_nvm_is_flag_set(flag));
        std::memcpy(&stored, vantrel_chip::chip_memory().bkpsram, sizeof(stored));
    });
    ASSERT_EQ(first.reason, VcpuStopCondition) << crash_report(first.log);
    // Exactly one warning is required, so a second reset of the record within the same boot would
    // fail this check.
    EXPECT_EQ(count_of(first.log, "[W][MivoHalNvm] \033[0mData was reset\r\n"), 1U);
    EXPECT_NE(first.log.find(info_line("MivoHalNvm", "Init OK")), std::string::npos);
    // The raw bytes copied out of backup SRAM show the header and the zeroed fields that the reset
    // wrote.
    EXPECT_EQ(stored.header.magic, 0xB00B0005U);
    EXPECT_EQ(stored.header.version, 1U);
    EXPECT_EQ(stored.flags, 0U);
    EXPECT_EQ(stored.boot_mode, 0U);

    // The record survives a reset and is not reset again.
    const auto second = run([] {}, RunOptions{.reset = vantrel_chip::ResetKind::Software});
    ASSERT_EQ(second.reason, VcpuStopCondition);
    EXPECT_EQ(second.log.find("Data was reset"), std::string::npos);
}

TEST(Nvm, ValidRecordIsKeptWithItsFlagsAndBootMode) {
    ChipSession session;
    // Written before the run, so the boot reads an already valid record that holds the debug and
    // shipping flags and the update boot mode.
    vantrel_sim::nvm_write((1U << MivoHalNvmFlagDebug) | (1U << MivoHalNvmFlagRebootIntoShippingMode),
                                 MivoHalNvmBootModeUpdate);
    MivoHalNvmBootMode mode = MivoHalNvmBootModeNormal;
    bool debug = false, shipping = false, detailed = false;
    const auto result = run([&] {
        mode = mivo_hal_nvm_get_boot_mode();
        debug = mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug);
        shipping = mivo_hal_nvm_is_flag_set(MivoHalNvmFlagRebootIntoShippingMode);
        // The detailed-filename flag was not written and must read as clear.
        detailed = mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDetailedFilename);
        MIVO_LOG_D("Test", "debug line");
        // With the debug flag set, the log level becomes debug and DBG_STOP is set; the next test
        // shows that both stay off without the flag.
        EXPECT_EQ(mivo_log_get_level(), MivoLogLevelDebug);
        EXPECT_TRUE(READ_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP));
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_EQ(mode, MivoHalNvmBootModeUpdate);
    EXPECT_TRUE(debug);
    EXPECT_TRUE(shipping);
    EXPECT_FALSE(detailed);
    EXPECT_EQ(result.log.find("Data was reset"), std::string::npos);
    EXPECT_NE(result.log.find("[D][Test] \033[0mdebug line\r\n"), std::string::npos);
}

TEST(Nvm, WithoutDebugFlagDebugLinesAreDropped) {
    ChipSession session;
    vantrel_sim::nvm_write(0, MivoHalNvmBootModeNormal);
    const auto result = run([] {
        MIVO_LOG_D("Test", "debug line");
        MIVO_LOG_I("Test", "info line");
        EXPECT_FALSE(READ_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP));
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    // Debug lines are filtered out, while info lines still reach the log.
    EXPECT_EQ(result.log.find("debug line"), std::string::npos);
    EXPECT_NE(result.log.find("info line"), std::string::npos);
}

// ---- RTC ------------------------------------------------------------------------------

TEST(Rtc, FirstBootStartsAt2026AndTimeRunsAcrossResets) {
    ChipSession session;
    DateTime first = {};
    time_t first_ts = 0, later_ts = 0, after_reset = 0, after_power_cycle = 0;
    uint32_t marker = 0;
    const auto boot1 = run([&] {
        mivo_hal_rtc_get_datetime(&first);
        first_ts = mivo_hal_rtc_get_timestamp();
        // Five seconds of virtual delay should move the timestamp by 4 to 6 seconds, depending on
        // where inside a second each read falls.
        mivo_delay_ms(5000);
        later_ts = mivo_hal_rtc_get_timestamp();
        // Captures what RTC init leaves in the first backup register on a fresh first boot.
        marker = TAMP->BKP0R;
    });
    ASSERT_EQ(boot1.reason, VcpuStopCondition) << crash_report(boot1.log);
    EXPECT_EQ(first.year, 2026);
    EXPECT_EQ(first.month, 1);
    EXPECT_EQ(first.dayofmonth, 1);
    EXPECT_EQ(first.dayofweek, UTZ_THURSDAY);
    EXPECT_EQ(first.hour, 0);
    EXPECT_EQ(first.minute, 0);
    EXPECT_LE(first.second, 1);
    // 1767225600 is 2026-01-01 00:00:00 in seconds since 1970; one extra second is allowed for the
    // time init takes.
    EXPECT_GE(first_ts, 1767225600);
    EXPECT_LE(first_ts, 1767225601);
    EXPECT_GE(later_ts - first_ts, 4);
    EXPECT_LE(later_ts - first_ts, 6);
    EXPECT_EQ(marker, 4337U);
    EXPECT_NE(boot1.log.find(info_line("MivoHalRtc", "Init OK")), std::string::npos);

    const auto boot2 = run([&] { after_reset = mivo_hal_rtc_get_timestamp(); },
                           RunOptions{.reset = vantrel_chip::ResetKind::Software});
    ASSERT_EQ(boot2.reason, VcpuStopCondition) << crash_report(boot2.log);
    // A software reset must never set the clock back.
    EXPECT_GE(after_reset, later_ts);

    // Reopening the session restarts from the state kept in the folder, acting as a power cycle.
    // The RTC must keep its time, landing within a minute of the last reading.
    session.reopen();
    const auto boot3 = run([&] { after_power_cycle = mivo_hal_rtc_get_timestamp(); });
    ASSERT_EQ(boot3.reason, VcpuStopCondition) << crash_report(boot3.log);
    EXPECT_GE(after_power_cycle, after_reset);
    EXPECT_LT(after_power_cycle, after_reset + 60);
}

TEST(Rtc, SetThenReadBackWithComputedWeekday) {
    ChipSession session;
    DateTime read = {};
    uint16_t ms = 0xFFFF;
    time_t ts = 0;
    const auto result = run([&] {
        DateTime when = {};
        when.year = 2031;
        when.month = 7;
        when.dayofmonth = 14;
        when.dayofweek = UTZ_SUNDAY;  // wrong on purpose: the RTC computes its own
        when.hour = 23;
        when.minute = 59;
        when.second = 58;
        mivo_hal_rtc_set_datetime(&when);
        // Read together with the subseconds, which must stay below 1000 ms.
        mivo_hal_rtc_get_datetime_ms(&read, &ms);
        ts = datetime_datetime_to_timestamp(&read);
        // Starting at 23:59:58, three seconds cross midnight into July 15 at about 00:00:01;
        // allowing a second of 2 covers the subsecond offset.
        mivo_delay_ms(3000);
        const DateTime next = datetime_timestamp_to_datetime(mivo_hal_rtc_get_timestamp());
        EXPECT_EQ(next.month, 7);
        EXPECT_EQ(next.dayofmonth, 15);
        EXPECT_EQ(next.hour, 0);
        EXPECT_EQ(next.minute, 0);
        EXPECT_LE(next.second, 2);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_EQ(read.year, 2031);
    EXPECT_EQ(read.month, 7);
    EXPECT_EQ(read.dayofmonth, 14);
    // 2031-07-14 is a Monday, so the weekday was computed from the date and not stored from the
    // input.
    EXPECT_EQ(read.dayofweek, UTZ_MONDAY);
    EXPECT_EQ(read.hour, 23);
    EXPECT_EQ(read.minute, 59);
    EXPECT_EQ(read.second, 58);
    EXPECT_LT(ms, 1000);
    // 1941839998 is 2031-07-14 23:59:58 in seconds since 1970.
    EXPECT_EQ(ts, 1941839998);
}

TEST(Rtc, OutOfRangeDateIsRefused) {
    ChipSession session;
    const auto result = run([] {
        DateTime when = {};
        when.year = 2026;
        when.month = 2;
        // 2026 is not a leap year, so February 29 does not exist and setting it stops the core
        // with a halt.
        when.dayofmonth = 29;
        mivo_hal_rtc_set_datetime(&when);
    });
    EXPECT_EQ(result.reason, VcpuStopHalt);
}

TEST(Rtc, CalendarRegistersWithoutAValidDateReadAsInvalid) {
    ChipSession session;
    // Each row is one register pair in BCD digits: tr 0x235958 reads as 23:59:58, and dr 0x240229
    // reads as 2024-02-29, with two digits each for year, month and day.
    struct Row {
        const char* name;
        uint32_t tr, dr;
        bool valid;
        uint16_t year;
        uint8_t month, day, weekday;
    };
    // The 2024 row carries no weekday bits in dr yet reads back as Thursday, so the weekday is
    // derived from the date.
    const Row rows[] = {
        {"2026-01-01 23:59:58", 0x235958, 0x268101, true, 2026, 1, 1, UTZ_THURSDAY},
        {"2024-02-29", 0x000000, 0x240229, true, 2024, 2, 29, UTZ_THURSDAY},
        {"month 0", 0x120000, 0x260001, false, 0, 0, 0, 0},
        {"month 13", 0x120000, 0x261301, false, 0, 0, 0, 0},
        {"month digit above 9", 0x120000, 0x260A01, false, 0, 0, 0, 0},
        {"day 0", 0x120000, 0x260100, false, 0, 0, 0, 0},
        {"day 32", 0x120000, 0x260132, false, 0, 0, 0, 0},
        {"2025-02-29", 0x120000, 0x250229, false, 0, 0, 0, 0},
        {"year digit above 9", 0x120000, 0xA60101, false, 0, 0, 0, 0},
        {"hour 24", 0x240000, 0x260101, false, 0, 0, 0, 0},
        {"minute 60", 0x006000, 0x260101, false, 0, 0, 0, 0},
        {"second digit above 9", 0x00005A, 0x260101, false, 0, 0, 0, 0},
    };
    constexpr size_t kRows = sizeof(rows) / sizeof(rows[0]);
    bool valid[kRows] = {};
    DateTime read[kRows] = {};
    const auto result = run(
        [&] {
            for (size_t i = 0; i < kRows; i++) {
                // Filling each result with 0xEE first proves that invalid rows are actively
                // zeroed, since every expected field for them is 0.
                std::memset(&read[i], 0xEE, sizeof(read[i]));
                valid[i] = mivo_hal_rtc_datetime_from_registers(rows[i].tr, rows[i].dr, &read[i]);
            }
        },
        RunOptions{.board_init = false});
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    for (size_t i = 0; i < kRows; i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(valid[i], rows[i].valid);
        EXPECT_EQ(read[i].year, rows[i].year);
        EXPECT_EQ(read[i].month, rows[i].month);
        EXPECT_EQ(read[i].dayofmonth, rows[i].day);
        EXPECT_EQ(read[i].dayofweek, rows[i].weekday);
        if (!rows[i].valid) {
            // For invalid rows the time fields must be cleared as well, not only the date.
            EXPECT_EQ(read[i].hour + read[i].minute + read[i].second, 0);
        }
    }
    EXPECT_EQ(read[0].hour, 23);
    EXPECT_EQ(read[0].minute, 59);
    EXPECT_EQ(read[0].second, 58);
}

// ---- identity -------------------------------------------------------------------------

TEST(Identity, UnprovisionedDeviceUsesBuildTarget) {
    ChipSession session;
    std::string model, hw;
    uint8_t target = 0;
    bool match = false;
    uint8_t mac[6] = {}, uid[12] = {};
    const auto result = run([&] {
        model = mivo_hal_version_get_model_code();
        hw = mivo_hal_version_get_hw_version_code();
        target = mivo_hal_version_get_hw_target();
        match = mivo_hal_version_check_target_match();
        std::memcpy(mac, mivo_hal_version_get_usb_mac(), 6);
        std::memcpy(uid, mivo_hal_version_get_uid(), 12);
        // With nothing provisioned, all four OTP blocks read as invalid.
        for (int b = 1; b <= 4; b++) EXPECT_FALSE(mivo_hal_version_is_otp_valid(static_cast<MivoHalFlashOtpBlock>(b)));
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_EQ(model, "Unknown");
    EXPECT_EQ(hw, "Unknown");
    // Without OTP1, the target comes from the build, so it trivially matches itself.
    EXPECT_EQ(target, 21);
    EXPECT_TRUE(match);
    // Default unique id words 0x00390027, 0x3133510B, 0x36383530.
    const uint8_t expected_mac[6] = {0x0C, 0xFA, 0x22, 0x39, 0x27, 0x33};
    EXPECT_EQ(0, std::memcmp(mac, expected_mac, 6));
    // The uid bytes are the three id words from last to first, each written high byte first:
    // 0x36383530 gives 36 38 35 30.
    const uint8_t expected_uid[12] = {0x36, 0x38, 0x35, 0x30, 0x31, 0x33, 0x51, 0x0B, 0x00, 0x39, 0x00, 0x27};
    EXPECT_EQ(0, std::memcmp(uid, expected_uid, 12));
}

TEST(Identity, ProvisionedOtp1DecidesTarget) {
    ChipSession session;
    vantrel_sim::Otp1Identity otp1;
    otp1.hw_target = 20;
    otp1.hw_version = 3;
    otp1.hw_body = 2;
    otp1.hw_connect = 1;
    otp1.usb_mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::string error;
    ASSERT_TRUE(vantrel_sim::otp1_provision(otp1, &error)) << error;
    // OTP2 with a good header; OTP3 with a wrong index; OTP4 left blank.
    const uint8_t otp2[16] = {0x13, 0x37, 2, 1, 0, 0, 0, 0, 1, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // OTP blocks lie 0x80 bytes apart, so offset 0x80 is OTP2 and 0x100 is OTP3, which agrees with
    // the addresses checked in the next test.
    ASSERT_TRUE(vantrel_chip::chip_otp_program(0x80, otp2, sizeof(otp2), &error)) << error;
    const uint8_t otp3[16] = {0x13, 0x37, 4, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(vantrel_chip::chip_otp_program(0x100, otp3, sizeof(otp3), &error)) << error;

    std::string model, hw, log;
    uint8_t target = 0;
    bool match = true;
    bool valid[4] = {};
    uint8_t mac[6] = {};
    const auto result = run([&] {
        model = mivo_hal_version_get_model_code();
        hw = mivo_hal_version_get_hw_version_code();
        target = mivo_hal_version_get_hw_target();
        match = mivo_hal_version_check_target_match();
        std::memcpy(mac, mivo_hal_version_get_usb_mac(), 6);
        for (int b = 0; b < 4; b++) valid[b] = mivo_hal_version_is_otp_valid(static_cast<MivoHalFlashOtpBlock>(b + 1));
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_EQ(model, "VANTREL1");
    // The version code joins hw_version, the target after F, the body after B and the connect
    // value after C: 3, 20, 2 and 1 give "3.F20.B2.C1".
    EXPECT_EQ(hw, "3.F20.B2.C1");
    EXPECT_EQ(target, 20);
    // OTP1 names target 20 while the build target is 21, as the unprovisioned test shows, so the
    // match check fails.
    EXPECT_FALSE(match);
    const uint8_t expected_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, std::memcmp(mac, expected_mac, 6));
    EXPECT_TRUE(valid[0]);
    EXPECT_TRUE(valid[1]);
    EXPECT_FALSE(valid[2]);
    EXPECT_FALSE(valid[3]);
}

TEST(Identity, OtpBlockAddressesAndInvalidBlock) {
    ChipSession session;
    uintptr_t addresses[4] = {};
    const auto ok = run([&] {
        for (int b = 0; b < 4; b++) {
            addresses[b] = mivo_hal_flash_otp_get_block_address(static_cast<MivoHalFlashOtpBlock>(b + 1));
        }
    });
    ASSERT_EQ(ok.reason, VcpuStopCondition) << crash_report(ok.log);
    const uintptr_t base = reinterpret_cast<uintptr_t>(vantrel_chip::chip_memory().system);
    // Block n lies at base + 0x80 * (n - 1) in system memory.
    for (int b = 0; b < 4; b++) EXPECT_EQ(addresses[b], base + 0x80U * b);
    // The absolute address of block 1 can only be checked when the simulated memory is mapped at
    // the chip's own addresses.
    if (vantrel_chip::chip_memory().at_chip_addresses) {
        EXPECT_EQ(addresses[0], 0x0BFA0000U);
    }

    // Block 5 lies outside the four blocks, so the call stops the core with a fatal error.
    const auto bad = run([] { mivo_hal_flash_otp_get_block_address(static_cast<MivoHalFlashOtpBlock>(5)); });
    EXPECT_EQ(bad.reason, VcpuStopHalt);
    EXPECT_NE(crash_report(bad.log).find("Fatal Error"), std::string::npos);
}

// ---- bring-up -------------------------------------------------------------------------

TEST(BoardInit, VisibleLinesComeInBringUpOrder) {
    ChipSession session;
    hal_test::RecordingPeer log_port;
    // Records everything the firmware sends on serial port 5. The recorder is detached right after
    // the run so that it does not outlive this test's local peer.
    vantrel_chip::chip_serial_attach(5, &log_port);
    const auto result = run([] { mivo_delay_ms(10); });
    vantrel_chip::chip_serial_attach(5, nullptr);
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    const std::string wire = log_port.text();
    // Lines before the serial control exists go nowhere on the wire.
    EXPECT_EQ(wire.find("[MivoHalClock]"), std::string::npos);
    EXPECT_EQ(wire.find("[MivoHalOs]"), std::string::npos);
    EXPECT_EQ(wire.find("OTP1: empty, OTP2: empty, OTP3: empty, OTP4: empty"), std::string::npos);
    const size_t nvm = wire.find(info_line("MivoHalNvm", "Init OK"));
    const size_t rtc = wire.find(info_line("MivoHalRtc", "Init OK"));
    const size_t irq = wire.find(info_line("MivoHalInterrupt", "Init OK"));
    ASSERT_NE(nvm, std::string::npos) << wire;
    ASSERT_NE(rtc, std::string::npos) << wire;
    ASSERT_NE(irq, std::string::npos) << wire;
    // The order of these three lines follows the bring-up order: NVM, then RTC, then interrupts.
    EXPECT_LT(nvm, rtc);
    EXPECT_LT(rtc, irq);
    // Every frame must run at 230400 baud within 1%, which is plus or minus 2304.
    for (const auto& frame : log_port.frames) EXPECT_NEAR(frame.baud, 230400, 230400 * 0.01);
}

TEST(BoardInit, RandomGeneratorGivesChangingWords) {
    ChipSession session;
    uint32_t words[8] = {};
    const auto result = run([&] {
        for (uint32_t& w : words) w = mivo_hal_random_get();
        EXPECT_TRUE(READ_BIT(RNG->CR, RNG_CR_RNGEN));
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    int distinct = 0;
    // Counts adjacent pairs that differ; at least 6 of the 7 pairs must change.
    for (int i = 1; i < 8; i++) distinct += words[i] != words[i - 1];
    EXPECT_GE(distinct, 6);
}

}  // namespace
