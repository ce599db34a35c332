// Shared fixture for the chip tests: a chip on a fresh state folder and a way
// to run a piece of "firmware" on the virtual CPU.
#pragma once

#include "../run_result.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "chip.h"
#include "stm32u5xx.h"
#include "vcpu.h"

namespace chiptest {

// A function-local static in an inline function, so all tests in one binary share a single body.
// The entry lambda in run() captures nothing and reaches the body through this.
inline std::function<void()>& body() {
    static std::function<void()> f;
    return f;
}

// Set true only after the body returns normally. A run that stops first, by halt, reset or
// stop_at_ns, leaves it false.
inline bool& body_finished() {
    static bool finished;
    return finished;
}

using vantrel_test::RunResult;

// Runs fn on the machine; returns why the run stopped.
inline RunResult run(std::function<void()> fn, uint64_t stop_at_ns = 0) {
    // Both values are reset before every run, so no flag is carried over from an earlier run.
    body() = std::move(fn);
    body_finished() = false;
    VcpuRunConfig cfg{};
    cfg.entry = [] {
        body()();
        body_finished() = true;
        vcpu_request_stop(VcpuStopCondition);
    };
    cfg.stop_at_ns = stop_at_ns;
    VcpuStopReason reason = vcpu_run(&cfg);
    // Returns the stop reason together with whether the body finished. Tests compare the result
    // with VcpuStopReason values or cast it to one.
    return RunResult(reason, body_finished());
}

class ChipTest : public ::testing::Test {
protected:
    // ASSERT_NE returns only from SetUp. A failed mkdtemp therefore skips open_chip, and gtest
    // does not run the test body.
    void SetUp() override {
        char tmpl[] = "/tmp/chip-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        open_chip();
    }
    // Closes the chip before deleting the folder that holds its state directory.
    void TearDown() override {
        vantrel_chip::chip_close(false, nullptr);
        std::filesystem::remove_all(dir_);
    }
    // state_dir is always overwritten with dir_/state. Every config, including one passed through
    // reopen, therefore uses the same state folder.
    void open_chip(vantrel_chip::ChipConfig cfg = {}) {
        cfg.state_dir = dir_ + "/state";
        std::string err;
        // An ASSERT inside a helper returns only from the helper. The calling test continues after
        // a failure, with gtest recording it.
        ASSERT_TRUE(vantrel_chip::chip_open(cfg, &err)) << err;
        vantrel_chip::chip_install();
        vantrel_chip::chip_log_sink().set_output(nullptr);
    }
    // Closes with true, where TearDown passes false, and then opens again on the same state folder
    // with a possibly different config.
    void reopen(vantrel_chip::ChipConfig cfg = {}) {
        std::string err;
        ASSERT_TRUE(vantrel_chip::chip_close(true, &err)) << err;
        open_chip(cfg);
    }
    std::string dir_;
};

// Lets virtual time run to t (device events on the way run as they fall due).
inline void wait_until(uint64_t t) {
    while (vcpu_time_ns() < t) vcpu_wait_for_event(t);
}

// Driver snippets written against the register headers, as firmware would.
// The reference manual's sequence; without `boost` it skips the EPOD booster
// as the firmware once did.
inline void clock_to_160mhz(bool boost = true) {
    SET_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
    // The four wait states are set before any faster clock is selected, and the voltage range must
    // report ready before the oscillators are started.
    MODIFY_REG(FLASH->ACR, FLASH_ACR_LATENCY, 4U);
    MODIFY_REG(PWR->VOSR, PWR_VOSR_VOS, PWR_VOSR_VOS_0 | PWR_VOSR_VOS_1);
    while (!(PWR->VOSR & PWR_VOSR_VOSRDY)) {
    }
    SET_BIT(RCC->CR, RCC_CR_HSEON);
    while (!(RCC->CR & RCC_CR_HSERDY)) {
    }
    // PLL1: HSE 16 MHz / 1 * 10 / 1 = 160 MHz
    RCC->PLL1CFGR = (3U << RCC_PLL1CFGR_PLL1SRC_Pos) | (3U << RCC_PLL1CFGR_PLL1RGE_Pos) | RCC_PLL1CFGR_PLL1REN |
                    RCC_PLL1CFGR_PLL1PEN;
    // Each field holds its factor minus one: N=9 multiplies by 10, R=0 divides by 1, and P and Q=1
    // divide by 2.
    RCC->PLL1DIVR = (9U << RCC_PLL1DIVR_PLL1N_Pos) | (1U << RCC_PLL1DIVR_PLL1P_Pos) | (1U << RCC_PLL1DIVR_PLL1Q_Pos) |
                    (0U << RCC_PLL1DIVR_PLL1R_Pos);
    // The booster is ready before the PLL is turned on. ClockTreeReachesPll always takes this
    // path, through the default.
    if (boost) {
        SET_BIT(PWR->VOSR, PWR_VOSR_BOOSTEN);
        while (!(PWR->VOSR & PWR_VOSR_BOOSTRDY)) {
        }
    }
    SET_BIT(RCC->CR, RCC_CR_PLL1ON);
    while (!(RCC->CR & RCC_CR_PLL1RDY)) {
    }
    // SW=3 selects PLL1. The loop waits on SWS because the switch takes effect only once the
    // source is ready, as ClockSwitchWaitsForItsSource shows.
    MODIFY_REG(RCC->CFGR1, RCC_CFGR1_SW, 3U << RCC_CFGR1_SW_Pos);
    while ((RCC->CFGR1 & RCC_CFGR1_SWS) != (3U << RCC_CFGR1_SWS_Pos)) {
    }
    // usart_set_baud divides by SystemCoreClock, so this value must match the clock that was just
    // set.
    SystemCoreClock = 160000000U;
}

inline void enable_cycle_counter() {
    // TRCENA comes first: without it the counter stays frozen even when CYCCNTENA is set, as
    // CycleCounterNeedsTraceEnable checks.
    CoreDebug->DEMCR = CoreDebug->DEMCR | CoreDebug_DEMCR_TRCENA_Msk;
    DWT->CYCCNT = 0;
    DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA_Msk;
}

// The serial init and baud-rate algorithm of the board's serial driver.
inline void usart_set_baud(USART_TypeDef* u, uint32_t baud) {
    // Example at 160 MHz and 460800 baud: div=347, so there is no OVER8 and v=347>>16=0. That
    // gives idx 0 and divisor 1, and BRR=(160000000+230400)/460800=347.
    uint32_t div = SystemCoreClock / baud;
    bool over8 = baud > 10000000U;
    uint32_t v = over8 ? div >> 15 : div >> 16;
    static const uint32_t kDiv[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    // Picks the first kDiv entry greater than v, which keeps the prescaled divider near 16 bits.
    // v=1 gives divisor 2, and v=3 gives divisor 4.
    uint32_t idx = v == 0 ? 0 : v == 1 ? 1 : v <= 3 ? 2 : v <= 5 ? 3 : v <= 7 ? 4 : v <= 9 ? 5 : v <= 11 ? 6 : v <= 15 ? 7
                   : v <= 31 ? 8 : v <= 63 ? 9 : v <= 127 ? 10 : 11;
    if (over8)
        SET_BIT(u->CR1, USART_CR1_OVER8);
    else
        CLEAR_BIT(u->CR1, USART_CR1_OVER8);
    u->PRESC = idx;
    uint32_t clk = SystemCoreClock / kDiv[idx];
    // Adding baud/2 rounds to the nearest value instead of truncating. With OVER8 the clock is
    // doubled, for eight samples per bit.
    uint32_t brr = (clk * (over8 ? 2U : 1U) + baud / 2) / baud;
    // In OVER8 mode the low nibble is shifted right by one, so bit 3 ends up clear.
    u->BRR = over8 ? ((brr & 0xFFF0U) | ((brr & 0xFU) >> 1)) : brr;
}

// Only USART1, USART2 and USART6 get a kernel clock and a bus clock here. Any other pointer is
// configured without them.
inline void usart_init(USART_TypeDef* u, uint32_t baud) {
    if (u == USART2) {
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_USART2SEL, RCC_CCIPR1_USART2SEL_0);
        SET_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART2EN);
    } else if (u == USART6) {
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_USART6SEL, RCC_CCIPR2_USART6SEL_0);
        SET_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART6EN);
    } else if (u == USART1) {
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_USART1SEL, RCC_CCIPR1_USART1SEL_0);
        SET_BIT(RCC->APB2ENR, RCC_APB2ENR_USART1EN);
    }
    // A plain assignment, so UE is off while the baud rate and CR3 are written. UE is set only at
    // the end.
    u->CR1 = USART_CR1_TE | USART_CR1_RE;
    usart_set_baud(u, baud);
    u->CR3 = 0;
    SET_BIT(u->CR1, USART_CR1_FIFOEN | USART_CR1_UE);
    // Both acknowledge flags must be set before the FIFO flush requests are written.
    while ((u->ISR & (USART_ISR_TEACK | USART_ISR_REACK)) != (USART_ISR_TEACK | USART_ISR_REACK)) {
    }
    u->RQR = USART_RQR_TXFRQ | USART_RQR_RXFRQ;
}

// Returns once the last byte is in the FIFO, not once it has been sent. Callers wait for TC when
// they need the wire to be idle.
inline void usart_tx(USART_TypeDef* u, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; i++) {
        while (!(u->ISR & USART_ISR_TXE_TXFNF)) {
        }
        u->TDR = data[i];
    }
}

// A peer that records what it receives.
struct RecordingPeer : vantrel_chip::SerialPeer {
    // Keeps every frame in order. text() uses only the low 8 bits of each.
    std::vector<vantrel_chip::SerialFrame> frames;
    void on_frame(int, const vantrel_chip::SerialFrame& f) override { frames.push_back(f); }
    std::string text() const {
        std::string s;
        for (auto& f : frames) s.push_back(static_cast<char>(f.data & 0xFF));
        return s;
    }
};

}  // namespace chiptest
