// GPDMA1: blocks paced by software, by a peripheral's request line and by
// triggers, linked-list items loaded from memory, flags and interrupts, and
// what a channel does with addresses that lead nowhere.
#include <stdint.h>

#include <vector>

#include "chip_test.h"
#include "dma_request.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {

// A transmit FIFO of four bytes in front of a wire that takes one byte every
// 100 ns; it asks for data (its request line) while it has room.
struct FifoSink : vc::Peripheral {
    // The DMA request line this sink drives through chip_dma_request.
    unsigned line = 0;
    std::vector<uint8_t> fifo, wire;
    std::vector<uint64_t> wire_ns;
    VcpuEventId ev = 0;
    // Any offset reads the FIFO fill level.
    uint32_t read(uint32_t, unsigned) override { return static_cast<uint32_t>(fifo.size()); }
    // Only offset 0 accepts data. The request line drops once four bytes are queued, and a drain
    // is scheduled unless one is already pending.
    void write(uint32_t offset, unsigned, uint32_t value) override {
        if (offset != 0) return;
        fifo.push_back(static_cast<uint8_t>(value));
        if (fifo.size() >= 4) vc::chip_dma_request(line, false);
        if (!ev) ev = vcpu_event_schedule(vcpu_time_ns() + 100, drain, this);
    }
    // Moves one byte to the wire every 100 ns, rescheduling while bytes remain, and raises the
    // request again because a slot is now free. ev is cleared first so the next write can schedule
    // a drain.
    static void drain(void* self) {
        auto* s = static_cast<FifoSink*>(self);
        s->ev = 0;
        s->wire.push_back(s->fifo.front());
        s->wire_ns.push_back(vcpu_time_ns());
        s->fifo.erase(s->fifo.begin());
        if (!s->fifo.empty()) s->ev = vcpu_event_schedule(vcpu_time_ns() + 100, drain, s);
        vc::chip_dma_request(s->line, true);
    }
};

// Counts deliveries per channel. The handlers clear the flags that raised them, so each completion
// is counted once.
int g_irqs[16];
extern "C" void GPDMA1_Channel0_IRQHandler(void) {
    g_irqs[0]++;
    GPDMA1_Channel(0)->CFCR = DMA_CFCR_TCF | DMA_CFCR_HTF;
}
extern "C" void GPDMA1_Channel9_IRQHandler(void) {
    g_irqs[9]++;
    GPDMA1_Channel(9)->CFCR = DMA_CFCR_TCF;
}

// Turns on the GPDMA1 bus clock and zeroes the counters for the new run.
void dma_on() {
    RCC->AHB1ENR = RCC->AHB1ENR | RCC_AHB1ENR_GPDMA1EN;
    for (int& n : g_irqs) n = 0;
}

class GpdmaTest : public ChipTest {
protected:
    // The line is set before attaching, so the first drain already raises the right request.
    void attach_sink(unsigned line) {
        sink_.line = line;
        block_ = vc::chip_block_attach(&sink_);
        ASSERT_NE(block_, 0U);
    }
    // Detaches the sink before the chip closes, so the chip is never left pointing at the
    // fixture's member.
    void TearDown() override {
        if (block_) vc::chip_block_detach(block_);
        ChipTest::TearDown();
    }
    FifoSink sink_;
    uintptr_t block_ = 0;
};

TEST_F(GpdmaTest, MemoryToMemoryBlockEndsWithTcfAndTheChannelInterrupt) {
    uint8_t src[64], dst[64] = {};
    for (int i = 0; i < 64; i++) src[i] = static_cast<uint8_t>(i * 7);
    uint32_t csr_running = 0, csr_done = 0, ccr_done = 0;
    uint64_t start = 0, done_ns = 0;
    auto r = run([&] {
        dma_on();
        DMA_Channel_TypeDef* ch = GPDMA1_Channel(0);
        NVIC_EnableIRQ(GPDMA1_Channel0_IRQn);
        // Width fields of 2 give 4-byte beats, so 64 bytes are 16 beats, copied memory to memory
        // under software request.
        ch->CTR1 = DMA_CTR1_SINC | DMA_CTR1_DINC | (2U << DMA_CTR1_SDW_LOG2_Pos) | (2U << DMA_CTR1_DDW_LOG2_Pos);
        ch->CTR2 = DMA_CTR2_SWREQ;
        ch->CBR1 = 64;
        ch->CSAR = reinterpret_cast<uintptr_t>(src);
        ch->CDAR = reinterpret_cast<uintptr_t>(dst);
        // EN is written last, after the rest of the channel is set up.
        ch->CCR = DMA_CCR_TCIE | DMA_CCR_EN;
        start = vcpu_time_ns();
        // Read straight after enabling: IDLEF is still clear while the block runs.
        csr_running = ch->CSR;
        while (!(ch->CSR & DMA_CSR_IDLEF)) {
        }
        done_ns = vcpu_time_ns();
        csr_done = ch->CSR;
        ccr_done = ch->CCR;
    });
    ASSERT_EQ(static_cast<VcpuStopReason>(r), VcpuStopCondition);
    EXPECT_EQ(memcmp(src, dst, 64), 0);
    EXPECT_EQ(csr_running & DMA_CSR_IDLEF, 0U);
    EXPECT_EQ(ccr_done & DMA_CCR_EN, 0U);
    EXPECT_EQ(g_irqs[0], 1);
    EXPECT_EQ(csr_done & DMA_CSR_TCF, 0U) << "the handler cleared it";
    // The block cannot finish faster than 64 bytes at the model's per-byte memory cost.
    EXPECT_GE(done_ns - start, 64 * vc::kGpdmaMemoryNsPerByte);
}

TEST_F(GpdmaTest, RequestLinePacesABlockIntoAPeripheral) {
    attach_sink(vc::kGpdmaReqOctospi1);
    uint8_t src[40];
    for (int i = 0; i < 40; i++) src[i] = static_cast<uint8_t>(0xA0 + i);
    uint32_t bndt_mid = 0, flags_mid = 0, flags_end = 0;
    auto r = run([&] {
        dma_on();
        DMA_Channel_TypeDef* ch = GPDMA1_Channel(9);
        NVIC_EnableIRQ(GPDMA1_Channel9_IRQn);
        // Width fields of 0 mean bytes, and CDAR stays on the sink's offset-0 data cell.
        ch->CTR1 = DMA_CTR1_SINC;  // bytes, destination fixed
        ch->CTR2 = vc::kGpdmaReqOctospi1 | DMA_CTR2_BREQ;
        ch->CBR1 = 40;
        ch->CSAR = reinterpret_cast<uintptr_t>(src);
        ch->CDAR = block_;
        ch->CCR = DMA_CCR_TCIE | DMA_CCR_EN;
        // The sink raises the line only after a drain, so the first request is raised here. After
        // that the sink paces the transfer.
        vc::chip_dma_request(vc::kGpdmaReqOctospi1, true);  // the FIFO is empty
        // At about 2000 ns around 20 bytes have left the wire and up to four more are queued. That
        // puts BNDT mid-block with the halfway flag (20 of 40) set.
        wait_until(vcpu_time_ns() + 2000);
        bndt_mid = ch->CBR1 & DMA_CBR1_BNDT;
        flags_mid = ch->CSR;
        wait_until(vcpu_time_ns() + 4000);
        flags_end = ch->CSR;
    });
    ASSERT_EQ(static_cast<VcpuStopReason>(r), VcpuStopCondition);
    ASSERT_EQ(sink_.wire.size(), 40U);
    for (int i = 0; i < 40; i++) EXPECT_EQ(sink_.wire[static_cast<size_t>(i)], 0xA0 + i);
    // The wire sets the pace: one byte every 100 ns, the FIFO four ahead.
    EXPECT_EQ(sink_.wire_ns.back() - sink_.wire_ns.front(), 39U * 100U);
    EXPECT_GT(bndt_mid, 0U);
    EXPECT_LT(bndt_mid, 40U);
    EXPECT_TRUE(flags_mid & DMA_CSR_HTF);
    EXPECT_FALSE(flags_mid & DMA_CSR_IDLEF);
    EXPECT_TRUE(flags_end & DMA_CSR_IDLEF);
    EXPECT_EQ(g_irqs[9], 1);
}

// The scan's arrangement: one item linked to itself, one byte per trigger,
// TCF at the end of every pass, the channel running for ever.
TEST_F(GpdmaTest, SelfLinkedItemMovesOneBytePerTriggerForEver) {
    attach_sink(vc::kGpdmaReqSpi2Tx);
    // Static, so the addresses stay valid and, for node, keep their 32-byte alignment whenever the
    // channel reads them.
    static uint8_t table[4] = {0x11, 0x22, 0x33, 0x44};
    alignas(32) static uint32_t node[8];
    uint32_t tcf_after_3 = 0, tcf_after_4 = 0, tof = 0, idle = 1;
    auto r = run([&] {
        dma_on();
        DMA_Channel_TypeDef* ch = GPDMA1_Channel(5);
        const uint32_t ctr1 = DMA_CTR1_SINC;
        const uint32_t ctr2 = vc::kGpdmaReqSpi2Tx | (3U << DMA_CTR2_TRIGM_Pos) |
                              (vc::kGpdmaTrigTim5Trgo << DMA_CTR2_TRIGSEL_Pos) | (1U << DMA_CTR2_TRIGPOL_Pos) |
                              (2U << DMA_CTR2_TCEM_Pos);
        // The update flags name CTR1, CTR2, CBR1, CSAR, CDAR and CLLR, in the order of node[0..5].
        // The item's low 16 bits go in CLLR, and CLBAR supplies the high 16 bits.
        const uint32_t link = DMA_CLLR_UT1 | DMA_CLLR_UT2 | DMA_CLLR_UB1 | DMA_CLLR_USA | DMA_CLLR_UDA |
                              DMA_CLLR_ULL | (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node)) & 0xFFFCU);
        node[0] = ctr1;
        node[1] = ctr2;
        node[2] = 4;
        node[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
        node[4] = static_cast<uint32_t>(block_);
        // The item links to itself, so every pass reloads the same four bytes.
        node[5] = link;
        ch->CLBAR = reinterpret_cast<uintptr_t>(node) & ~uintptr_t{0xFFFF};
        // BNDT of 0 makes the channel load its first item from CLLR as soon as it is enabled.
        ch->CBR1 = 0;
        ch->CLLR = link;
        ch->CCR = DMA_CCR_EN;
        vc::chip_dma_request(vc::kGpdmaReqSpi2Tx, true);
        // Ten triggers move ten bytes: two full passes of the table, then 0x11 and 0x22. TCF is
        // still clear after three bytes and set once the fourth completes a pass.
        for (int i = 0; i < 10; i++) {
            vc::chip_dma_trigger(vc::kGpdmaTrigTim5Trgo);
            wait_until(vcpu_time_ns() + 1000);
            if (i == 2) tcf_after_3 = ch->CSR & DMA_CSR_TCF;
            if (i == 3) tcf_after_4 = ch->CSR & DMA_CSR_TCF;
        }
        // Two triggers while the peripheral has no room: the second overruns.
        vc::chip_dma_request(vc::kGpdmaReqSpi2Tx, false);
        vc::chip_dma_trigger(vc::kGpdmaTrigTim5Trgo);
        vc::chip_dma_trigger(vc::kGpdmaTrigTim5Trgo);
        tof = ch->CSR & DMA_CSR_TOF;
        idle = ch->CSR & DMA_CSR_IDLEF;
    });
    ASSERT_EQ(static_cast<VcpuStopReason>(r), VcpuStopCondition);
    const std::vector<uint8_t> expect = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0x11, 0x22};
    EXPECT_EQ(sink_.wire, expect);
    EXPECT_EQ(tcf_after_3, 0U);
    EXPECT_NE(tcf_after_4, 0U);
    EXPECT_NE(tof, 0U);
    EXPECT_EQ(idle, 0U) << "a ring never ends";
}

// Addresses that lead nowhere end the channel with an error flag instead of
// touching memory the firmware does not own.
TEST_F(GpdmaTest, AddressesThatLeadNowhereEndTheChannelWithAnError) {
    static uint8_t buf[16];
    struct Case {
        const char* name;
        uint64_t src, dst;
        bool via_item_in_registers;
        uint32_t flag;
    };
    // If the pointer fits in 32 bits, the cut equals buf, so 8 is used instead to keep the source
    // away from buf.
    const uint64_t cut = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf));  // a pointer cut to 32 bits
    // The last block slot, where nothing is attached.
    const uint64_t empty_slot = VANTREL_BLOCK_ADDR(VANTREL_BLOCK_COUNT - 1);        // no model behind it
    const Case cases[] = {
        {"source cut to 32 bits", cut == reinterpret_cast<uintptr_t>(buf) ? 8 : cut, reinterpret_cast<uintptr_t>(buf), false, DMA_CSR_DTEF},
        {"destination register without a model", reinterpret_cast<uintptr_t>(buf), empty_slot, false, DMA_CSR_DTEF},
        {"item inside the register space", reinterpret_cast<uintptr_t>(buf), reinterpret_cast<uintptr_t>(buf), true, DMA_CSR_ULEF},
    };
    for (const Case& c : cases) {
        uint32_t csr = 0;
        auto r = run([&] {
            dma_on();
            DMA_Channel_TypeDef* ch = GPDMA1_Channel(2);
            // The chip stays open across cases, so the channel is reset and its flags are cleared
            // before each case starts.
            ch->CCR = DMA_CCR_RESET;
            ch->CFCR = 0x7F00;
            ch->CTR1 = DMA_CTR1_SINC | DMA_CTR1_DINC;
            ch->CTR2 = DMA_CTR2_SWREQ;
            ch->CSAR = c.src;
            ch->CDAR = c.dst;
            if (c.via_item_in_registers) {
                ch->CBR1 = 0;
                // The item address points into the RCC register block, so the item load fails with
                // ULEF instead of reading registers.
                ch->CLBAR = VANTREL_BLOCK_ADDR(VANTREL_BLOCK_RCC) & ~uintptr_t{0xFFFF};
                ch->CLLR = DMA_CLLR_UB1 | (VANTREL_BLOCK_ADDR(VANTREL_BLOCK_RCC) & 0xFFFCU);
            } else {
                ch->CBR1 = 16;
                ch->CLLR = 0;
            }
            ch->CCR = DMA_CCR_EN;
            // After 1 us each case is expected to show its error flag together with IDLEF.
            wait_until(vcpu_time_ns() + 1000);
            csr = ch->CSR;
        });
        ASSERT_EQ(static_cast<VcpuStopReason>(r), VcpuStopCondition) << c.name;
        EXPECT_TRUE(csr & c.flag) << c.name;
        EXPECT_TRUE(csr & DMA_CSR_IDLEF) << c.name;
    }
}

}  // namespace
