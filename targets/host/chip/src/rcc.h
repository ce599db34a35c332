// Reset and clock control: oscillators, system clock switch, bus clocks and resets.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

enum class Osc { MSIS, MSIK, HSI16, HSI48, SHSI, HSE, PLL1, PLL2, PLL3, LSE, LSI, Count };

class Rcc : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset(ResetKind kind);
    void backup_domain_reset();

    bool ready(Osc osc) const { return now_ns() >= ready_at(osc); }
    uint64_t ready_at(Osc osc) const;
    uint32_t osc_hz(Osc osc) const;
    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk_hz(int bus) const;  // 1, 2, 3
    uint32_t usart_kernel_hz(int port) const;
    uint32_t rng_kernel_hz() const;
    uint32_t sai1_kernel_hz() const;        // RCC_CCIPR2.SAI1SEL, 0 while not running
    uint32_t otg_hs_reference_hz() const;   // RCC_CCIPR2.OTGHSSEL, 0 while not running
    uint32_t pll_p_hz(int pll) const;       // P output of PLL1..3 (0, 1, 2), 0 while off  // 0 while the selected oscillator is not running
    // When the EPOD booster's clock (PLL1's source after PLL1MBOOST) is ready;
    // kNever without a source or outside the booster's 4-16 MHz.
    uint64_t boost_clock_ready_at() const;
    bool clock_on(uint32_t enr_offset, uint32_t bit) const;
    bool in_reset(uint32_t rstr_offset, uint32_t bit) const;

    uint32_t bdcr = 0;          // backup domain: persisted
    uint32_t csr_flags = 0;     // reset flags
    uint64_t lse_on_ns = 0;     // when LSEON was set (0 = running since before this run)
    void lse_fail(bool recovers);
    void hse_fail();
    bool lse_dead = false;

private:
    const char* stuck_flag(uint32_t offset) const;
    void apply_switch();
    uint32_t target_sysclk_hz(uint32_t sw) const;
    void refresh_bus_memo() const;
    static void switch_event(void* self);
    void set_cr(uint32_t value);
    std::array<uint32_t, 0x120 / 4> r_{};
    std::array<uint64_t, (int)Osc::Count> on_at_{};
    uint32_t sws_ = 0;
    VcpuEventId switch_event_ = 0;
    PollWatch poll_;
    // Bumped by every register write, clock switch, failure and reset: the
    // bus clocks computed under one generation hold until the next.
    uint64_t clock_gen_ = 1;
    mutable uint64_t bus_memo_gen_ = 0;
    mutable uint32_t sysclk_memo_ = 0, hclk_memo_ = 0;
    mutable std::array<uint32_t, 4> pclk_memo_{};
};

}  // namespace vantrel_chip
