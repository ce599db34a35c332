// The board's flash driver on the virtual board: geometry from the flash-size
// word, erase/program/compare of pages in both banks, the fatal texts every
// model fault leads to, and the start-up option-byte correction.
#include <gtest/gtest.h>
#include <mivo_hal/mivo_hal.h>
#include <stm32u5xx.h>

#include <cstring>
#include <vector>

#include "hal_machine.h"

namespace {

using hal_test::ChipSession;
using hal_test::crash_report;
using hal_test::run;
using hal_test::RunOptions;
using vantrel_chip::FlashFault;

// Page size in bytes; the geometry test also checks that the driver reports this value.
constexpr uint32_t kPage = 8192;

// Host-side view of the simulated flash cells, used to fill and inspect them from outside the
// virtual CPU.
uint8_t* flash_cells() { return vantrel_chip::chip_memory().flash_writable; }

// Stores the 16-bit size value little-endian in the OTP area, where the driver reads it to derive
// the flash end.
void set_size_word(uint16_t kib) {
    uint8_t* word = vantrel_chip::chip_memory().otp_writable + 0x7A0;
    word[0] = static_cast<uint8_t>(kib);
    word[1] = static_cast<uint8_t>(kib >> 8);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The i >> 8 term shifts each 256-byte block, so a block written at the wrong place still
    // mismatches even though i × 7 repeats every 256 bytes.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

TEST(FlashDriver, GeometryFollowsTheFlashSizeWord) {
    struct Case {
        uint16_t size_word;
        uintptr_t end;         // from the flash base
        int16_t last_page;     // page of the last byte
        bool page_255_allowed;
    } cases[] = {
        {2048, 0x200000, 255, true},
        {4096, 0x400000, 511, true},
        {1024, 0x100000, 127, false},  // 128 pages: page 255 does not exist
        {0xFFFF, 0x400000, 511, true},  // unknown: 4 MiB, no page bound
        {0, 0x400000, 511, true},       // unknown: 4 MiB, 512 pages
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size_word);
        ChipSession session;
        set_size_word(c.size_word);
        uintptr_t end = 0;
        // Starts at −2 so that a value the run never assigned cannot pass as −1 or 0.
        int16_t below = 0, first = -2, last = -2, at_end = 0;
        const auto result = run([&] {
            const size_t base = mivo_hal_flash_get_base();
            EXPECT_EQ(base, static_cast<size_t>(FLASH_BASE));
            EXPECT_EQ(mivo_hal_flash_get_page_size(), 8192U);
            end = mivo_hal_flash_get_free_end_address() - base;
            // One byte below the base and the first byte past the end both lie outside the flash,
            // so each must map to page −1.
            below = mivo_hal_flash_get_page_number(base - 1);
            first = mivo_hal_flash_get_page_number(base);
            last = mivo_hal_flash_get_page_number(base + end - 1);
            at_end = mivo_hal_flash_get_page_number(base + end);
        });
        ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(below, -1);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(last, c.last_page);
        EXPECT_EQ(at_end, -1);

        // Runs in the same session after the size word is set. A halt (VcpuStopHalt) means the
        // driver's check stopped the CPU.
        const auto erase_255 = run([] { mivo_hal_flash_erase(255); });
        EXPECT_EQ(erase_255.reason, c.page_255_allowed ? VcpuStopCondition : VcpuStopHalt) << crash_report(erase_255.log);
    }
}

TEST(FlashDriver, ProgramsAndComparesPagesInBothBanks) {
    struct Case {
        uint16_t size_kib;
        uint8_t page;
        uint32_t cells;  // where the page lies in the flash memory
        uint16_t length;
        // The workload is split into 128-byte bursts and 16-byte quad words, with the tail rounded
        // up. 8000 bytes gives 62 bursts (7936 bytes) plus 4 quad words for the last 64. 130 bytes
        // gives 1 burst plus 1 padded quad word, and 100 bytes gives 7 quad words.
        uint32_t bursts, quad_words;
    } cases[] = {
        {2048, 0, 0, 8192, 64, 0},
        {2048, 127, 127 * kPage, 100, 0, 7},
        {2048, 128, 0x100000, 130, 1, 1},  // first page of bank 2
        {2048, 130, 0x100000 + 2 * kPage, 8000, 62, 4},
        {2048, 255, 0x100000 + 127 * kPage, 8192, 64, 0},
        {4096, 0, 0, 1, 0, 1},
        {4096, 200, 200 * kPage, 8192, 64, 0},
        {4096, 255, 255 * kPage, 4096, 32, 0},  // the last page the 8-bit page number reaches
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size_kib << " KiB, page " << int{c.page} << ", " << c.length << " bytes");
        vantrel_chip::ChipConfig config;
        config.flash_size_kib = c.size_kib;
        ChipSession session(config);
        // Old content everywhere around: programming must erase its own page only.
        std::memset(flash_cells(), 0x5A, VANTREL_FLASH_BYTES);
        const auto data = pattern(c.length, c.page);
        bool equal = false, equal_after_change = true;
        const auto result = run([&] {
            mivo_hal_flash_program_page(c.page, data.data(), c.length);
            // Compares through the memory-mapped flash address on the virtual CPU, as firmware
            // would.
            const auto* flash = reinterpret_cast<const uint8_t*>(mivo_hal_flash_get_base() + size_t{c.page} * kPage);
            equal = std::memcmp(flash, data.data(), c.length) == 0;
            auto changed = data;
            // Flipping one bit must make the comparison fail, which shows that the memcmp really
            // depends on the flash content.
            changed[c.length / 2] ^= 0x40;
            equal_after_change = std::memcmp(flash, changed.data(), c.length) == 0;
        });
        ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
        EXPECT_TRUE(equal);
        EXPECT_FALSE(equal_after_change);
        const uint8_t* cells = flash_cells() + c.cells;
        EXPECT_EQ(std::memcmp(cells, data.data(), c.length), 0);
        // Bytes past length read 0xFF, whether they are the padding of the last quad word or the
        // erased rest of the page.
        for (uint32_t i = c.length; i < kPage; i++) ASSERT_EQ(cells[i], 0xFF) << "padding or erased rest at " << i;
        // Page 0 has no byte before it in the cells, so the lower neighbour is only checked when
        // c.cells > 0.
        if (c.cells > 0) {
            EXPECT_EQ(cells[-1], 0x5A);
        }
        EXPECT_EQ(cells[kPage], 0x5A);
        const auto counters = vantrel_chip::chip_flash_counters();
        // Each program call erases exactly one page, its own.
        EXPECT_EQ(counters.page_erases, 1U);
        EXPECT_EQ(counters.bursts, c.bursts);
        EXPECT_EQ(counters.quad_words, c.quad_words);
    }
}

TEST(FlashDriver, BadArgumentsAreFatalBeforeAnythingIsErased) {
    vantrel_chip::ChipConfig config;
    // With 128 pages, page 128 and page 200 lie past the end of the flash.
    config.flash_size_kib = 1024;  // 128 pages
    ChipSession session(config);
    // Static so that the capture-less lambdas, which convert to plain function pointers, can reach
    // it.
    static const uint8_t data[16] = {};
    const struct {
        const char* name;
        void (*call)();
    } cases[] = {
        {"length 0", [] { mivo_hal_flash_program_page(1, data, 0); }},
        {"length 8193", [] { mivo_hal_flash_program_page(1, data, 8193); }},
        {"no data", [] { mivo_hal_flash_program_page(1, nullptr, 16); }},
        {"page past the flash", [] { mivo_hal_flash_program_page(128, data, 16); }},
        {"erase past the flash", [] { mivo_hal_flash_erase(200); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run([&] { c.call(); });
        EXPECT_EQ(result.reason, VcpuStopHalt);
        EXPECT_EQ(core_test::crash_reason(result.log), "mivo_check failed");
        // A page-erase count of 0 shows that each argument check fails before the driver erases
        // anything.
        EXPECT_EQ(vantrel_chip::chip_flash_counters().page_erases, 0U);
    }
}

TEST(FlashDriver, ErasingAndProgrammingTakeTheDatasheetTimes) {
    ChipSession session;
    uint64_t erase_ns = 0, program_ns = 0;
    const auto data = pattern(kPage, 3);
    const auto result = run([&] {
        uint64_t start = vcpu_time_ns();
        mivo_hal_flash_erase(9);
        erase_ns = vcpu_time_ns() - start;
        start = vcpu_time_ns();
        mivo_hal_flash_program_page(9, data.data(), kPage);
        program_ns = vcpu_time_ns() - start;
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    // 1.5 ms erase; 64 bursts of 338 us; the driver's own register traffic on top.
    EXPECT_GE(erase_ns, 1500000U);
    EXPECT_LT(erase_ns, 1500000U * 1.01);
    // Programming includes the page's own erase: 1.5 ms + 64 × 338 µs = 23.132 ms. The driver's
    // overhead may add less than 1%.
    const double datasheet = 1500000.0 + 64 * 338000.0;
    EXPECT_GE(program_ns, datasheet);
    EXPECT_LT(program_ns, datasheet * 1.01);
}

// Each fault of the model and the fixed text the driver stops with.
TEST(FlashDriver, EveryFatalFlashTextIsReachedByAModelFault) {
    using K = FlashFault::Kind;
    using A = FlashFault::At;
    // Selects the driver call that meets the fault. Init needs no call, because the start-up
    // option-byte correction runs before the body.
    enum Call { Erase, Program8192, Program100, Init };
    struct Case {
        FlashFault fault;
        // Offset of a weak cell in the flash cells, or −1 for none. 5 × kPage + 300 and 5 × kPage
        // + 40 lie in page 5, the page every call uses.
        int64_t weak_cell;
        Call call;
        const char* text;
    } cases[] = {
        {{K::BusyForGood, A::PowerOn, 1, 0}, -1, Erase, "BSY timeout: Erase pre-op"},
        {{K::BusyForGood, A::Operation, 1, 0}, -1, Erase, "erase timeout"},
        {{K::ErrorFlags, A::Operation, 1, FLASH_NSSR_WRPERR}, -1, Erase, "mivo_check failed"},
        {{K::BusyForGood, A::Unlock, 2, 0}, -1, Program8192, "BSY timeout: Burst pre-op"},
        {{K::DataWaitsForGood, A::Operation, 2, 0}, -1, Program8192, "BSY/WDW timeout: Burst write"},
        {{K::BusyForGood, A::Operation, 2, 0}, -1, Program8192, "BSY clear timeout: Burst write"},
        {{K::ErrorFlags, A::Operation, 5, FLASH_NSSR_PGAERR}, -1, Program8192, "mivo_check failed"},
        {{}, 5 * kPage + 300, Program8192, "mivo_check failed"},  // a weak cell: not blank after the erase
        {{K::BusyForGood, A::Unlock, 2, 0}, -1, Program100, "BSY timeout: QW pre-write"},
        {{K::DataWaitsForGood, A::Unlock, 2, 0}, -1, Program100, "WDW timeout: QW pre-write"},
        {{K::DataWaitsForGood, A::Operation, 2, 0}, -1, Program100, "WDW timeout: QW write"},
        {{K::BusyForGood, A::Operation, 2, 0}, -1, Program100, "BSY clear timeout: QW write"},
        {{K::ErrorFlags, A::Operation, 3, FLASH_NSSR_PROGERR}, -1, Program100, "error: QW write"},
        {{}, 5 * kPage + 40, Program100, "error: QW write"},
        {{K::BusyForGood, A::PowerOn, 1, 0}, -1, Init, "BSY timeout"},
        {{K::BusyForGood, A::Operation, 1, 0}, -1, Init, "BSY timeout: programming option bytes"},
        {{K::ErrorFlags, A::Operation, 1, FLASH_NSSR_OPTWERR}, -1, Init, "mivo_check failed"},
    };
    // 8192 bytes, shared by both program calls; Program100 uses only the first 100.
    static const auto data = pattern(kPage, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        vantrel_chip::ChipConfig config;
        config.flash_fault = c.fault;
        config.flash_weak_cell.offset = c.weak_cell;
        // The start-up correction runs only on a part with the factory option bytes.
        if (c.call == Init) config.optr = vantrel_chip::ChipConfig::kFactoryOptr;
        ChipSession session(config);
        const auto result = run([&] {
            switch (c.call) {
                case Erase: mivo_hal_flash_erase(5); break;
                case Program8192: mivo_hal_flash_program_page(5, data.data(), kPage); break;
                case Program100: mivo_hal_flash_program_page(5, data.data(), 100); break;
                case Init: break;  // the board start-up has run it
            }
        });
        // Every case must halt, and the crash reason must equal the case's text exactly.
        EXPECT_EQ(result.reason, VcpuStopHalt);
        EXPECT_EQ(core_test::crash_reason(result.log), c.text) << crash_report(result.log);
    }
}

TEST(FlashDriver, StartUpCorrectsFactoryOptionBytesOnceThroughAReset) {
    vantrel_chip::ChipConfig config;
    config.optr = vantrel_chip::ChipConfig::kFactoryOptr;
    ChipSession session(config);
    bool body_ran = false;
    const auto first = run([&] { body_ran = true; });
    // The first boot with factory option bytes programs them and resets before the body can run.
    EXPECT_EQ(first.reason, VcpuStopReset) << crash_report(first.log);
    EXPECT_FALSE(body_ran);
    // Only FLASH_OPTR_PA15_PUPEN is cleared from the factory value, and exactly one option
    // programming is counted.
    EXPECT_EQ(vantrel_chip::chip_option_bytes(), vantrel_chip::ChipConfig::kFactoryOptr & ~FLASH_OPTR_PA15_PUPEN);
    EXPECT_EQ(vantrel_chip::chip_flash_counters().option_programs, 1U);

    // The next boot finds them corrected and leaves the flash alone.
    const auto second = run([&] { body_ran = true; }, RunOptions{.reset = vantrel_chip::ResetKind::Software});
    ASSERT_EQ(second.reason, VcpuStopCondition) << crash_report(second.log);
    EXPECT_TRUE(body_ran);
    // On the software-reset boot the corrected value persists, the body runs, and no option
    // programming is counted.
    EXPECT_EQ(vantrel_chip::chip_flash_counters().option_programs, 0U);
    EXPECT_EQ(vantrel_chip::chip_option_bytes(), vantrel_chip::ChipConfig::kFactoryOptr & ~FLASH_OPTR_PA15_PUPEN);
}

}  // namespace
