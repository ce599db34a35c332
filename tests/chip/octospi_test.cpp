// OCTOSPI1 in indirect write mode on two data lines: bytes fed by GPDMA and
// by the CPU reach the wire in order at 4 clocks a byte, the FIFO paces the
// DMA, and the device hears the clock stop.
#include <vector>

#include "chip_test.h"
#include "dma_request.h"
#include "octospi_bus.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {

struct Wire : vc::OctospiBusDevice {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> start_ns;
    uint64_t clock_ps = 0;
    unsigned lines = 0;
    std::vector<uint64_t> idle_ns;
    void octospi_byte(uint8_t v, unsigned l, uint64_t start, uint64_t clk) override {
        bytes.push_back(v), start_ns.push_back(start), clock_ps = clk, lines = l;
    }
    void octospi_idle(uint64_t at) override { idle_ns.push_back(at); }
};

void octospi_on() {
    RCC->AHB2ENR2 = RCC->AHB2ENR2 | RCC_AHB2ENR2_OCTOSPI1EN;
    RCC->AHB1ENR = RCC->AHB1ENR | RCC_AHB1ENR_GPDMA1EN;
    OCTOSPI1->DCR1 = 31U << OCTOSPI_DCR1_DEVSIZE_Pos;
    OCTOSPI1->DCR2 = 7;  // 160 MHz / 8
    OCTOSPI1->CR = OCTOSPI_CR_DMAEN;
    OCTOSPI1->DLR = 0xFFFFFFFFU;
    OCTOSPI1->CCR = 2U << OCTOSPI_CCR_DMODE_Pos;
    OCTOSPI1->CR = OCTOSPI_CR_DMAEN | OCTOSPI_CR_EN;
}

class OctospiTest : public ChipTest {};

TEST_F(OctospiTest, DmaStreamLeavesBackToBackAtTwoBitsAClock) {
    Wire wire;
    vc::chip_octospi1_attach(&wire);
    static uint8_t data[1000];
    for (int i = 0; i < 1000; i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
    uint64_t start = 0, tc_ns = 0;
    uint32_t busy_during = 0, busy_after = 1, flevel_during = 0;
    auto r = run([&] {
        clock_to_160mhz();
        octospi_on();
        DMA_Channel_TypeDef* ch = GPDMA1_Channel(4);
        ch->CTR1 = DMA_CTR1_SINC;
        ch->CTR2 = vc::kGpdmaReqOctospi1 | DMA_CTR2_BREQ;
        ch->CBR1 = 1000;
        ch->CSAR = reinterpret_cast<uintptr_t>(data);
        ch->CDAR = reinterpret_cast<uintptr_t>(&OCTOSPI1->DR);
        start = vcpu_time_ns();
        ch->CCR = DMA_CCR_EN;
        wait_until(start + 50000);
        busy_during = OCTOSPI1->SR & OCTOSPI_SR_BUSY;
        flevel_during = (OCTOSPI1->SR & OCTOSPI_SR_FLEVEL_Msk) >> OCTOSPI_SR_FLEVEL_Pos;
        while (!(ch->CSR & DMA_CSR_TCF)) wait_until(vcpu_time_ns() + 100);
        tc_ns = vcpu_time_ns();
        wait_until(start + 250000);
        busy_after = OCTOSPI1->SR & OCTOSPI_SR_BUSY;
        OCTOSPI1->DR8 = 0xA8;  // one byte from the CPU
        wait_until(vcpu_time_ns() + 1000);
    });
    vc::chip_octospi1_attach(nullptr);
    ASSERT_EQ(static_cast<VcpuStopReason>(r), VcpuStopCondition);
    ASSERT_EQ(wire.bytes.size(), 1001U);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(wire.bytes[static_cast<size_t>(i)], data[i]);
    EXPECT_EQ(wire.bytes.back(), 0xA8);
    EXPECT_EQ(wire.lines, 2U);
    EXPECT_EQ(wire.clock_ps, 50000U);  // 20 MHz
    for (size_t i = 1; i < 1000; i++) ASSERT_EQ(wire.start_ns[i] - wire.start_ns[i - 1], 200U) << i;
    ASSERT_EQ(wire.idle_ns.size(), 2U);
    EXPECT_NEAR(static_cast<double>(wire.idle_ns[0] - start), 200000.0, 50.0);
    // The DMA is done when the last byte entered the FIFO, before the wire is.
    EXPECT_LT(tc_ns, wire.idle_ns[0]);
    EXPECT_GT(tc_ns + 32 * 200 + 200, wire.idle_ns[0]);
    EXPECT_TRUE(busy_during);
    EXPECT_GT(flevel_during, 0U);
    EXPECT_FALSE(busy_after);
}

}  // namespace
