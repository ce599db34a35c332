// The SD/MMC host on the virtual board, against the SD card and eMMC models
// in the SDMMC1 slot: start-up sequences, bus width and clock, the two
// transfer paths, range checks, addressing, and each card fault.
#include <emmc.h>
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_sdmmc.h>
#include <sd_card.h>
#include <stm32u5xx.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal_machine.h"

namespace {

namespace vd = vantrel_devices;
using hal_test::ChipSession;
using hal_test::crash_report;
using hal_test::run;

// One mebibyte, used for card image sizes.
constexpr uint64_t kMiB = 1024 * 1024;

// Five card setups; make_card shows what each one changes.
enum class Kind { SdV2, SdV2Uhs, SdV1, SdV1Full, Emmc };

// Builds an in-memory card model. eMMC takes a default config. SdV2 and SdV2Uhs are high capacity,
// and SdV2Uhs also gets a UHS speed grade. SdV1Full ignores `bytes` and takes 4096 MiB, which is
// 4096 × 2048 = 8388608 blocks of 512. An open failure is only recorded with EXPECT, so the test
// goes on.
std::unique_ptr<vd::CardModel> make_card(Kind kind, uint64_t bytes = 64 * kMiB) {
    std::string error;
    if (kind == Kind::Emmc) {
        auto card = std::make_unique<vd::Emmc>();
        EXPECT_TRUE(card->open_memory(bytes, vd::EmmcConfig{}, &error)) << error;
        return card;
    }
    vd::SdCardConfig config;
    config.high_capacity = kind == Kind::SdV2 || kind == Kind::SdV2Uhs;
    if (kind == Kind::SdV2Uhs) config.uhs_speed_grade = 1;
    if (kind == Kind::SdV1Full) bytes = 4096 * kMiB;
    auto card = std::make_unique<vd::SdCard>();
    EXPECT_TRUE(card->open_memory(bytes, config, &error)) << error;
    return card;
}

// The command names with polling repeats folded: a run of the same command
// (or of CMD55 + ACMD41) counts once.
std::string folded(const std::vector<std::string>& names) {
    // Folded names are collected first and joined with spaces at the end.
    std::vector<std::string> out;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& n = names[i];
        // A repeat of the last kept name is dropped, so CMD13 CMD13 CMD13 becomes CMD13.
        if (!out.empty() && out.back() == n) continue;
        // A CMD55 directly followed by ACMD41, after a kept ACMD41, is skipped as a pair. For
        // example, CMD55 ACMD41 CMD55 ACMD41 CMD2 folds to CMD55 ACMD41 CMD2.
        if (n == "CMD55" && i + 1 < names.size() && names[i + 1] == "ACMD41" && out.back() == "ACMD41") {
            i++;
            continue;
        }
        out.push_back(n);
    }
    std::string text;
    for (const auto& n : out) text += (text.empty() ? "" : " ") + n;
    return text;
}

// Collects the logged commands with this index, leaving out application commands, so ACMD6 is
// never counted as CMD6.
std::vector<const vd::CardCommand*> commands(const vd::CardModel& card, uint8_t index) {
    std::vector<const vd::CardCommand*> out;
    for (const auto& c : card.log())
        if (c.index == index && !c.app) out.push_back(&c);
    return out;
}

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// A chip session with a card in the slot.
class SdHost : public ::testing::Test {
protected:
    // The fixture keeps ownership and the slot gets a raw pointer, so the card must stay alive
    // while attached; TearDown detaches it.
    void insert(std::unique_ptr<vd::CardModel> card) {
        card_ = std::move(card);
        vantrel_chip::chip_sdmmc_attach(card_.get());
    }
    // Detaches before the fixture's members are destroyed, so the slot never points at a freed
    // card.
    void TearDown() override { vantrel_chip::chip_sdmmc_attach(nullptr); }
    // Runs `body` after a successful card start-up; returns the run's log.
    std::string with_card(const std::function<void()>& body) {
        // An ASSERT failure inside the lambda returns only from the lambda; the body is then
        // skipped and the run ends normally.
        const auto result = run([&] {
            ASSERT_TRUE(mivo_hal_sdmmc_init_card());
            // Clears the start-up commands, so the body's command counts see only its own
            // transfers.
            card_->clear_log();
            body();
        });
        // EXPECT rather than ASSERT, so the log still reaches the caller's own checks.
        EXPECT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
        return result.log;
    }
    ChipSession session_;
    std::unique_ptr<vd::CardModel> card_;
};

TEST_F(SdHost, StartUpSequenceWidthAndClockForEachKind) {
    struct Row {
        Kind kind;
        const char* sequence;
        MivoHalSdType type;
        MivoHalSdSpeed speed;
        uint32_t clkdiv;  // 160 MHz kernel clock: 4 -> 20 MHz, 2 -> 40 MHz
    } rows[] = {
        {Kind::SdV2,
         "CMD0 CMD1 CMD0 CMD8 CMD55 ACMD55 ACMD41 CMD2 CMD3 CMD9 CMD7 CMD16 CMD55 ACMD13 CMD16 CMD13 CMD16 CMD55 ACMD51 "
         "CMD55 ACMD6 CMD16 CMD13",
         MivoHalSdTypeHCXC, MivoHalSdSpeedHigh, 4},
        {Kind::SdV2Uhs,
         "CMD0 CMD1 CMD0 CMD8 CMD55 ACMD55 ACMD41 CMD2 CMD3 CMD9 CMD7 CMD16 CMD55 ACMD13 CMD16 CMD13 CMD16 CMD55 ACMD51 "
         "CMD55 ACMD6 CMD16 CMD13",
         MivoHalSdTypeHCXC, MivoHalSdSpeedUltraHigh, 4},
        {Kind::SdV1,
         "CMD0 CMD1 CMD0 CMD8 CMD0 CMD55 ACMD41 CMD2 CMD3 CMD9 CMD7 CMD16 CMD55 ACMD13 CMD16 CMD13 CMD16 CMD55 "
         "ACMD51 CMD55 ACMD6 CMD16 CMD13",
         MivoHalSdTypeSC, MivoHalSdSpeedNormal, 4},
        {Kind::SdV1Full,
         "CMD0 CMD1 CMD0 CMD8 CMD0 CMD55 ACMD41 CMD2 CMD3 CMD9 CMD7 CMD16 CMD55 ACMD13 CMD16 CMD13 CMD16 CMD55 "
         "ACMD51 CMD55 ACMD6 CMD16 CMD13",
         MivoHalSdTypeSC, MivoHalSdSpeedNormal, 4},
        {Kind::Emmc, "CMD0 CMD1 CMD2 CMD3 CMD9 CMD7 CMD13 CMD8 CMD13 CMD16 CMD6 CMD13 CMD6 CMD13",
         MivoHalSdTypeMMCLowCapacity, MivoHalSdSpeedHigh, 2},
    };
    // Each row inserts a new card, which replaces the previous one, and detaches it at the end of
    // the row.
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        insert(make_card(row.kind));
        bool ok = false, alive = false;
        MivoHalSdInfo info{};
        uint32_t clkcr = 0;
        const auto result = run([&] {
            ok = mivo_hal_sdmmc_init_card();
            alive = mivo_hal_sd_alive();
            mivo_hal_sdmmc_get_card_info(&info);
            clkcr = SDMMC1->CLKCR;
        });
        ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(alive);
        // The folded command log must match the row's start-up sequence exactly; polling repeats
        // are ignored.
        EXPECT_EQ(folded(card_->log_names()), row.sequence);
        EXPECT_EQ(info.type, row.type);
        EXPECT_EQ(info.speed, row.speed);
        EXPECT_EQ(info.logical_block_count, card_->capacity_blocks());
        EXPECT_EQ(info.logical_block_size, 512U);
        EXPECT_EQ(card_->state(), vd::CardState::Tran);
        EXPECT_EQ(card_->bus_width(), 4);
        // WIDBUS_0 alone is the host's 4-bit setting, which matches the card's own bus width of 4
        // checked above.
        EXPECT_EQ(clkcr & SDMMC_CLKCR_WIDBUS, SDMMC_CLKCR_WIDBUS_0);
        // SD kinds, including the UHS card, end at divider 4 (20 MHz). eMMC ends at 2 (40 MHz) and
        // is the only kind switched to high speed.
        EXPECT_EQ(clkcr & SDMMC_CLKCR_CLKDIV, row.clkdiv);
        EXPECT_EQ(card_->high_speed(), row.kind == Kind::Emmc);
        EXPECT_EQ(card_->overclock_events(), 0U);
        EXPECT_EQ(card_->width_mismatch_events(), 0U);
        if (row.kind == Kind::SdV1Full) {
            EXPECT_EQ(info.logical_block_count, 8388608U);
        }
        if (row.kind == Kind::SdV2) {
            EXPECT_EQ(info.manufacturer_id, 0x9F);
            EXPECT_STREQ(info.oem_id, "VT");
            EXPECT_STREQ(info.product_name, "VSD01");
            EXPECT_EQ(info.product_revision_major, 1);
            EXPECT_EQ(info.product_revision_minor, 0);
            EXPECT_EQ(info.product_serial_number, 0x1A2B3C4DU);
            EXPECT_EQ(info.manufacturing_month, 11);
            EXPECT_EQ(info.manufacturing_year, 2026);
        }
        // Each SD kind first fails the MMC start-up, which is why each SD sequence opens with CMD0
        // CMD1 before CMD0 CMD8.
        EXPECT_EQ(has(result.log, "MMC init failed, trying SD card"), row.kind != Kind::Emmc);
        vantrel_chip::chip_sdmmc_attach(nullptr);
    }
}

// A card that never answers and an empty slot must fail the same way, with the same three log
// lines.
TEST_F(SdHost, CardThatDoesNotAnswerOrIsMissingFailsStartUp) {
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        if (present) {
            insert(make_card(Kind::SdV2));
            vd::CardFaults faults;
            faults.no_answer = true;
            card_->set_faults(faults);
        } else {
            // Without this, the card from the first pass would still be in the slot.
            vantrel_chip::chip_sdmmc_attach(nullptr);
        }
        bool ok = true, alive = true;
        const auto result = run([&] {
            ok = mivo_hal_sdmmc_init_card();
            alive = mivo_hal_sd_alive();
        });
        ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(alive);
        EXPECT_TRUE(has(result.log, "MMC init failed, trying SD card"));
        EXPECT_TRUE(has(result.log, "sdmmc_power_on failed with error 0x10000000"));
        EXPECT_TRUE(has(result.log, "SD card init failed"));
    }
}

// An aligned buffer reads 8 blocks with one CMD18. A buffer one byte off takes one CMD17 per
// block, and both must give the same data.
TEST_F(SdHost, AlignedReadIsOneMultiBlockCommandUnalignedIsOneCommandPerBlock) {
    insert(make_card(Kind::SdV2));
    std::vector<uint8_t> pattern(8 * 512);
    // Each byte depends on its offset and on its block number. For example, byte 513 is (3591 + 1)
    // mod 256 = 8, so a shifted or swapped block is caught.
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = uint8_t(i * 7 + i / 512);
    ASSERT_TRUE(card_->image().write(100, 8, pattern.data()));
    std::vector<uint8_t> aligned_copy, unaligned_copy;
    size_t multi = 0, single = 0;
    std::vector<uint32_t> single_args;
    with_card([&] {
        // Static and 4 bytes longer, so buffer + 1 still holds 8 blocks. alignas(4) makes buffer
        // aligned and buffer + 1 not.
        alignas(4) static uint8_t buffer[8 * 512 + 4];
        ASSERT_TRUE(mivo_hal_sdmmc_read_blocks(buffer, 100, 8, 1000));
        aligned_copy.assign(buffer, buffer + 8 * 512);
        multi = commands(*card_, 18).size();
        EXPECT_EQ(commands(*card_, 17).size(), 0U);
        card_->clear_log();
        // The SdV2 card is high capacity, so each CMD17 argument is a block number: 100 through
        // 107.
        ASSERT_TRUE(mivo_hal_sdmmc_read_blocks(buffer + 1, 100, 8, 1000));
        unaligned_copy.assign(buffer + 1, buffer + 1 + 8 * 512);
        single = commands(*card_, 17).size();
        for (auto* c : commands(*card_, 17)) single_args.push_back(c->arg);
        EXPECT_EQ(commands(*card_, 18).size(), 0U);
    });
    EXPECT_EQ(multi, 1U);
    EXPECT_EQ(single, 8U);
    EXPECT_EQ(single_args, (std::vector<uint32_t>{100, 101, 102, 103, 104, 105, 106, 107}));
    EXPECT_EQ(aligned_copy, pattern);
    EXPECT_EQ(unaligned_copy, pattern);
}

TEST_F(SdHost, WritesReachTheImageThroughBothPathsAndReturnOnlyOnceProgrammed) {
    insert(make_card(Kind::Emmc));
    // Each write leaves the card programming for 5 ms, so a write that returned early would find
    // it out of Tran.
    card_->timing().program_ns = 5000000;  // 5 ms of programming after each write
    std::vector<uint8_t> pattern(4 * 512 + 1);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = uint8_t(i ^ (i >> 8));
    std::vector<vd::CardState> after;
    with_card([&] {
        alignas(4) static uint8_t buffer[4 * 512 + 4];
        memcpy(buffer, pattern.data(), 4 * 512);
        ASSERT_TRUE(mivo_hal_sdmmc_write_blocks(buffer, 10, 4, 1000));
        // Tran right after return shows the call waited out the programming time.
        after.push_back(card_->state());
        memcpy(buffer + 1, pattern.data(), 4 * 512);
        ASSERT_TRUE(mivo_hal_sdmmc_write_blocks(buffer + 1, 20, 4, 1000));
        after.push_back(card_->state());
    });
    EXPECT_EQ(after, (std::vector<vd::CardState>{vd::CardState::Tran, vd::CardState::Tran}));
    std::vector<uint8_t> back(4 * 512);
    for (uint64_t first : {10u, 20u}) {
        ASSERT_TRUE(card_->image().read(first, 4, back.data()));
        EXPECT_EQ(0, memcmp(back.data(), pattern.data(), back.size())) << first;
    }
    // The aligned write is one CMD25 and the unaligned write is four CMD24, one per block.
    EXPECT_EQ(commands(*card_, 25).size(), 1U);
    EXPECT_EQ(commands(*card_, 24).size(), 4U);
}

TEST_F(SdHost, RangeEdgeIsExactAndARefusedRequestLeavesTheCardAlive) {
    insert(make_card(Kind::SdV2));
    const uint32_t blocks = uint32_t(card_->capacity_blocks());
    const std::string log = with_card([&] {
        alignas(4) static uint8_t buffer[2 * 512];
        // The last two blocks are readable and the last block is writable: block blocks - 1 is the
        // final valid address.
        EXPECT_TRUE(mivo_hal_sdmmc_read_blocks(buffer, blocks - 2, 2, 1000));
        EXPECT_TRUE(mivo_hal_sdmmc_write_blocks(buffer, blocks - 1, 1, 1000));
        // A zero-block request succeeds even at address == capacity, since nothing is transferred.
        EXPECT_TRUE(mivo_hal_sdmmc_read_blocks(buffer, blocks, 0, 1000));  // nothing to do
        const size_t before = card_->log().size();
        // (blocks - 1) + 2 ends one past the card, so this is refused.
        EXPECT_FALSE(mivo_hal_sdmmc_read_blocks(buffer, blocks - 1, 2, 1000));
        // Writing at address blocks is one past the last block.
        EXPECT_FALSE(mivo_hal_sdmmc_write_blocks(buffer, blocks, 1, 1000));
        // address + count wraps to 1 in 32 bits
        EXPECT_FALSE(mivo_hal_sdmmc_read_blocks(buffer, 0xFFFFFFFFU, 2, 1000));
        // Refused requests send no command to the card.
        EXPECT_EQ(card_->log().size(), before);
        EXPECT_TRUE(mivo_hal_sd_alive());
    });
    size_t refused = 0;
    for (size_t at = log.find("Address out of range"); at != std::string::npos;
         at = log.find("Address out of range", at + 1))
        refused++;
    // Each of the three refused requests logs the message once.
    EXPECT_EQ(refused, 3U);
}

// A standard-capacity card takes a byte address, 3 × 512 = 1536, while SdV2 takes the block number
// 3.
TEST_F(SdHost, StandardCapacityCardsAreAddressedInBytes) {
    for (Kind kind : {Kind::SdV1, Kind::SdV2}) {
        SCOPED_TRACE(static_cast<int>(kind));
        insert(make_card(kind));
        std::vector<uint32_t> args;
        with_card([&] {
            alignas(4) static uint8_t buffer[512];
            ASSERT_TRUE(mivo_hal_sdmmc_read_blocks(buffer, 3, 1, 1000));
            for (auto* c : commands(*card_, 17)) args.push_back(c->arg);
        });
        EXPECT_EQ(args, std::vector<uint32_t>{kind == Kind::SdV1 ? 1536U : 3U});
        vantrel_chip::chip_sdmmc_attach(nullptr);
    }
}

// Each fault switch of the card, turned on after a good start-up: the call
// fails with its log line and the card is no longer alive.
TEST_F(SdHost, CardFaultsFailTheTransferAndMarkTheCardDead) {
    // Per row: the fault switches, whether to write or read, the block count at block 64, and the
    // expected log line.
    struct Row {
        const char* name;
        vd::CardFaults faults;
        bool write;
        uint32_t count;
        const char* line;
    } rows[] = {
        {"no answer", {.no_answer = true}, false, 8,
         "SDMMC_CmdReadSingle/MultiBlock failed with error 0x80000000"},
        {"pulled", {.pulled = true}, true, 8, "sdmmc_write_blocks_dma failed with error 0x80000000"},
        {"crc", {.crc_error = true}, false, 1, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x00001000"},
        {"stuck busy", {.stuck_busy = true}, true, 1,
         "sdmmc_wait_for_transfer_state failed after DMA for 1 blocks at 0x00000040"},
        {"bad block", {.fail_write_block = 66}, true, 4, "DMA operation error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        insert(make_card(Kind::SdV2));
        bool ok = true, alive = true;
        const std::string log = with_card([&] {
            alignas(4) static uint8_t buffer[8 * 512];
            // The faults are set after a good start-up, so only the transfer meets them.
            card_->set_faults(row.faults);
            // Block 64 is 0x40, which is why every failure line ends with " blocks at 0x00000040".
            ok = row.write ? mivo_hal_sdmmc_write_blocks(buffer, 64, row.count, 200)
                           : mivo_hal_sdmmc_read_blocks(buffer, 64, row.count, 200);
            alive = mivo_hal_sd_alive();
        });
        EXPECT_FALSE(ok);
        EXPECT_FALSE(alive);
        EXPECT_TRUE(has(log, row.line)) << log;
        EXPECT_TRUE(has(log, " blocks at 0x00000040")) << log;
        vantrel_chip::chip_sdmmc_attach(nullptr);
    }
}

// A transfer that outlives its wait is taken down before the call returns: no
// data lands in the caller's buffer afterwards, and the card is stopped.
TEST_F(SdHost, TimedOutTransferStopsTheDataPathBeforeReturning) {
    insert(make_card(Kind::SdV2));
    // The card waits 50 ms before the first block, while the read below waits only 5 ms.
    card_->timing().read_latency_ns = 50000000;  // 50 ms before the first block
    std::vector<uint8_t> pattern(8 * 512, 0x5A);
    ASSERT_TRUE(card_->image().write(0, 8, pattern.data()));
    bool ok = true, untouched = false;
    uint32_t idma = 1;
    const std::string log = with_card([&] {
        alignas(4) static uint8_t buffer[8 * 512];
        // 0xEE marks bytes no transfer has written.
        memset(buffer, 0xEE, sizeof(buffer));
        ok = mivo_hal_sdmmc_read_blocks(buffer, 0, 8, 5);
        idma = SDMMC1->IDMACTRL;
        // 200 ms is well past the 50 ms latency, so a data path left running would have written
        // into the buffer by now.
        mivo_hal_cortex_delay_us(200000);
        untouched = true;
        for (uint8_t b : buffer) untouched = untouched && b == 0xEE;
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(log, "DMA operation timeout for 8 blocks at 0x00000000")) << log;
    // IDMACTRL of 0 means the host's internal DMA was turned off before the call returned.
    EXPECT_EQ(idma, 0U);
    EXPECT_TRUE(untouched);
    // The card was taken out of the data state, not left mid-transfer.
    EXPECT_NE(card_->state(), vd::CardState::Data);
}

}  // namespace
