// The GPDMA1 channel allocator: which channel comes out, in which order, what
// it leaves behind, and the misuse that must stop the system.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_dma.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <stm32u5xx.h>

#include <vector>

#include "hal_machine.h"

namespace {

using hal_test::ChipSession;
using hal_test::crash_report;
using hal_test::run;

// Does nothing; it only makes an interrupt slot count as taken, so a second install on the same
// slot can be caught.
void noop_isr(void*) {}

// Twelve allocations take every channel. A thirteenth must be refused without writing its
// out-parameter, and a freed channel must be the next one handed out.
TEST(GpdmaAllocator, HandsOutElevenDownToZeroThenRefuses) {
    ChipSession session;
    std::vector<uint32_t> got;
    std::vector<int> ids;
    // Starts true, so the EXPECT_FALSE below passes only if the refused allocation really returns
    // false.
    bool thirteenth = true;
    // Sentinel: if the refused allocation wrote through its pointer, this would no longer read 77.
    uint32_t untouched = 77;
    const auto result = run([&] {
        for (int i = 0; i < 12; i++) {
            // 99 is not a channel number, so a success that left ch unwritten breaks the expected
            // order.
            uint32_t ch = 99;
            EXPECT_TRUE(mivo_hal_dma_allocate_gpdma_channel(&ch));
            got.push_back(ch);
            ids.push_back(mivo_hal_dma_get_gpdma_interrupt_id(ch));
        }
        thirteenth = mivo_hal_dma_allocate_gpdma_channel(&untouched);
        // A freed channel comes back next, channel 0 like any other.
        mivo_hal_dma_free_gpdma_channel(0);
        uint32_t again = 99;
        EXPECT_TRUE(mivo_hal_dma_allocate_gpdma_channel(&again));
        EXPECT_EQ(again, 0U);
        EXPECT_EQ(mivo_hal_dma_get_gpdma_interrupt_id(again), MivoHalInterruptIdGPDMA1Channel0);
    });
    // VcpuStopCondition is the normal end of a body; a halt or crash stops with another reason,
    // and the log is printed.
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    const std::vector<uint32_t> order = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    EXPECT_EQ(got, order);
    // Channel n maps to interrupt id n + 1 in integer terms; for example, channel 11 gives 12 and
    // channel 0 gives 1.
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], static_cast<int>(got[i]) + 1);
    EXPECT_FALSE(thirteenth);
    EXPECT_EQ(untouched, 77U);
}

// A channel comes out stopped, with its configuration and flags cleared and
// no handler left behind by code that used it without asking.
TEST(GpdmaAllocator, ChannelComesOutCleanWithoutAStaleHandler) {
    ChipSession session;
    // ccr and ctr2 start at 1 and csr at 0, so each expectation below can only pass on a value
    // read from the register.
    uint32_t ch = 99, ccr = 1, ctr2 = 1, csr = 0, csr_before = 0;
    const auto result = run([&] {
        // Leaves a handler on channel 11 before allocating it, as code that used the channel
        // without asking would. The allocator must clear it, or the set_isr after allocation
        // halts.
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdGPDMA1Channel11, noop_isr, nullptr);
        DMA_Channel_TypeDef* regs = GPDMA1_Channel(11);
        static uint8_t a[8], b[8];
        regs->CTR1 = DMA_CTR1_SINC | DMA_CTR1_DINC;
        regs->CTR2 = DMA_CTR2_SWREQ;
        regs->CBR1 = 8;
        regs->CSAR = reinterpret_cast<uintptr_t>(a);
        regs->CDAR = reinterpret_cast<uintptr_t>(b);
        regs->CCR = DMA_CCR_EN;
        // One tick lets the copy finish, so CSR holds the transfer-complete flag checked at the
        // end.
        mivo_delay_tick(1);
        csr_before = regs->CSR;
        // Channel 11 is the first one handed out (see the order in the first test), so this
        // allocates the channel just dirtied.
        ASSERT_TRUE(mivo_hal_dma_allocate_gpdma_channel(&ch));
        // Installing a handler where one is left is fatal: none may be left.
        mivo_hal_interrupt_set_isr(mivo_hal_dma_get_gpdma_interrupt_id(ch), noop_isr, nullptr);
        ccr = regs->CCR;
        ctr2 = regs->CTR2;
        csr = regs->CSR;
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_EQ(ch, 11U);
    EXPECT_TRUE(csr_before & DMA_CSR_TCF);
    EXPECT_EQ(ccr, 0U);
    EXPECT_EQ(ctr2, 0U);
    // Only the idle flag is left; the transfer-complete flag seen before allocation has been
    // cleared.
    EXPECT_EQ(csr, DMA_CSR_IDLEF);
}

// Each misuse must halt the CPU, not end normally, with a failed mivo_check in the log.
TEST(GpdmaAllocator, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        void (*body)();
    };
    const Case cases[] = {
        {"interrupt id of a free channel", [] { (void)mivo_hal_dma_get_gpdma_interrupt_id(3); }},
        {"interrupt id of channel 16", [] { (void)mivo_hal_dma_get_gpdma_interrupt_id(16); }},
        {"free of a channel never allocated", [] { mivo_hal_dma_free_gpdma_channel(11); }},
        {"second free", [] {
             uint32_t ch = 0;
             mivo_hal_dma_allocate_gpdma_channel(&ch);
             mivo_hal_dma_free_gpdma_channel(ch);
             mivo_hal_dma_free_gpdma_channel(ch);
         }},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh session, because each body ends in a halt.
        ChipSession session;
        const auto result = run(c.body);
        EXPECT_EQ(result.reason, VcpuStopHalt) << c.name;
        EXPECT_NE(result.log.find("mivo_check failed"), std::string::npos) << c.name << "\n" << result.log;
    }
}

}  // namespace
