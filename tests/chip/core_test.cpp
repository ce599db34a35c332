// Register cells, the core blocks (NVIC, SCB, DWT, SysTick, MPU) and the clock tree.
#include <cstddef>
#include <vector>

#include "chip_test.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {
// Handlers push their IRQ number on entry. UART4 also pushes the negated number on exit, so a
// preemption shows up as an entry between those two.
std::vector<int> g_order;
uint32_t g_usart1_hits;
uint32_t g_hardfaults;
// The USART1 handler drops the line when the hit count reaches this value. Because the count is
// incremented before the compare, 0 never triggers the release.
uint32_t g_release_line_at;
}  // namespace

extern "C" void USART1_IRQHandler(void) {
    g_order.push_back(USART1_IRQn);
    // Clearing the pending bit is not enough while the line is held high, because the line pends
    // the interrupt again.
    NVIC_ClearPendingIRQ(USART1_IRQn);
    if (++g_usart1_hits == g_release_line_at) vantrel_chip::chip_irq_set_line(USART1_IRQn, false);
}
// Only counts. Returning lets the body go on after the fault.
extern "C" void HardFault_Handler(void) { g_hardfaults++; }
extern "C" void USART3_IRQHandler(void) { g_order.push_back(USART3_IRQn); }
extern "C" void UART4_IRQHandler(void) {
    g_order.push_back(UART4_IRQn);
    // A more urgent interrupt pended from inside a handler preempts it.
    NVIC_SetPendingIRQ(USART3_IRQn);
    // The barriers give the newly pended USART3 a point at which to be taken before UART4 records
    // its exit.
    __DSB();
    __ISB();
    g_order.push_back(-UART4_IRQn);
}

TEST(RegisterLayout, CellsSitAtTheReferenceManualOffsets) {
    struct Case {
        const char* name;
        const volatile void* block;
        const volatile void* cell;
        uintptr_t offset;
    } cases[] = {
        {"USART BRR", USART2, &USART2->BRR, 0x0C},
        {"USART ISR", USART2, &USART2->ISR, 0x1C},
        {"USART PRESC", USART2, &USART2->PRESC, 0x2C},
        {"RCC CFGR1", RCC, &RCC->CFGR1, 0x1C},
        {"RCC APB1ENR1", RCC, &RCC->APB1ENR1, 0x9C},
        {"RCC CCIPR2", RCC, &RCC->CCIPR2, 0xE4},
        {"RCC BDCR", RCC, &RCC->BDCR, 0xF0},
        {"PWR DBPR", PWR, &PWR->DBPR, 0x28},
        {"PWR SVMSR", PWR, &PWR->SVMSR, 0x3C},
        {"RTC SCR", RTC, &RTC->SCR, 0x5C},
        {"TAMP BKP0R", TAMP, &TAMP->BKP0R, 0x100},
        {"TAMP BKP31R", TAMP, &TAMP->BKP31R, 0x17C},
        {"FLASH NSCR", FLASH, &FLASH->NSCR, 0x28},
        {"FLASH OPTR", FLASH, &FLASH->OPTR, 0x40},
        {"GPIO AFR[1]", GPIOC, &GPIOC->AFR[1], 0x24},
        {"NVIC ICER", NVIC, &NVIC->ICER[0], 0x80},
        {"NVIC IPR", NVIC, &NVIC->IPR[0], 0x300},
        {"NVIC STIR", NVIC, &NVIC->STIR, 0xE00},
        {"SCB SHPR", SCB, &SCB->SHPR[0], 0x18},
        {"SCB CPACR", SCB, &SCB->CPACR, 0x88},
        {"SCB ICIALLU", SCB, &SCB->ICIALLU, 0x250},
        {"MPU MAIR0", MPU, &MPU->MAIR0, 0x30},
        {"DWT CYCCNT", DWT, &DWT->CYCCNT, 0x04},
        {"DWT LAR", DWT, &DWT->LAR, 0xFB0},
        {"DCB DEMCR", CoreDebug, &CoreDebug->DEMCR, 0x0C},
        {"RNG DR", RNG, &RNG->DR, 0x08},
    };
    // Subtracts addresses, so the check covers the layout of the register structs and the gaps
    // between their fields.
    for (const auto& c : cases)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.cell) - reinterpret_cast<uintptr_t>(c.block), c.offset) << c.name;
    // These vector numbers tie the named handlers, such as EXTI6_IRQHandler and
    // GPDMA1_Channel9_IRQHandler, to their slots.
    EXPECT_EQ(USART6_IRQn, 126);
    EXPECT_EQ(TAMP_IRQn, 4);
    EXPECT_EQ(FPU_IRQn, 95);
    EXPECT_EQ(SDMMC1_IRQn, 78);
    EXPECT_EQ(UCPD1_IRQn, 106);
    EXPECT_EQ(LPDMA1_Channel3_IRQn, 117);
    EXPECT_EQ(GPDMA1_Channel15_IRQn, 87);
}

class CoreTest : public ChipTest {};

// One run writes and a second run reads, so the test also shows that cell values survive from one
// run to the next on the same chip.
TEST_F(CoreTest, BitMacrosReadModifyWriteThroughTheModel) {
    EXPECT_EQ(run([] {
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_USART2SEL, RCC_CCIPR1_USART2SEL_0);
        SET_BIT(RCC->CCIPR1, RCC_CCIPR1_USART1SEL_1);
        CLEAR_BIT(RCC->CCIPR1, RCC_CCIPR1_USART1SEL_1);
        RCC->CCIPR1 ^= RCC_CCIPR1_SPI1SEL_0;
        WRITE_REG(RCC->CCIPR3, READ_REG(RCC->CCIPR1));
        RCC->CCIPR2 = RCC->CCIPR1;  // copying one cell into another reads and writes
    }),
              VcpuStopCondition);
    EXPECT_EQ(run([] {
        EXPECT_EQ(READ_BIT(RCC->CCIPR1, RCC_CCIPR1_USART2SEL), RCC_CCIPR1_USART2SEL_0);
        EXPECT_EQ(RCC->CCIPR1 & RCC_CCIPR1_USART1SEL, 0U);
        // CCIPR3 got CCIPR1 after the XOR. USART1SEL_1 was set and then cleared, so only
        // USART2SEL_0 and SPI1SEL_0 remain.
        EXPECT_EQ(RCC->CCIPR3, (uint32_t)(RCC_CCIPR1_USART2SEL_0 | RCC_CCIPR1_SPI1SEL_0));
        EXPECT_EQ((uint32_t)RCC->CCIPR2, (uint32_t)RCC->CCIPR1);
    }),
              VcpuStopCondition);
}

// Each of 100 reads costs 20 ns on a peripheral bus cell and 10 ns on a core cell (SCB), for
// totals of 2000 ns and 1000 ns.
TEST_F(CoreTest, EveryAccessCostsVirtualTime) {
    run([] {
        uint64_t t0 = vcpu_time_ns();
        for (int i = 0; i < 100; i++) (void)(uint32_t)USART2->ISR;
        uint64_t bus = vcpu_time_ns() - t0;
        t0 = vcpu_time_ns();
        for (int i = 0; i < 100; i++) (void)(uint32_t)SCB->CPUID;
        uint64_t core = vcpu_time_ns() - t0;
        EXPECT_EQ(bus, 100U * 20U);
        EXPECT_EQ(core, 100U * 10U);
    });
}

TEST_F(CoreTest, ClockTreeReachesPllAndCycleCounterFollowsIt) {
    uint64_t hse_ready_at = 0;
    run([&] {
        enable_cycle_counter();
        EXPECT_EQ(vc::chip_core_clock_hz(), 4000000U);  // MSIS at reset
        uint32_t c0 = DWT->CYCCNT;
        SET_BIT(RCC->CR, RCC_CR_HSEON);
        EXPECT_FALSE(RCC->CR & RCC_CR_HSERDY);
        while (!(RCC->CR & RCC_CR_HSERDY)) {
        }
        hse_ready_at = vcpu_time_ns();
        uint32_t c1 = DWT->CYCCNT;
        // 2 ms of crystal start-up at 4 MHz.
        EXPECT_NEAR(double(c1 - c0), 2e-3 * 4e6, 20);
        clock_to_160mhz();
        EXPECT_EQ(vc::chip_sysclk_hz(), 160000000U);
        EXPECT_EQ((RCC->CFGR1 & RCC_CFGR1_SWS) >> RCC_CFGR1_SWS_Pos, 3U);
        uint64_t t = vcpu_time_ns();
        uint32_t a = DWT->CYCCNT;
        wait_until(t + 1000000);  // 1 ms later
        uint32_t b = DWT->CYCCNT;
        // After the switch, 1 ms at 160 MHz is 160000 cycles, so the counter follows the new core
        // clock.
        EXPECT_NEAR(double(b - a), 160000.0, 5);
    });
    EXPECT_GE(hse_ready_at, 2000000U);
    EXPECT_LT(hse_ready_at, 2010000U);
}

TEST_F(CoreTest, ClockSwitchWaitsForItsSourceAndOscillatorInUseStaysOn) {
    run([] {
        SET_BIT(RCC->CR, RCC_CR_HSION);
        MODIFY_REG(RCC->CFGR1, RCC_CFGR1_SW, 1U);  // HSI16, not ready yet
        // SWS still reads 0 (MSIS) because HSI16 is not yet ready.
        EXPECT_EQ(RCC->CFGR1 & RCC_CFGR1_SWS, 0U);
        while ((RCC->CFGR1 & RCC_CFGR1_SWS) != (1U << RCC_CFGR1_SWS_Pos)) {
        }
        EXPECT_EQ(vc::chip_sysclk_hz(), 16000000U);
        CLEAR_BIT(RCC->CR, RCC_CR_HSION);  // the system clock cannot be stopped
        EXPECT_TRUE(RCC->CR & RCC_CR_HSIRDY);
        CLEAR_BIT(RCC->CR, RCC_CR_MSISON);  // no longer in use: it stops
        EXPECT_FALSE(RCC->CR & RCC_CR_MSISRDY);
    });
}

TEST_F(CoreTest, CycleCounterNeedsTraceEnable) {
    run([] {
        // CYCCNTENA alone leaves the counter frozen. Once TRCENA is set, 1 ms at 4 MHz adds 4000
        // cycles.
        DWT->CTRL = DWT_CTRL_CYCCNTENA_Msk;
        uint32_t a = DWT->CYCCNT;
        wait_until(vcpu_time_ns() + 1000000);
        EXPECT_EQ((uint32_t)DWT->CYCCNT, a);  // TRCENA off: frozen
        CoreDebug->DEMCR = CoreDebug_DEMCR_TRCENA_Msk;
        wait_until(vcpu_time_ns() + 1000000);
        EXPECT_NEAR(double((uint32_t)DWT->CYCCNT - a), 4000.0, 2);
    });
}

// A busy-wait on the cycle counter (the board's microsecond delay) ends on
// time, a little late at most, and costs at most one read per 10 us of its length rather than one
// read per 10 ns of its length; a counter read after other work is exact.
TEST_F(CoreTest, CycleCounterDelayLoopsEndOnTimeInFewReads) {
    // For the 135000 us case the loop needs 540000 cycles at 4 MHz. One read per 10 us allows
    // about 13500 reads, within the 20000 limit. For 10 us, up to 10.3 us is accepted.
    run([] {
        enable_cycle_counter();  // 4 MHz
        struct Case {
            uint32_t us;
            uint32_t max_reads;
        };
        for (const Case& c : {Case{10, 1000}, Case{1000, 1000}, Case{135000, 20000}}) {
            const uint64_t t0 = vcpu_time_ns();
            const uint32_t start = DWT->CYCCNT, cycles = c.us * 4;
            uint32_t reads = 0;
            while (uint32_t(DWT->CYCCNT - start) < cycles) reads++;
            const double took_us = double(vcpu_time_ns() - t0) / 1000.0;
            EXPECT_GE(took_us, c.us) << c.us;
            EXPECT_LE(took_us, c.us * 1.02 + 0.1) << c.us;
            EXPECT_LT(reads, c.max_reads) << c.us;
        }
        // After the batched waits the counter still advances exactly: 1 ms gives 4000 cycles.
        const uint32_t a = DWT->CYCCNT;
        wait_until(vcpu_time_ns() + 1000000);
        EXPECT_NEAR(double(uint32_t(DWT->CYCCNT) - a), 4000.0, 2);
    });
}

TEST_F(CoreTest, SysTickCountsDownAndFlagsWrap) {
    run([] {
        // VAL=0 makes the count begin from LOAD. After 250 us, or 1000 cycles, VAL is about
        // 3999-1000 ≈ 3000, and the count has not yet wrapped.
        SysTick->LOAD = 4000 - 1;  // 1 ms at 4 MHz
        SysTick->VAL = 0;
        SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
        wait_until(vcpu_time_ns() + 250000);
        uint32_t v = SysTick->VAL;
        EXPECT_NEAR(double(v), 3000.0, 3);
        EXPECT_FALSE(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk);
        wait_until(vcpu_time_ns() + 1000000);
        // Another 1 ms passes 4000 cycles, so the counter has wrapped and COUNTFLAG is set.
        EXPECT_TRUE(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk);
        EXPECT_FALSE(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk);  // cleared by the read
    });
}

TEST_F(CoreTest, NvicDeliversByPriorityToTheNamedVectors) {
    g_order.clear();
    run([] {
        // With interrupts masked, both pends are held, so delivery starts only when __enable_irq
        // is called.
        __disable_irq();
        NVIC_SetPriority(USART1_IRQn, 12);
        NVIC_SetPriority(USART3_IRQn, 5);
        NVIC_SetPriority(UART4_IRQn, 8);
        EXPECT_EQ(NVIC_GetPriority(USART3_IRQn), 5U);
        NVIC_SetPendingIRQ(USART1_IRQn);
        NVIC_SetPendingIRQ(UART4_IRQn);
        NVIC_EnableIRQ(USART1_IRQn);
        NVIC_EnableIRQ(UART4_IRQn);
        NVIC_EnableIRQ(USART3_IRQn);
        EXPECT_EQ(NVIC_GetPendingIRQ(UART4_IRQn), 1U);
        EXPECT_TRUE(g_order.empty());  // masked
        __enable_irq();
        // The pending bit is already clear on the next statement, because delivery runs inside
        // __enable_irq before control returns.
        EXPECT_EQ(NVIC_GetPendingIRQ(UART4_IRQn), 0U);
    });
    // UART4 (8) first, preempted by USART3 (5) which it pends, then USART1 (12).
    std::vector<int> want = {UART4_IRQn, USART3_IRQn, -UART4_IRQn, USART1_IRQn};
    EXPECT_EQ(g_order, want);
}

TEST_F(CoreTest, BasepriAndDisabledInterruptsHoldDelivery) {
    g_order.clear();
    run([] {
        NVIC_SetPriority(USART1_IRQn, 6);
        NVIC_EnableIRQ(USART1_IRQn);
        __set_BASEPRI(6 << 4);  // masks priority 6 and below
        NVIC_SetPendingIRQ(USART1_IRQn);
        EXPECT_TRUE(g_order.empty());
        // Lowering BASEPRI delivers the held interrupt at once.
        __set_BASEPRI(0);
        EXPECT_EQ(g_order.size(), 1U);
        NVIC_DisableIRQ(USART1_IRQn);
        // A disabled interrupt only pends. Clearing the pending bit before enabling it again means
        // nothing is delivered.
        NVIC_SetPendingIRQ(USART1_IRQn);
        EXPECT_EQ(g_order.size(), 1U);
        EXPECT_EQ(NVIC_GetEnableIRQ(USART1_IRQn), 0U);
        NVIC_ClearPendingIRQ(USART1_IRQn);
        NVIC_EnableIRQ(USART1_IRQn);
        EXPECT_EQ(g_order.size(), 1U);
    });
}

TEST_F(CoreTest, LevelLineKeepsInterruptPendingUntilReleased) {
    g_usart1_hits = 0;
    g_release_line_at = 3;
    run([] {
        NVIC_EnableIRQ(USART1_IRQn);
        // Models a device holding the line high.
        vc::chip_irq_set_line(USART1_IRQn, true);
        // The handler clears the pending bit, but while the line stays high the
        // interrupt is pended again on every return; the third run releases it.
        for (int i = 0; i < 20; i++) __ISB();
        EXPECT_EQ(g_usart1_hits, 3U);
        EXPECT_EQ(NVIC_GetPendingIRQ(USART1_IRQn), 0U);
    });
    EXPECT_EQ(g_usart1_hits, 3U);
    // Resets the release point so later USART1 deliveries do not drop the line.
    g_release_line_at = 0;
}

TEST_F(CoreTest, UnexpectedInterruptHaltsTheMachine) {
    // UART5 has no handler in this program, so taking it halts the run. The chip records the
    // exception number, which is 16 plus the IRQ number.
    EXPECT_EQ(run([] {
        NVIC_EnableIRQ(UART5_IRQn);
        NVIC_SetPendingIRQ(UART5_IRQn);
        __ISB();
        ADD_FAILURE() << "the machine should have halted";
    }),
              VcpuStopHalt);
    EXPECT_EQ(vc::chip_unexpected_exception(), 16 + UART5_IRQn);
}

TEST_F(CoreTest, SystemResetRequestStopsWithResetAndKeepsGrouping) {
    EXPECT_EQ(run([] {
        NVIC_SetPriorityGrouping(3);
        // A write without the 0x05FA vector key changes nothing, including the grouping.
        SCB->AIRCR = SCB_AIRCR_SYSRESETREQ_Msk;  // without the key: ignored
        EXPECT_EQ(NVIC_GetPriorityGrouping(), 3U);
        NVIC_SystemReset();
    }),
              VcpuStopReset);
    // A run after a reset stop does not reset the chip, so the grouping is still 3.
    EXPECT_EQ(run([] { EXPECT_EQ(NVIC_GetPriorityGrouping(), 3U); }), VcpuStopCondition);
    // Only an explicit chip_reset clears the grouping and sets SFTRSTF. AIRCR then reads 0xFA05 in
    // its upper half.
    vc::chip_reset(vc::ResetKind::Software);
    run([] {
        EXPECT_EQ(NVIC_GetPriorityGrouping(), 0U);
        EXPECT_TRUE(RCC->CSR & RCC_CSR_SFTRSTF);
        EXPECT_EQ(SCB->AIRCR >> 16, 0xFA05U);
    });
}

TEST_F(CoreTest, FaultStatusIsWriteOneToClearAndEscalates) {
    g_hardfaults = 0;
    EXPECT_EQ(run([] {
        // Only MemManage is enabled, so the BusFault cannot be taken itself and escalates.
        // chip_fault_raise returns 3, the HardFault exception number, and HFSR shows FORCED.
        SCB->SHCSR = SCB_SHCSR_MEMFAULTENA_Msk;
        __disable_irq();  // does not hold a HardFault back
        EXPECT_EQ(vc::chip_fault_raise(vc::ChipFault::BusFault, SCB_CFSR_PRECISERR_Msk, true, 0x10), 3);
        __ISB();
        EXPECT_EQ(g_hardfaults, 1U);
        __enable_irq();
        EXPECT_TRUE(SCB->HFSR & SCB_HFSR_FORCED_Msk);
        EXPECT_EQ((uint32_t)SCB->BFAR, 0x10U);
        EXPECT_EQ(SCB->CFSR & (SCB_CFSR_PRECISERR_Msk | SCB_CFSR_BFARVALID_Msk),
                  SCB_CFSR_PRECISERR_Msk | SCB_CFSR_BFARVALID_Msk);
        // Write-one-to-clear: only PRECISERR was written, so BFARVALID stays set.
        SCB->CFSR = SCB_CFSR_PRECISERR_Msk;
        EXPECT_EQ(SCB->CFSR & SCB_CFSR_PRECISERR_Msk, 0U);
        EXPECT_TRUE(SCB->CFSR & SCB_CFSR_BFARVALID_Msk);
        SCB->HFSR = SCB_HFSR_FORCED_Msk;
        EXPECT_EQ((uint32_t)SCB->HFSR, 0U);
    }),
              VcpuStopCondition);
}

TEST_F(CoreTest, MpuRegionsAndAliasesAreObservable) {
    run([] {
        EXPECT_EQ((MPU->TYPE & MPU_TYPE_DREGION_Msk) >> MPU_TYPE_DREGION_Pos, 8U);
        MPU->MAIR0 = 0x0200;
        MPU->RNR = 4;
        // AP=1 at AP_Pos plus XN gives low bits 2|1 = 3, which is the 0x20000000|3 that
        // chip_mpu_region(4) reports.
        MPU->RBAR = 0x20000000 | (1U << MPU_RBAR_AP_Pos) | MPU_RBAR_XN_Msk;
        MPU->RLAR = 0x2000001F | MPU_RLAR_EN_Msk;
        // The A1 alias addresses region RNR+1, which is 5.
        MPU->RBAR_A1 = 0x30000000;  // region 5
        ARM_MPU_Enable(MPU_CTRL_PRIVDEFENA_Msk);
    });
    EXPECT_EQ(vc::chip_mpu_region(4).rbar, 0x20000000U | 3U);
    EXPECT_EQ(vc::chip_mpu_region(4).rlar & MPU_RLAR_EN_Msk, 1U);
    EXPECT_EQ(vc::chip_mpu_region(5).rbar, 0x30000000U);
    EXPECT_EQ(vc::chip_mpu_ctrl(), MPU_CTRL_PRIVDEFENA_Msk | MPU_CTRL_ENABLE_Msk);
}

TEST_F(CoreTest, IntrinsicsReachTheVirtualCpu) {
    run([] {
        __disable_irq();
        EXPECT_EQ(__get_PRIMASK(), 1U);
        __enable_irq();
        __set_BASEPRI(0x50);
        // 0x60 is less urgent than the current 0x50, so BASEPRI_MAX leaves it unchanged.
        __set_BASEPRI_MAX(0x60);  // lower urgency: ignored
        EXPECT_EQ(__get_BASEPRI(), 0x50U);
        __set_BASEPRI(0);
        // IPSR is 0 because the body runs in thread mode, not in a handler.
        EXPECT_EQ(__get_IPSR(), 0U);
        __set_CONTROL(2);
        EXPECT_EQ(__get_CONTROL(), 2U);
        SCB->CPACR = SCB->CPACR | (0xFU << 20);
        EXPECT_EQ(SCB->CPACR, 0xFU << 20);
        SCB_EnableICache();
        EXPECT_TRUE(SCB->CCR & SCB_CCR_IC_Msk);
    });
}

TEST_F(CoreTest, RandomGeneratorIsDeterministicAndNeedsItsClocks) {
    std::vector<uint32_t> words[2];
    for (auto& w : words) {
        // Each pass starts from a power-on reset, so equal words in both passes show the generator
        // restarting the same sequence.
        vc::chip_reset(vc::ResetKind::PowerOn);
        run([&] {
            RNG->CR = RNG_CR_RNGEN;
            EXPECT_EQ((uint32_t)RNG->SR, 0U);  // no bus clock: reads 0
            SET_BIT(RCC->AHB2ENR1, RCC_AHB2ENR1_RNGEN);
            RNG->CR = RNG_CR_RNGEN;
            // The kernel clock resets to HSI48, which is off: no word, ever,
            // and the clock error status says why.
            wait_until(vcpu_time_ns() + 1000000);
            EXPECT_EQ((uint32_t)RNG->SR, RNG_SR_CECS);
            // The clock is selected but not running, so DRDY stays clear until HSI16 is turned on
            // below.
            MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_RNGSEL, RCC_CCIPR2_RNGSEL_1);  // HSI16, not started yet
            wait_until(vcpu_time_ns() + 1000000);
            EXPECT_FALSE(RNG->SR & RNG_SR_DRDY);
            SET_BIT(RCC->CR, RCC_CR_HSION);
            for (int i = 0; i < 4; i++) {
                while (!(RNG->SR & RNG_SR_DRDY)) {
                }
                w.push_back(RNG->DR);
            }
            EXPECT_FALSE(RNG->SR & RNG_SR_CECS);
        });
    }
    EXPECT_EQ(words[0], words[1]);
    // Successive words differ.
    EXPECT_NE(words[0][0], words[0][1]);
}
