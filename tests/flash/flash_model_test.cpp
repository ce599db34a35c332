// The flash controller model through its registers: locks and keys, erase and
// programming with their times and error flags, and the option bytes.
#include <gtest/gtest.h>
#include <stm32u5xx.h>

#include <cstring>

#include "hal_machine.h"

namespace {

using hal_test::ChipSession;
using hal_test::crash_report;
using hal_test::run;
using hal_test::RunOptions;

// Page size in bytes used for all page offsets, e.g. bank 2 page 3 sits at 0x100000 + 3 * 8192 =
// 0x106000.
constexpr uint32_t kPage = 8192;
// Mask over NSSR that the tests read as the error flags; each run masks NSSR with it and compares
// the result with the PROGERR, PGAERR and PGSERR bits it expects, where zero means no error.
constexpr uint32_t kErrors = 0x20FAU;

// Host-side view of the model's flash array, indexed by offset from FLASH_BASE; tests seed it
// before a run and inspect it afterwards, outside the simulated CPU.
uint8_t* flash_cells() { return vantrel_chip::chip_memory().flash_writable; }

// KEY1 must come before KEY2; the lock test shows that a wrong second key keeps NSCR locked even
// if the full sequence follows.
void unlock() {
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
}

// Waits for BSY to fall and returns how many NSSR reads it took.
int wait_idle() {
    // Starts at 1 because the loop condition itself reads NSSR, so a return of 1 means the first
    // read already saw BSY clear; the page-erase test expects at most 3 reads for a 1.5 ms erase.
    int reads = 1;
    while (FLASH->NSSR & FLASH_NSSR_BSY) reads++;
    return reads;
}

// One 64-bit store relative to FLASH_BASE; the programming cases complete a quad-word with two of
// these, at a 16-byte-aligned offset and then offset + 8.
void store(uint32_t offset, uint64_t value) { vantrel_flash_write64(FLASH_BASE + offset, value); }

// Checks that reset leaves both locks set, that stores to a locked NSCR are ignored, that option
// keys work only once NSCR is open, that setting LOCK also sets OPTLOCK, and that a wrong key
// holds the lock until a reset.
TEST(FlashModel, ControlRegisterOpensOnlyWithTheKeySequence) {
    // One session spans both runs, so the second run sees the same chip after a software reset.
    ChipSession session;
    const auto result = run(
        [] {
            EXPECT_EQ(FLASH->NSCR & (FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK), FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK);
            FLASH->NSCR = FLASH_NSCR_PER;  // locked: read-only
            EXPECT_EQ(FLASH->NSCR & FLASH_NSCR_PER, 0U);
            FLASH->OPTKEYR = FLASH_OPTKEY1;  // option keys need the control register open first
            FLASH->OPTKEYR = FLASH_OPTKEY2;
            // The option keys were written while LOCK was still set, so OPTLOCK stays set.
            EXPECT_TRUE(FLASH->NSCR & FLASH_NSCR_OPTLOCK);

            unlock();
            EXPECT_FALSE(FLASH->NSCR & FLASH_NSCR_LOCK);
            FLASH->OPTKEYR = FLASH_OPTKEY1;
            FLASH->OPTKEYR = FLASH_OPTKEY2;
            EXPECT_FALSE(FLASH->NSCR & FLASH_NSCR_OPTLOCK);
            FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_LOCK;  // locking closes both
            EXPECT_EQ(FLASH->NSCR & (FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK), FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK);

            // A wrong key keeps the register locked until the next reset.
            FLASH->NSKEYR = FLASH_KEY1;
            // A wrong second key; the correct unlock() that follows must then fail too.
            FLASH->NSKEYR = 0x12345678U;
            unlock();
            EXPECT_TRUE(FLASH->NSCR & FLASH_NSCR_LOCK);
        },
        RunOptions{.board_init = false});
    // VcpuStopCondition is the stop reason these tests expect when the body returns normally;
    // otherwise the crash log is printed.
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    // After the software reset the same key sequence opens NSCR, so the wrong-key lock lasts only
    // until a reset.
    const auto after_reset = run([] {
        unlock();
        EXPECT_FALSE(FLASH->NSCR & FLASH_NSCR_LOCK);
    }, RunOptions{.board_init = false, .reset = vantrel_chip::ResetKind::Software});
    ASSERT_EQ(after_reset.reason, VcpuStopCondition) << crash_report(after_reset.log);
}

TEST(FlashModel, PageEraseInBankTwoTakesThePageTimeAndPollingJumpsToItsEnd) {
    vantrel_chip::ChipConfig config;
    // 2048 KiB flash gives two banks of 128 pages of 8192 bytes.
    config.flash_size_kib = 2048;  // banks of 128 pages; bank 2 starts at 1 MiB
    ChipSession session(config);
    const uint32_t bank2_page3 = 0x100000U + 3 * kPage;
    // Fills bank 2 pages 2, 3 and 4 (offsets 0x104000 to 0x109FFF) with 0x11, so the pages on
    // either side of the erased one can be checked.
    std::memset(flash_cells() + bank2_page3 - kPage, 0x11, 3 * kPage);
    uint64_t elapsed = 0;
    int reads = 0;
    uint32_t eop_without_ie = 0, eop_with_ie = 0, eop_after_clear = 0;
    const auto result = run(
        [&] {
            unlock();
            // PER selects page erase, BKER bank 2 and PNB page 3; STRT goes in a separate write
            // after the time is taken.
            FLASH->NSCR = FLASH_NSCR_PER | FLASH_NSCR_BKER | (3U << FLASH_NSCR_PNB_Pos);
            // The start time is taken just before STRT, so elapsed covers only the erase.
            const uint64_t start = vcpu_time_ns();
            FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_STRT;
            EXPECT_TRUE(FLASH->NSSR & FLASH_NSSR_BSY);
            reads = wait_idle();
            elapsed = vcpu_time_ns() - start;
            // EOPIE is not set for this erase, so EOP is expected to stay clear (checked below).
            eop_without_ie = FLASH->NSSR & FLASH_NSSR_EOP;

            // A plain assignment drops BKER, so this erase targets bank 1 page 4 at offset 4 *
            // 8192 = 0x8000.
            FLASH->NSCR = FLASH_NSCR_PER | FLASH_NSCR_EOPIE | (4U << FLASH_NSCR_PNB_Pos);  // bank 1, page 4
            FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_STRT;
            wait_idle();
            eop_with_ie = FLASH->NSSR & FLASH_NSSR_EOP;
            FLASH->NSSR = FLASH_NSSR_EOP;  // write 1 to clear
            eop_after_clear = FLASH->NSSR & FLASH_NSSR_EOP;
            EXPECT_EQ(FLASH->NSSR & kErrors, 0U);
        },
        RunOptions{.board_init = false});
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_LE(reads, 3);
    // The page erase must take 1.5 ms of simulated time, within less than 1 µs.
    EXPECT_GE(elapsed, 1500000U);
    EXPECT_LT(elapsed, 1500000U + 1000U);
    EXPECT_EQ(eop_without_ie, 0U);
    EXPECT_NE(eop_with_ie, 0U);
    EXPECT_EQ(eop_after_clear, 0U);
    // Every byte of the erased page reads 0xFF.
    for (uint32_t i = 0; i < kPage; i++) ASSERT_EQ(flash_cells()[bank2_page3 + i], 0xFF) << i;
    EXPECT_EQ(flash_cells()[bank2_page3 - 1], 0x11);      // the page before stays
    EXPECT_EQ(flash_cells()[bank2_page3 + kPage], 0x11);  // and the one after
    EXPECT_EQ(flash_cells()[4 * kPage], 0xFF);            // bank 1 page 4 erased too
    // Both erases, bank 2 page 3 and bank 1 page 4, are counted.
    EXPECT_EQ(vantrel_chip::chip_flash_counters().page_erases, 2U);
}

// Programming: what one sequence of stores leaves in NSSR and in the cells.
struct ProgramCase {
    // Used in SCOPED_TRACE to name the failing case.
    const char* name;
    // Runs inside the simulated CPU after unlock(); the flags are read as soon as it returns.
    std::function<void()> body;
    uint32_t flags;        // error flags afterwards
    uint32_t offset;       // cells to look at
    uint64_t expect;       // their 8 bytes afterwards (little-endian)
};

TEST(FlashModel, ProgrammingRules) {
    const ProgramCase cases[] = {
        {"quad-word on blank cells",
         [] {
             FLASH->NSCR = FLASH_NSCR_PG;
             store(0x40, 0x1122334455667788ULL);
             // The first half of a quad-word sets WDW and leaves BSY clear, so nothing is written
             // yet.
             EXPECT_TRUE(FLASH->NSSR & FLASH_NSSR_WDW);  // half a quad-word waits
             EXPECT_FALSE(FLASH->NSSR & FLASH_NSSR_BSY);
             const uint64_t start = vcpu_time_ns();
             // The second half completes the quad-word and starts programming, which takes 118 µs
             // within less than 1 µs.
             store(0x48, 0);
             EXPECT_FALSE(FLASH->NSSR & FLASH_NSSR_WDW);
             wait_idle();
             const uint64_t took = vcpu_time_ns() - start;
             EXPECT_GE(took, 118000U);
             EXPECT_LT(took, 119000U);
         },
         0, 0x40, 0x1122334455667788ULL},
        {"a cell that is not erased",
         [] {
             FLASH->NSCR = FLASH_NSCR_PG;
             // Little-endian, this leaves bytes 2 and 3 at zero; the second programming of the
             // same quad-word must fail with PROGERR and leave these bytes unchanged.
             store(0x80, 0xFFFFFFFF0000FFFFULL);
             store(0x88, ~0ULL);
             wait_idle();
             store(0x80, 0xAAAAAAAAAAAAAAAAULL);  // programs over the zeros just written
             store(0x88, ~0ULL);
             wait_idle();
         },
         FLASH_NSSR_PROGERR, 0x80, 0xFFFFFFFF0000FFFFULL},
        {"zeros over programmed cells",
         [] {
             FLASH->NSCR = FLASH_NSCR_PG;
             // Writing all zeros over already programmed cells is accepted with no error flag, and
             // the cells end as 0.
             store(0xC0, 0x00FF00FF00FF00FFULL);
             store(0xC8, 0);
             wait_idle();
             store(0xC0, 0);
             store(0xC8, 0);
             wait_idle();
         },
         0, 0xC0, 0},
        {"a quad-word that starts off its boundary",
         [] {
             FLASH->NSCR = FLASH_NSCR_PG;
             // 0x108 is the second half of the quad-word at 0x100; starting there raises PGAERR
             // and writes nothing.
             store(0x108, 0);
         },
         FLASH_NSSR_PGAERR, 0x108, ~0ULL},
        {"words out of order",
         [] {
             FLASH->NSCR = FLASH_NSCR_PG;
             store(0x140, 0);
             // The second store repeats 0x140 instead of going to 0x148, which raises PGAERR.
             store(0x140, 0);
         },
         FLASH_NSSR_PGAERR, 0x140, ~0ULL},
        {"a store without PG",
         [] {
             // With PG clear, the stores raise PGSERR and leave the cells erased.
             FLASH->NSCR = 0;
             store(0x180, 0);
             store(0x188, 0);
         },
         FLASH_NSSR_PGSERR, 0x180, ~0ULL},
        {"an error flag left set",
         [] {
             FLASH->NSCR = FLASH_NSCR_PG;
             store(0x1C8, 0);  // PGAERR, not cleared
             // Clearing only EOP leaves PGAERR set, so the aligned quad-word that follows also
             // raises PGSERR and is not written.
             FLASH->NSSR = FLASH_NSSR_EOP;
             store(0x1C0, 0);
             store(0x1C8, 0);
         },
         FLASH_NSSR_PGAERR | FLASH_NSSR_PGSERR, 0x1C0, ~0ULL},
        {"a burst of eight quad-words",
         [] {
             // BWR groups 16 stores of 8 bytes, i.e. eight quad-words of 128 bytes, into one
             // burst.
             FLASH->NSCR = FLASH_NSCR_PG | FLASH_NSCR_BWR;
             // 0x0101010101010101 * w repeats byte w in all eight bytes; WDW stays set through the
             // 15th store.
             for (uint32_t w = 0; w < 15; w++) store(0x200 + 8 * w, 0x0101010101010101ULL * w);
             EXPECT_TRUE(FLASH->NSSR & FLASH_NSSR_WDW);
             const uint64_t start = vcpu_time_ns();
             // The 16th store starts the burst, which takes 338 µs within less than 1 µs and
             // counts once in bursts.
             store(0x200 + 8 * 15, 0x0F0F0F0F0F0F0F0FULL);
             wait_idle();
             const uint64_t took = vcpu_time_ns() - start;
             EXPECT_GE(took, 338000U);
             EXPECT_LT(took, 339000U);
             EXPECT_EQ(vantrel_chip::chip_flash_counters().bursts, 1U);
         },
         0, 0x200 + 8 * 15, 0x0F0F0F0F0F0F0F0FULL},
    };
    // Each case gets a fresh ChipSession, so flags and cells never carry over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChipSession session;
        uint32_t flags = 0;
        const auto result = run(
            [&] {
                unlock();
                c.body();
                flags = FLASH->NSSR & kErrors;
            },
            RunOptions{.board_init = false});
        ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
        EXPECT_EQ(flags, c.flags);
        uint64_t cells = 0;
        std::memcpy(&cells, flash_cells() + c.offset, 8);
        EXPECT_EQ(cells, c.expect);
    }
}

TEST(FlashModel, StoreBeyondTheFlashSizeIsABusFault) {
    vantrel_chip::ChipConfig config;
    // 2048 KiB is 0x200000 bytes, so offset 0x200000 is the first byte past the end of flash.
    config.flash_size_kib = 2048;
    ChipSession session(config);
    const auto result = run(
        [] {
            unlock();
            FLASH->NSCR = FLASH_NSCR_PG;
            store(0x200000, 0);
        },
        RunOptions{.board_init = false});
    // The store halts the CPU, and the cell at that offset still reads 0xFF.
    EXPECT_EQ(result.reason, VcpuStopHalt);
    EXPECT_EQ(flash_cells()[0x200000], 0xFF);
}

TEST(FlashModel, OptionBytesAreStoredByOptstrtAndReloadedByAReset) {
    vantrel_chip::ChipConfig config;
    // Starting from the factory value makes the single cleared bit easy to check.
    config.optr = vantrel_chip::ChipConfig::kFactoryOptr;
    ChipSession session(config);
    bool reached_after_launch = false;
    const auto first = run(
        [&] {
            FLASH->OPTR = 0;  // locked: ignored
            EXPECT_EQ(FLASH->OPTR, vantrel_chip::ChipConfig::kFactoryOptr);
            unlock();
            FLASH->OPTKEYR = FLASH_OPTKEY1;
            FLASH->OPTKEYR = FLASH_OPTKEY2;
            // This changes only the OPTR register; the stored option bytes stay at the factory
            // value until OPTSTRT.
            FLASH->OPTR = FLASH->OPTR & ~FLASH_OPTR_PA15_PUPEN;
            EXPECT_EQ(vantrel_chip::chip_option_bytes(), vantrel_chip::ChipConfig::kFactoryOptr);  // not yet stored
            // OPTSTRT stores OPTR into the option bytes as a busy operation.
            FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_OPTSTRT;
            EXPECT_TRUE(FLASH->NSSR & FLASH_NSSR_BSY);
            wait_idle();
            EXPECT_EQ(FLASH->NSSR & kErrors, 0U);
            // OBL_LAUNCH resets the chip, so the next line never runs: the run ends with
            // VcpuStopReset and the flag stays false.
            FLASH->NSCR = FLASH->NSCR | FLASH_NSCR_OBL_LAUNCH;
            reached_after_launch = true;
        },
        RunOptions{.board_init = false});
    EXPECT_EQ(first.reason, VcpuStopReset) << crash_report(first.log);
    EXPECT_FALSE(reached_after_launch);
    // The factory value with PA15_PUPEN cleared, which is the only bit the body changed.
    const uint32_t corrected = vantrel_chip::ChipConfig::kFactoryOptr & ~FLASH_OPTR_PA15_PUPEN;
    EXPECT_EQ(vantrel_chip::chip_option_bytes(), corrected);

    // They survive a power cycle of the whole board with its state folder.
    session.reopen();
    uint32_t optr = 0;
    // After reopening, OPTR is reloaded from the stored option bytes.
    const auto second = run([&] { optr = FLASH->OPTR; }, RunOptions{.board_init = false});
    ASSERT_EQ(second.reason, VcpuStopCondition) << crash_report(second.log);
    EXPECT_EQ(optr, corrected);
}

}  // namespace
