// TIM5 and TIM8 as the LED scan uses them: line updates as trigger output,
// a compare interrupt inside the line, a one-pulse burst on TIM8 started by
// TIM5, and the GPDMA trigger input TIM5 drives.
#include <vector>

#include "chip_test.h"
#include "dma_request.h"
#include "timer_bus.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {

struct Recorder : vc::TimerListener {
    std::vector<uint64_t> updates;
    std::vector<uint32_t> outputs;
    struct Burst {
        uint64_t at;
        uint32_t pulses;
        uint64_t period_ps;
    };
    std::vector<Burst> bursts;
    void timer_update(int timer, uint64_t at, uint32_t out, const uint32_t*, uint64_t) override {
        if (timer == 5) updates.push_back(at), outputs.push_back(out);
    }
    void timer_burst(int timer, uint64_t at, uint32_t pulses, uint64_t period_ps) override {
        if (timer == 8) bursts.push_back({at, pulses, period_ps});
    }
};

std::vector<uint64_t> g_cc1_ns;
extern "C" void TIM5_IRQHandler(void) {
    const uint64_t now = vcpu_time_ns();
    if (TIM5->SR & TIM_SR_CC1IF) {
        g_cc1_ns.push_back(now);
        TIM5->SR = ~TIM_SR_CC1IF;
    }
}

// The scan's settings; the test runs the system clock at 160 MHz like the
// board.
void scan_timers_on() {
    RCC->APB1ENR1 = RCC->APB1ENR1 | RCC_APB1ENR1_TIM5EN;
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_TIM8EN;
    TIM5->PSC = 15;
    TIM5->ARR = 179;
    TIM5->CR2 = 2U << TIM_CR2_MMS_Pos;
    TIM5->CCMR1 = (3U << TIM_CCMR1_OC1M_Pos) | (6U << TIM_CCMR1_OC2M_Pos);
    TIM5->CCR1 = 170;
    TIM5->CCR2 = 176;
    TIM5->CCER = TIM_CCER_CC2E | TIM_CCER_CC2P;
    TIM8->PSC = 9;
    TIM8->ARR = 1;
    TIM8->RCR = 137;
    TIM8->CR1 = TIM_CR1_OPM;
    TIM8->SMCR = (4U << TIM_SMCR_TS_Pos) | (6U << TIM_SMCR_SMS_Pos);
    TIM8->CCMR2 = 6U << TIM_CCMR2_OC4M_Pos;
    TIM8->CCR4 = 1;
    TIM8->CCER = TIM_CCER_CC4NE | TIM_CCER_CC4NP;
    TIM8->BDTR = TIM_BDTR_MOE;
}

class TimTest : public ChipTest {};

TEST_F(TimTest, ScanLinesOf18UsEachStartA138PulseBurstAndTheLatch) {
    Recorder rec;
    vc::chip_timer_listen(5, &rec);
    vc::chip_timer_listen(8, &rec);
    g_cc1_ns.clear();
    uint64_t start = 0;
    uint32_t cnt_mid = 0, tim8_running_after = 1;
    auto r = run([&] {
        clock_to_160mhz();
        scan_timers_on();
        NVIC_EnableIRQ(TIM5_IRQn);
        TIM5->CR1 = TIM_CR1_CEN;
        start = vcpu_time_ns();  // the counter starts as the write lands
        wait_until(start + 9000);
        cnt_mid = TIM5->CNT;
        TIM5->DIER = TIM_DIER_CC1IE;  // armed for two lines, then off
        wait_until(start + 18000 * 2);
        TIM5->DIER = 0;
        wait_until(start + 18000 * 10 + 17500);  // the tenth burst is over (17.25 us)
        tim8_running_after = TIM8->CR1 & TIM_CR1_CEN;
    });
    vc::chip_timer_listen(5, nullptr);
    vc::chip_timer_listen(8, nullptr);
    ASSERT_EQ(static_cast<VcpuStopReason>(r), VcpuStopCondition);
    ASSERT_EQ(rec.updates.size(), 10U);
    for (size_t i = 0; i < rec.updates.size(); i++) EXPECT_EQ(rec.updates[i] - start, 18000U * (i + 1));
    EXPECT_EQ(rec.outputs[0], 2U) << "channel 2 (the latch) pulses, channel 1 has no output";
    EXPECT_EQ(cnt_mid, 90U);
    ASSERT_EQ(rec.bursts.size(), 10U);
    for (const auto& b : rec.bursts) {
        EXPECT_EQ(b.pulses, 138U);
        EXPECT_EQ(b.period_ps, 125000U);  // 8 MHz
    }
    EXPECT_EQ(rec.bursts[0].at, rec.updates[0]);
    EXPECT_EQ(tim8_running_after, 0U) << "the burst (17.25 us) is over before the next line";
    ASSERT_EQ(g_cc1_ns.size(), 2U);
    EXPECT_EQ(g_cc1_ns[0] - start, 17000U);
    EXPECT_EQ(g_cc1_ns[1] - start, 18000U + 17000U);
}

}  // namespace
