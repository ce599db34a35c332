// SDMMC1 and the card models, driven through the registers from the virtual
// CPU: identification of each card kind, block transfers through the internal
// DMA, busy after writes, the fault switches, over-clocking and bus timing.
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "emmc.h"
#include "sd_bus.h"
#include "sd_card.h"
#include "sd_host_driver.h"

using namespace chiptest;
using namespace sdtest;
namespace vd = vantrel_devices;
namespace vc = vantrel_chip;

// The chip's offsets, which the shared layout must keep.
static_assert(offsetof(SDMMC_TypeDef, STA) == 0x34 && offsetof(SDMMC_TypeDef, IDMABASER) == 0x58 &&
              offsetof(SDMMC_TypeDef, FIFO) == 0x80);

namespace {

// The two SD kinds differ only in high_capacity. EmmcSector gets a fixed 3 GiB image, while
// EmmcByte keeps the requested size.
enum class Kind { SdV2, SdV1, EmmcByte, EmmcSector };

// The model owns the card. Exactly one of sd and emmc points into it, and the other stays null.
struct Card {
    std::unique_ptr<vd::CardModel> model;
    vd::SdCard* sd = nullptr;
    vd::Emmc* emmc = nullptr;
};

// A failed open is recorded as a non-fatal test failure, and the card is still returned. The
// default size is 64 MiB.
Card make_card(Kind kind, uint64_t bytes = 64ULL << 20) {
    Card c;
    std::string err;
    if (kind == Kind::SdV2 || kind == Kind::SdV1) {
        auto sd = std::make_unique<vd::SdCard>();
        vd::SdCardConfig cfg;
        cfg.high_capacity = kind == Kind::SdV2;
        EXPECT_TRUE(sd->open_memory(bytes, cfg, &err)) << err;
        c.sd = sd.get();
        c.model = std::move(sd);
    } else {
        // The requested size is replaced by 3 GiB. The identification test expects this card to
        // answer with block addressing, and the byte eMMC, at 64 MiB, without it.
        if (kind == Kind::EmmcSector) bytes = 3ULL << 30;
        auto e = std::make_unique<vd::Emmc>();
        EXPECT_TRUE(e->open_memory(bytes, {}, &err)) << err;
        c.emmc = e.get();
        c.model = std::move(e);
    }
    return c;
}

// Extracts bits hi..lo of a 128-bit register held as four words, with w[0] the most significant,
// as copied from RESP1..RESP4.
uint32_t bits(const uint32_t w[4], unsigned hi, unsigned lo) {
    uint64_t v = 0;
    // b counts down from hi to lo and shifts each bit in, so bit hi ends highest. Bit b sits in
    // word 3 - b / 32, bit b % 32. Example: bits(w, 127, 126) takes bits 31 and 30 of w[0].
    for (unsigned b = hi + 1; b-- > lo;) v = (v << 1) | ((w[3 - b / 32] >> (b % 32)) & 1U);
    return static_cast<uint32_t>(v);
}

// ok is set only at the very end, when the card reports transfer state. The other fields hold
// whatever identification reached before an early return.
struct Init {
    bool ok = false, mmc = false, block_addressing = false;
    uint16_t rca = 0;
    uint64_t blocks = 0;
};

// The firmware's order: MMC first, SD when CMD1 gets no answer. Ends in
// transfer state on a four-bit bus at 20 MHz (40 MHz after a high-speed
// switch where the card has one).
Init init_card(uint32_t kernel_hz) {
    Init r;
    cmd(0, 0, NoResp);
    uint32_t f = 0;
    // Up to 65535 CMD1 tries. The loop ends on any reply other than a plain CMDREND (an SD card
    // leaves CMD1 unanswered) or once bit 31 of the reply is set. Otherwise it keeps polling.
    for (int i = 0; i < 65535; i++) {
        f = cmd(1, 0xC0FF8000U, ShortNoCrc);
        if (f != SDMMC_STA_CMDREND || (resp1() >> 31)) break;
    }
    uint32_t csd[4];
    if (f == SDMMC_STA_CMDREND) {
        r.mmc = true;
        // Needs the top byte to be exactly 0xC0, that is bits 31 and 30 set and 29..24 clear. Any
        // other top byte counts as byte addressing.
        r.block_addressing = (resp1() >> 24) == 0xC0;
        if (cmd(2, 0, Long) != SDMMC_STA_CMDREND) return r;
        // The host assigns RCA 2 itself, whereas the SD branch reads the RCA from the card's
        // reply.
        r.rca = 2;
        if (cmd(3, uint32_t{r.rca} << 16, Short) != SDMMC_STA_CMDREND) return r;
        if (cmd(9, uint32_t{r.rca} << 16, Long) != SDMMC_STA_CMDREND) return r;
        // csd[0] receives RESP1, the word bits() treats as bits 127..96.
        for (int i = 0; i < 4; i++) csd[i] = (&SDMMC1->RESP1)[i];
        if (cmd(7, uint32_t{r.rca} << 16, Short) != SDMMC_STA_CMDREND) return r;
        uint8_t ext[512];
        if (read_register(8, 0, ext, 512) != SDMMC_STA_DATAEND) return r;
        // Sector cards read the count from EXT_CSD bytes 212..215, least significant first. For 3
        // GiB that is 6291456 blocks, 0x00600000, so only ext[214] = 0x60 is non-zero. Byte cards
        // use the CSD formula (field 73..62 + 1) << (field 49..47 + 2 + field 83..80 - 9), counted
        // in 512-byte blocks.
        r.blocks = r.block_addressing ? (uint64_t{ext[212]} | uint64_t{ext[213]} << 8 | uint64_t{ext[214]} << 16 |
                                         uint64_t{ext[215]} << 24)
                                      : uint64_t{bits(csd, 73, 62) + 1U} << (bits(csd, 49, 47) + 2 + bits(csd, 83, 80) - 9);
        cmd(16, 512, Short);
        cmd(6, 0x03B70100U, Short);
        // If bit 7 of the status polled after this switch is set, identification ends with ok
        // false. The poll is bounded at 100 ms of virtual time.
        if (((wait_transfer_state(r.rca, vcpu_time_ns() + 100000000) >> 7) & 1U) != 0) return r;
        // The divider is kernel_hz / 40 MHz, so 80 MHz gives 2. It is changed only after the card
        // has finished the switch above.
        set_clock(kernel_hz / 40000000U, 4);  // 20 MHz legacy timing
        // Bit 1 of EXT_CSD byte 196 decides whether the high-speed switch and the halved divider
        // follow. Without it, the card stays at the divider just set.
        if (ext[196] & 2U) {
            cmd(6, 0x03B90100U, Short);
            wait_transfer_state(r.rca, vcpu_time_ns() + 100000000);
            set_clock(kernel_hz / 80000000U, 4);  // 40 MHz in high speed
        }
    } else {
        // Back to idle before CMD8, which gives the CMD0 CMD1 CMD0 CMD8 start recorded for both SD
        // kinds.
        cmd(0, 0, NoResp);
        bool v2 = cmd(8, 0x1AA, Short) == SDMMC_STA_CMDREND;
        // An answering card must echo 0x1AA in the low 12 bits of its reply. Any other echo ends
        // identification with ok false.
        if (v2 && (resp1() & 0xFFFU) != 0x1AA) return r;
        // A card that left CMD8 unanswered gets one more CMD0. This is the extra CMD0 in the SdV1
        // sequence.
        if (!v2) cmd(0, 0, NoResp);
        // Each ACMD41 needs an answered CMD55 first, and a failed CMD55 aborts. The loop stops
        // once bit 31 of the ACMD41 reply is set; ACMD41's own status flag is not checked.
        for (int i = 0; i < 65535; i++) {
            if (cmd(55, 0, Short) != SDMMC_STA_CMDREND) return r;
            cmd(41, 0xC1100000U, ShortNoCrc);
            if (resp1() >> 31) break;
        }
        // Bit 30 of the last ACMD41 reply. The identification test expects it set for SdV2 and
        // clear for SdV1.
        r.block_addressing = (resp1() >> 30) & 1U;
        if (cmd(2, 0, Long) != SDMMC_STA_CMDREND) return r;
        if (cmd(3, 0, Short) != SDMMC_STA_CMDREND) return r;
        // The card chooses its own RCA and returns it in the upper 16 bits of the CMD3 reply.
        r.rca = static_cast<uint16_t>(resp1() >> 16);
        if (cmd(9, uint32_t{r.rca} << 16, Long) != SDMMC_STA_CMDREND) return r;
        for (int i = 0; i < 4; i++) csd[i] = (&SDMMC1->RESP1)[i];
        // A value of 1 in field 127..126 selects the layout where capacity is (field 69..48 + 1) *
        // 1024 blocks. The default 64 MiB card has 131072 blocks, so the field holds 127.
        // Otherwise the byte-MMC formula applies.
        r.blocks = bits(csd, 127, 126) == 1
                       ? (uint64_t{bits(csd, 69, 48)} + 1) * 1024
                       : uint64_t{bits(csd, 73, 62) + 1U} << (bits(csd, 49, 47) + 2 + bits(csd, 83, 80) - 9);
        if (cmd(7, uint32_t{r.rca} << 16, Short) != SDMMC_STA_CMDREND) return r;
        cmd(16, 512, Short);
        uint8_t scr[8];
        // ACMD51 is read through read_register's application-command path. If bit 2 of byte 1 is
        // clear, the card stays on one line and ok stays false.
        if (read_register(51, 0, scr, 8, true, r.rca) != SDMMC_STA_DATAEND || !(scr[1] & 4U)) return r;
        cmd(55, uint32_t{r.rca} << 16, Short);
        // Argument 2 switches the card's bus. The host's clock and width are changed only after
        // the card has accepted it.
        if (cmd(6, 2, Short) != SDMMC_STA_CMDREND) return r;
        set_clock(kernel_hz / 40000000U, 4);
        uint8_t status[64];
        // ACMD13 is read on the new bus. The top two bits of byte 0 must read 2, or identification
        // stops.
        if (read_register(13, 0, status, 64, true, r.rca) != SDMMC_STA_DATAEND || (status[0] >> 6) != 2) return r;
        if (v2) {
            uint8_t sw[64];
            // Only cards that answered CMD8 try the high-speed CMD6. The low nibble of reply byte
            // 16 must be 1 before the 40 MHz divider is set, which is why only the SdV2 sequence
            // has a CMD6.
            if (read_register(6, 0x80FFFFF1U, sw, 64) != SDMMC_STA_DATAEND || (sw[16] & 15U) != 1) return r;
            set_clock(kernel_hz / 80000000U, 4);
        }
    }
    // Both branches end here. ok requires the state field, bits 12..9 of the card status, to read
    // 4, which the identification test checks as CardState::Tran.
    uint32_t st = wait_transfer_state(r.rca, vcpu_time_ns() + 100000000);
    r.ok = ((st >> 9) & 15U) == 4;
    return r;
}

// Consecutive repeats (polling loops, the CMD55 + ACMD41 loop) shown once.
std::vector<std::string> compact(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        out.push_back(n);
        size_t k = out.size();
        // A name equal to the previous one is dropped at once, so CMD13 CMD13 CMD13 leaves one
        // CMD13.
        if (k >= 2 && out[k - 1] == out[k - 2]) out.pop_back();
        k = out.size();
        // When the last four read X ACMD41 X ACMD41, the second pair is removed. So CMD55 ACMD41
        // CMD55 ACMD41 becomes CMD55 ACMD41, while CMD55 ACMD51 CMD55 ACMD6 stays as it is.
        if (k >= 4 && out[k - 1] == "ACMD41" && out[k - 1] == out[k - 3] && out[k - 2] == out[k - 4]) out.resize(k - 2);
    }
    return out;
}

// Splits on single spaces. Two spaces in a row yield an empty string between them, and a trailing
// space adds nothing.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find(' ', p);
        if (e == std::string::npos) e = s.size();
        v.push_back(s.substr(p, e - p));
        p = e + 1;
    }
    return v;
}

// Byte-addressed cards get block * 512, cut to 32 bits: block 100 becomes 51200.
uint32_t address(const Init& in, uint64_t block) {
    return static_cast<uint32_t>(in.block_addressing ? block : block * 512);
}

}  // namespace

class SdHostTest : public ChipTest {
protected:
    // Detaches the model while the chip is still open, before the base class tears the chip down.
    void TearDown() override {
        if (vc::chip_is_open()) vc::chip_sdmmc_attach(nullptr);
        ChipTest::TearDown();
    }
    // The chip receives only a raw pointer to the model. The Card keeps ownership.
    void attach(Card& c) {
        card_ = &c;
        vc::chip_sdmmc_attach(c.model.get());
    }
    Card* card_ = nullptr;
};

TEST_F(SdHostTest, EachKindIdentifiesAndReportsItsSize) {
    struct Row {
        Kind kind;
        const char* sequence;
        bool block_addressing;
    } rows[] = {
        {Kind::SdV2,
         "CMD0 CMD1 CMD0 CMD8 CMD55 ACMD41 CMD2 CMD3 CMD9 CMD7 CMD16 CMD55 ACMD51 CMD55 ACMD6 CMD55 ACMD13 CMD6 CMD13",
         true},
        {Kind::SdV1,
         "CMD0 CMD1 CMD0 CMD8 CMD0 CMD55 ACMD41 CMD2 CMD3 CMD9 CMD7 CMD16 CMD55 ACMD51 CMD55 ACMD6 CMD55 ACMD13 CMD13",
         false},
        {Kind::EmmcByte, "CMD0 CMD1 CMD2 CMD3 CMD9 CMD7 CMD8 CMD16 CMD6 CMD13 CMD6 CMD13", false},
        {Kind::EmmcSector, "CMD0 CMD1 CMD2 CMD3 CMD9 CMD7 CMD8 CMD16 CMD6 CMD13 CMD6 CMD13", true},
    };
    // Each row gets a fresh card and ends with a power-on reset, so the next row starts from a
    // reset chip.
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        Card c = make_card(row.kind);
        attach(c);
        Init in;
        run([&] {
            host_on();
            in = init_card(80000000);
        });
        EXPECT_TRUE(in.ok);
        EXPECT_EQ(in.block_addressing, row.block_addressing);
        // The size derived from the CSD or EXT_CSD must match both the model's capacity and its
        // image.
        EXPECT_EQ(in.blocks, c.model->capacity_blocks());
        EXPECT_EQ(in.blocks, c.model->image().blocks());
        // The card's own command log, with polling and ACMD41 repeats compacted, must equal the
        // row's sequence word for word.
        EXPECT_EQ(compact(c.model->log_names()), split(row.sequence));
        EXPECT_EQ(c.model->state(), vd::CardState::Tran);
        EXPECT_EQ(c.model->bus_width(), 4);
        EXPECT_EQ(c.model->overclock_events(), 0U);
        EXPECT_EQ(c.model->width_mismatch_events(), 0U);
        vc::chip_reset(vc::ResetKind::PowerOn);
    }
}

TEST_F(SdHostTest, BlocksGoThroughTheDmaAndWritesLeaveTheCardBusy) {
    for (Kind kind : {Kind::SdV2, Kind::SdV1, Kind::EmmcSector}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Card c = make_card(kind);
        attach(c);
        std::vector<uint8_t> out(8 * 512), back(8 * 512, 0), one(512, 0);
        // Byte i is i * 7 + 3 truncated to eight bits, so the data differs from the zero-filled
        // read buffers.
        for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7 + 3);
        uint32_t w8 = 0, w1 = 0, r8 = 0, r1 = 0, past_end = 0, past_end_status = 0, after_write = 0;
        uint64_t busy_ns = 0;
        bool irq_before = true, irq_after = false;
        run([&] {
            host_on();
            Init in = init_card(80000000);
            ASSERT_TRUE(in.ok);
            w8 = transfer(true, address(in, 100), out.data(), 8);
            // A CMD13 right after the eight-block write sees the card still programming. If the
            // CMD13 fails, after_write stays 0.
            after_write = (cmd(13, uint32_t{in.rca} << 16, Short) == SDMMC_STA_CMDREND) ? resp1() : 0;
            uint64_t t0 = vcpu_time_ns();
            // Measures how long the card stays busy after the write, in virtual nanoseconds,
            // bounded at 100 ms.
            wait_transfer_state(in.rca, t0 + 100000000);
            busy_ns = vcpu_time_ns() - t0;
            w1 = transfer(true, address(in, 7), out.data() + 512, 1);
            wait_transfer_state(in.rca, vcpu_time_ns() + 100000000);
            // MASK is still 0 here, so nothing may be pending. Enabling only the data-end
            // interrupt for the next read must leave SDMMC1_IRQn pending.
            irq_before = vc::chip_irq_pending(SDMMC1_IRQn);
            SDMMC1->MASK = SDMMC_MASK_DATAENDIE;
            r8 = transfer(false, address(in, 100), back.data(), 8);
            irq_after = vc::chip_irq_pending(SDMMC1_IRQn);
            SDMMC1->MASK = 0;
            // Block 7 must read back the second 512 bytes of out, written there by w1.
            r1 = transfer(false, address(in, 7), one.data(), 1);
            // in.blocks is one past the last block.
            past_end = transfer(false, address(in, in.blocks), one.data() + 0, 1);
            past_end_status = resp1();
        });
        EXPECT_EQ(w8, SDMMC_STA_DATAEND);
        EXPECT_EQ(w1, SDMMC_STA_DATAEND);
        EXPECT_EQ(r8, SDMMC_STA_DATAEND);
        EXPECT_EQ(r1, SDMMC_STA_DATAEND);
        EXPECT_EQ(back, out);
        EXPECT_TRUE(std::equal(one.begin(), one.end(), out.begin() + 512));
        // Programming after the stop: CMD13 reads state 7 without READY_FOR_DATA.
        EXPECT_EQ((after_write >> 9) & 15U, 7U);
        EXPECT_EQ(after_write & (1U << 8), 0U);
        // The measured busy time may fall short of the model's program_ns by at most 5 us.
        EXPECT_GE(busy_ns, c.model->timing().program_ns - 5000);
        EXPECT_FALSE(irq_before);
        EXPECT_TRUE(irq_after);
        // A start past the end: OUT_OF_RANGE in the response, no data.
        EXPECT_EQ(past_end, SDMMC_STA_DTIMEOUT);
        EXPECT_NE(past_end_status & (1U << 31), 0U);
        // Reads the model's image directly: blocks 100..107 must hold what was written.
        std::vector<uint8_t> img(8 * 512);
        ASSERT_TRUE(c.model->image().read(100, 8, img.data()));
        EXPECT_EQ(img, out);
        vc::chip_reset(vc::ResetKind::PowerOn);
    }
}

// Each row arms one fault on a freshly identified SdV2 card. It then moves four blocks at block
// 100 and sends a CMD13.
TEST_F(SdHostTest, FaultSwitches) {
    struct Row {
        const char* name;
        void (*arm)(vd::CardFaults&);
        bool failing_block, stuck;
        bool write;
        uint32_t expect;          // flag that ends the transfer
        uint32_t expect_cmd13;    // flag that ends a CMD13 afterwards
        bool image_changed;       // block 100 of the image afterwards
    } rows[] = {
        {"no answer", [](vd::CardFaults& f) { f.no_answer = true; }, false, false, false, SDMMC_STA_CTIMEOUT, SDMMC_STA_CTIMEOUT,
         false},
        {"crc error", [](vd::CardFaults& f) { f.crc_error = true; }, false, false, false, SDMMC_STA_CCRCFAIL, SDMMC_STA_CCRCFAIL,
         false},
        {"pulled", [](vd::CardFaults& f) { f.pulled = true; }, false, false, true, SDMMC_STA_CTIMEOUT, SDMMC_STA_CTIMEOUT, false},
        {"failing block", [](vd::CardFaults& f) { f.fail_write_block = 101; }, true, false, true, SDMMC_STA_DCRCFAIL,
         SDMMC_STA_CMDREND, true},
        {"stuck busy", [](vd::CardFaults& f) { f.stuck_busy = true; }, false, true, true, SDMMC_STA_DATAEND, SDMMC_STA_CMDREND,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Card c = make_card(Kind::SdV2);
        attach(c);
        std::vector<uint8_t> out(4 * 512, 0x5A);
        uint32_t got = 0, got13 = 0, status = 0, status_later = 0;
        run([&] {
            host_on();
            Init in = init_card(80000000);
            ASSERT_TRUE(in.ok);
            vd::CardFaults f;
            // Faults are set only after init_card, so identification always runs without them.
            row.arm(f);
            c.model->set_faults(f);
            // The address is passed unscaled. The SdV2 card is block addressed, so these are
            // blocks 100..103.
            got = transfer(row.write, 100, out.data(), 4);
            got13 = cmd(13, uint32_t{in.rca} << 16, Short);
            status = resp1();
            // Two virtual seconds later, a second CMD13 shows whether the busy has ended.
            // status_later stays 0 if that CMD13 fails.
            wait_until(vcpu_time_ns() + 2000000000ULL);  // two seconds later
            if (cmd(13, uint32_t{in.rca} << 16, Short) == SDMMC_STA_CMDREND) status_later = resp1();
        });
        EXPECT_EQ(got, row.expect);
        EXPECT_EQ(got13, row.expect_cmd13);
        uint8_t blk[512];
        ASSERT_TRUE(c.model->image().read(100, 1, blk));
        // 0x5A in block 100 means the write reached the image. That holds for stuck busy and for
        // the failing-block row, whose failing block 101 comes after 100.
        EXPECT_EQ(blk[0] == 0x5A, row.image_changed);
        if (row.failing_block) {
            ASSERT_TRUE(c.model->image().read(101, 1, blk));
            EXPECT_EQ(blk[0], 0);  // the failing block kept its old content
            EXPECT_NE(status & (1U << 19), 0U) << "ERROR reported after the failed write";
        }
        if (row.stuck) {
            EXPECT_EQ((status_later >> 9) & 15U, 7U) << "still programming";
            EXPECT_EQ(status_later & (1U << 8), 0U);
        }
        vc::chip_reset(vc::ResetKind::PowerOn);
    }
}

// The buffer lies above 4 GiB, so the 32-bit IDMABASER can hold only the low half of its address.
// The DMA must end the transfer with IDMATE.
TEST_F(SdHostTest, DmaToAnAddressCutTo32BitsIsATransferError) {
    Card c = make_card(Kind::SdV2);
    attach(c);
    std::vector<uint8_t> buf(512);
    ASSERT_GT(reinterpret_cast<uintptr_t>(buf.data()), 0xFFFFFFFFULL) << "host buffers sit above 4 GiB here";
    uint32_t got = 0;
    run([&] {
        host_on();
        Init in = init_card(80000000);
        ASSERT_TRUE(in.ok);
        // Clears the status flags, then sets the data timeout and a 512-byte length. Block size
        // field 9 means 2^9 bytes; DTDIR gives card-to-host. The DMA is then set up, and CMD17
        // with CMDTRANS reads block 0.
        SDMMC1->ICR = 0x1FE00FFFU;
        SDMMC1->DTIMER = 5000000U;
        SDMMC1->DLEN = 512;
        SDMMC1->DCTRL = SDMMC_DCTRL_DTDIR | (9U << SDMMC_DCTRL_DBLOCKSIZE_Pos);
        SDMMC1->IDMABASER = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf.data()));
        SDMMC1->IDMACTRL = SDMMC_IDMA_IDMAEN;
        cmd(17, 0, Short, SDMMC_CMD_CMDTRANS);
        // Spins until any kDataDone bit appears and keeps only those bits, so the check sees which
        // flag ended the transfer.
        while (!((got = SDMMC1->STA) & kDataDone)) {
        }
        got &= kDataDone;
    });
    EXPECT_EQ(got, SDMMC_STA_IDMATE);
}

// Memory the process holds but may not use the DMA's way (reserved without
// access, as the address sanitizer's shadow gap is; read-only for data coming
// in): the transfer ends with IDMATE, the card keeps its data and the page is
// untouched, instead of the simulator faulting.
TEST_F(SdHostTest, DmaToMemoryWithoutAccessIsATransferError) {
    struct Row {
        const char* name;
        bool write;  // host to card
        int prot;
    } rows[] = {
        {"read into a page without access", false, PROT_NONE},
        {"read into a read-only page", false, PROT_READ},
        {"write from a page without access", true, PROT_NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Card c = make_card(Kind::SdV2);
        attach(c);
        // The page is filled with 0x5A while still writable, and only then given the row's
        // protection.
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        std::memset(page, 0x5A, 4096);
        ASSERT_EQ(::mprotect(page, 4096, row.prot), 0);
        std::vector<uint8_t> block(512, 0xC3), back(512, 0);
        uint32_t got = 0, reread = 0;
        run([&] {
            host_on();
            Init in = init_card(80000000);
            ASSERT_TRUE(in.ok);
            // Block 9 first receives 0xC3 bytes, so the reread can show the failed transfer left
            // the card's data alone.
            ASSERT_EQ(transfer(true, 9, block.data(), 1), SDMMC_STA_DATAEND);
            wait_transfer_state(in.rca, vcpu_time_ns() + 100000000);
            // The transfer under test uses the protected page itself as the DMA buffer.
            got = transfer(row.write, 9, page, 1);
            wait_transfer_state(in.rca, vcpu_time_ns() + 100000000);
            reread = transfer(false, 9, back.data(), 1);
        });
        EXPECT_EQ(got, SDMMC_STA_IDMATE);
        EXPECT_EQ(reread, SDMMC_STA_DATAEND);
        EXPECT_EQ(back, block);
        // For the read into a read-only page, the first and last byte of the 512-byte span must
        // still be 0x5A.
        if (row.prot == PROT_READ) {
            EXPECT_EQ(static_cast<const uint8_t*>(page)[0], 0x5A);
            EXPECT_EQ(static_cast<const uint8_t*>(page)[511], 0x5A);
        }
        ::munmap(page, 4096);
        vc::chip_reset(vc::ResetKind::PowerOn);
    }
}

// SdV2 and EmmcSector can run at divider 1 (40 MHz) only after their high-speed switch. SdV1 at
// divider 2 (20 MHz) stays within its default mode.
TEST_F(SdHostTest, ClockAboveTheCardsModeGarblesEverything) {
    // Kernel clock 80 MHz: divider 1 = 40 MHz, 2 = 20 MHz.
    struct Row {
        Kind kind;
        bool switch_speed;  // run the high-speed switch first
        uint32_t div;
        bool ok;
    } rows[] = {
        {Kind::SdV2, false, 1, false}, {Kind::SdV2, true, 1, true},  {Kind::SdV1, false, 2, true},
        {Kind::EmmcSector, false, 1, false}, {Kind::EmmcSector, true, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.kind) << " div " << row.div);
        Card c = make_card(row.kind);
        attach(c);
        uint32_t got13 = 0, got_read = 0;
        std::vector<uint8_t> buf(512);
        run([&] {
            host_on();
            Init in = init_card(80000000);
            ASSERT_TRUE(in.ok);
            // init_card has already switched capable cards to high speed. Rows without
            // switch_speed first drop to 20 MHz and undo that switch.
            if (!row.switch_speed) {
                // Back to default speed / legacy timing, at a clock both allow.
                set_clock(2, 4);
                if (in.mmc) {
                    // The same EXT_CSD switch init_card used, with 00 in place of 01 as the value
                    // byte.
                    cmd(6, 0x03B90000U, Short);
                    wait_transfer_state(in.rca, vcpu_time_ns() + 100000000);
                } else {
                    uint8_t sw[64];
                    // SD: the same CMD6 read init_card used, with function 0 selected. The reply
                    // is not checked, and SdV1 takes this path too.
                    read_register(6, 0x80FFFFF0U, sw, 64);
                }
            }
            // If the row's divider is too fast for the card's mode, both the CMD13 and the read's
            // command end in CCRCFAIL.
            set_clock(row.div, 4);
            got13 = cmd(13, uint32_t{in.rca} << 16, Short);
            got_read = transfer(false, 0, buf.data(), 1);
        });
        EXPECT_EQ(got13, row.ok ? SDMMC_STA_CMDREND : SDMMC_STA_CCRCFAIL);
        EXPECT_EQ(got_read, row.ok ? SDMMC_STA_DATAEND : SDMMC_STA_CCRCFAIL);
        // The model must count an overclock event exactly when the row expects failure.
        EXPECT_EQ(c.model->overclock_events() > 0, !row.ok);
        vc::chip_reset(vc::ResetKind::PowerOn);
    }
}

TEST_F(SdHostTest, BlockTimeFollowsClockAndWidth) {
    // PLL1 P = 50 MHz; divider 1 gives the card 25 MHz on four lines: a block
    // is 1024 data clocks plus CRC (16) and start and end bits, 41.68 us.
    Card c = make_card(Kind::SdV1);
    attach(c);
    uint64_t one = 0, many = 0;
    std::vector<uint8_t> buf(65 * 512);
    vc::SdBusSettings bus{};
    run([&] {
        // Starts HSE and then PLL1, waiting for each ready bit before going on.
        SET_BIT(RCC->CR, RCC_CR_HSEON);
        while (!(RCC->CR & RCC_CR_HSERDY)) {
        }
        RCC->PLL1CFGR = (3U << RCC_PLL1CFGR_PLL1SRC_Pos) | (3U << RCC_PLL1CFGR_PLL1RGE_Pos) | RCC_PLL1CFGR_PLL1PEN;
        RCC->PLL1DIVR = (24U << RCC_PLL1DIVR_PLL1N_Pos) | (7U << RCC_PLL1DIVR_PLL1P_Pos) | (3U << RCC_PLL1DIVR_PLL1R_Pos);
        SET_BIT(RCC->CR, RCC_CR_PLL1ON);
        while (!(RCC->CR & RCC_CR_PLL1RDY)) {
        }
        // Selects the SDMMC kernel clock and enables SDMMC1 by hand instead of using host_on, so
        // that init_card can be told 50 MHz.
        SET_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL);
        SET_BIT(RCC->AHB2ENR1, RCC_AHB2ENR1_SDMMC1EN);
        // Divider 62 gives 50 MHz / 124, about 403 kHz, for identification.
        SDMMC1->CLKCR = 62U | SDMMC_CLKCR_HWFC_EN;
        SDMMC1->POWER = SDMMC_POWER_PWRCTRL;
        Init in = init_card(50000000);
        ASSERT_TRUE(in.ok);
        // Divider 1 gives 25 MHz, which the bus snapshot must report.
        set_clock(1, 4);
        bus = vc::chip_sdmmc_bus();
        uint64_t t = vcpu_time_ns();
        // One block, then 65. The difference cancels the command and latency costs that are
        // charged once per transfer.
        transfer(false, 0, buf.data(), 1);
        one = vcpu_time_ns() - t;
        t = vcpu_time_ns();
        transfer(false, 0, buf.data(), 65);
        many = vcpu_time_ns() - t;
    });
    EXPECT_EQ(bus.clock_hz, 25000000U);
    EXPECT_EQ(bus.width, 4);
    // 64 more blocks cost 64 block times (the command, the card's latency and
    // the extra stop command are charged once each); register accesses add a
    // few hundred nanoseconds.
    double per_block = static_cast<double>(many - one) / 64.0;
    // The stop takes a 48-bit command, 8 clocks and a 48-bit response at 40 ns a clock: 104 * 40 =
    // 4160 ns, or 65 ns per block. A block is 1024 + 16 + 2 = 1042 clocks, 41680 ns.
    double stop_ns = (48 + 8 + 48) * 40.0;
    EXPECT_NEAR(per_block, 41680.0 + stop_ns / 64.0, 40.0);
}
