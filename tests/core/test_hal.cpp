// Interrupt registry, fault handlers, MPU and processor services.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <mivo_hal/mivo_hal_mpu.h>
#include <stm32u5xx.h>

#include <chip.h>

#include "core_machine.h"

using core_test::crash_report;
using core_test::run;
using vantrel_chip::ChipFault;

namespace {
// Counts calls to count_isr. It is a global shared by every run in the process, so the registry
// test sets it back to 0 before it starts.
int isr_calls = 0;
void count_isr(void* context) {
    (void)context;
    isr_calls++;
}
}  // namespace

TEST(HalInterrupt, RegistryInstallRemoveAndPriorities) {
    isr_calls = 0;
    // A body that returns normally is expected to end with VcpuStopCondition. A failed check ends
    // with VcpuStopHalt and a system reset ends with VcpuStopReset, as the checks after each run
    // show.
    auto result = run([] {
        // The plain install must set NVIC priority 10 and enable the line, as the next two checks
        // require.
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUsart2, count_isr, nullptr);
        EXPECT_EQ(NVIC_GetPriority(USART2_IRQn), 10u);
        EXPECT_EQ(NVIC_GetEnableIRQ(USART2_IRQn), 1u);
        // Pending the line by hand and letting one tick pass is how the handler gets dispatched,
        // which takes isr_calls from 0 to 1.
        NVIC_SetPendingIRQ(USART2_IRQn);
        mivo_delay_tick(1);
        EXPECT_EQ(isr_calls, 1);
        // Clearing the slot with nullptr must also disable the line. The slot is emptied before
        // each reinstall because installing into a taken slot crashes, as the first case of
        // MisuseCrashes shows.
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUsart2, nullptr, nullptr);
        EXPECT_EQ(NVIC_GetEnableIRQ(USART2_IRQn), 0u);
        // The _ex call picks the priority. MivoHalInterruptPriorityDoriViro must give NVIC
        // priority 4, and MivoHalInterruptPriorityLowest gives 13 below.
        mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart2, MivoHalInterruptPriorityDoriViro, count_isr, nullptr);
        EXPECT_EQ(NVIC_GetPriority(USART2_IRQn), 4u);
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUsart2, nullptr, nullptr);
        mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUCPD1, MivoHalInterruptPriorityLowest, count_isr, nullptr);
        EXPECT_EQ(NVIC_GetPriority(UCPD1_IRQn), 13u);
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUCPD1, nullptr, nullptr);
        // An id without an interrupt line only keeps the handler.
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdGPU2D, count_isr, nullptr);
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdGPU2D, nullptr, nullptr);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(HalInterrupt, MisuseCrashes) {
    // Each case pairs an action with the origin tag expected between "[CRASH]" and the check
    // message.
    struct Case {
        std::function<void()> action;
        const char* origin;
    };
    // Besides the double install and the empty slot, these cases cover the raw priorities 4 and 5,
    // which _ex must reject, the id MivoHalInterruptIdMax, and a timer duration of UINT32_MAX.
    const Case cases[] = {
        {[] {
             // The second install hits a slot that already holds a handler and must fail the
             // check.
             mivo_hal_interrupt_set_isr(MivoHalInterruptIdUsart1, count_isr, nullptr);
             mivo_hal_interrupt_set_isr(MivoHalInterruptIdUsart1, count_isr, nullptr);
         },
         "[Test] "},
        {[] { mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart1, (MivoHalInterruptPriority)4, count_isr, nullptr); },
         "[Test] "},
        {[] { mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUsart1, (MivoHalInterruptPriority)5, count_isr, nullptr); },
         "[Test] "},
        {[] { mivo_hal_interrupt_set_isr(MivoHalInterruptIdMax, count_isr, nullptr); }, "[Test] "},
        {[] { (void)mivo_hal_cortex_timer_get(UINT32_MAX); }, "[Test] "},
        // An interrupt that arrives with an empty slot.
        {[] {
             // USART6 is enabled and pended with no handler installed. The dispatcher therefore
             // meets an empty slot, and the crash is tagged with that interrupt's name instead of
             // "[Test]".
             NVIC_EnableIRQ(USART6_IRQn);
             NVIC_SetPendingIRQ(USART6_IRQn);
             mivo_delay_tick(1);
         },
         "[ISR USART6] "},
    };
    for (const Case& c : cases) {
        auto result = run(c.action);
        EXPECT_EQ(result.reason, VcpuStopHalt);
        // rfind with position 0 is a prefix test. The crash report must begin with the red banner,
        // the origin tag and "mivo_check failed".
        EXPECT_EQ(crash_report(result.log).rfind(std::string("\r\n\033[0;31m[CRASH]") + c.origin + "mivo_check failed", 0),
                  0u)
            << result.log;
    }
}

// Names are looked up by exception number: 2 to 15 are core exceptions and 16 + IRQn is an
// external line, so WWDG at IRQn 0 is number 16.
TEST(HalInterrupt, ExceptionNames) {
    EXPECT_STREQ(mivo_hal_interrupt_get_name(2), "NMI");
    EXPECT_STREQ(mivo_hal_interrupt_get_name(3), "HardFault");
    EXPECT_STREQ(mivo_hal_interrupt_get_name(4), "MemMgmt");
    EXPECT_STREQ(mivo_hal_interrupt_get_name(15), "SysTick");
    EXPECT_STREQ(mivo_hal_interrupt_get_name(16), "WWDG");
    EXPECT_STREQ(mivo_hal_interrupt_get_name(16 + USART2_IRQn), "USART2");
    // Numbers that have no name return nullptr rather than a string. This covers 0, 9 and a value
    // far past the table.
    EXPECT_EQ(mivo_hal_interrupt_get_name(0), nullptr);
    EXPECT_EQ(mivo_hal_interrupt_get_name(9), nullptr);
    EXPECT_EQ(mivo_hal_interrupt_get_name(100000), nullptr);
}

TEST(HalFaults, ReportsFromTheFaultStatus) {
    // Each case gives the fault kind raised on the emulated chip, the CFSR it reports, whether the
    // fault address register is valid, and the exact text expected.
    struct Case {
        ChipFault kind;
        uint32_t cfsr;
        bool address_valid;
        uint32_t address;
        const char* text;
    };
    // The CFSR bits follow the Armv8-M layout: bit 1 is a data access violation, bit 4 a stacking
    // error, bits 9 and 10 precise and imprecise bus errors, and bits 16, 24 and 25 undefined
    // instruction, unaligned access and division by zero. Set bits are listed from highest to
    // lowest. A zero address adds the NULL pointer hint, and a nonzero MemManage address adds the
    // stack overflow hint.
    const Case cases[] = {
        {ChipFault::MemManage, 1U << 1, true, 0x0,
         "\r\n\033[0;31mMem fault:\r\n - data access violation\r\n -- at 0x0\r\n -- NULL pointer dereference\033[0m\r\n"
         "\r\n\033[0;31m[CRASH][ISR MemMgmt] MemManage\r\n"},
        {ChipFault::MemManage, (1U << 1) | (1U << 4), true, 0x20001000,
         "\r\n\033[0;31mMem fault:\r\n - stacking for exception entry\r\n - data access violation\r\n -- at 0x20001000\r\n"
         " -- MPU fault, possibly stack overflow\033[0m\r\n"
         "\r\n\033[0;31m[CRASH][ISR MemMgmt] MemManage\r\n"},
        {ChipFault::BusFault, 1U << 9, true, 0x0,
         "\r\n\033[0;31mBus fault:\r\n - precise data access\r\n -- at 0x0\r\n -- NULL pointer dereference\033[0m\r\n"
         "\r\n\033[0;31m[CRASH][ISR BusFault] BusFault\r\n"},
        {ChipFault::BusFault, 1U << 10, false, 0,
         "\r\n\033[0;31mBus fault:\r\n - imprecise data access\r\n\033[0m\r\n"
         "\r\n\033[0;31m[CRASH][ISR BusFault] BusFault\r\n"},
        {ChipFault::UsageFault, (1U << 25) | (1U << 24) | (1U << 16), false, 0,
         "\r\n\033[0;31mUsage fault\r\n - division by zero\r\n - unaligned access\r\n - undefined instruction\r\n\033[0m"
         "\r\n\033[0;31m[CRASH][ISR UsageFault] UsageFault\r\n"},
        {ChipFault::HardFault, 0, false, 0, "\r\n\033[0;31m[CRASH][ISR HardFault] HardFault\r\n"},
    };
    for (const Case& c : cases) {
        auto result = run([&c] {
            // The fault handlers come from mivo_hal_interrupt_init, so it runs before the fault is
            // raised. Its "Init OK" line marks where the fault text must begin.
            mivo_hal_interrupt_init();
            vantrel_chip::chip_fault_raise(c.kind, c.cfsr, c.address_valid, c.address);
            mivo_delay_tick(1);
        });
        EXPECT_EQ(result.reason, VcpuStopHalt);
        // 9 is the length of "Init OK\r\n", so the substring starts right after it, and rfind at 0
        // requires the fault text to come first there.
        const size_t at = result.log.find("Init OK\r\n");
        ASSERT_NE(at, std::string::npos) << result.log;
        EXPECT_EQ(result.log.substr(at + 9).rfind(c.text, 0), 0u) << result.log;
    }
}

namespace {
// The LSE running, with its clock-security system on.
void start_lse_with_css() {
    // The power clock and DBP must be set first. Otherwise the backup domain stays write-protected
    // and the LSE bits in BDCR would not take.
    RCC->AHB3ENR |= RCC_AHB3ENR_PWREN;
    PWR->DBPR |= PWR_DBPR_DBP;
    RCC->BDCR |= RCC_BDCR_LSEON;
    // The run waits 2500 ticks for LSERDY. If it is still clear, the assert returns from this
    // helper and the LSE security step is skipped.
    mivo_delay_tick(2500);
    ASSERT_NE(RCC->BDCR & RCC_BDCR_LSERDY, 0u);
    RCC->BDCR |= RCC_BDCR_LSECSSON;
}
}  // namespace

// Log lines from these handlers are dropped (interrupt context refuses the
// logger's mutex), so the effects are what the tests see.
TEST(HalFaults, InterruptSetupAndClockSecurity) {
    auto result = run([] {
        mivo_hal_interrupt_init();
        // After init, TAMP must be at priority 0 and PendSV and FPU at 15, with the FPU line
        // enabled. SHCSR must enable the MemManage, BusFault and UsageFault handlers, so those
        // faults reach their own handlers rather than HardFault.
        EXPECT_EQ(NVIC_GetPriority(TAMP_IRQn), 0u);
        EXPECT_EQ(NVIC_GetPriority(PendSV_IRQn), 15u);
        EXPECT_EQ(NVIC_GetPriority(FPU_IRQn), 15u);
        EXPECT_EQ(NVIC_GetEnableIRQ(FPU_IRQn), 1u);
        EXPECT_EQ(SCB->SHCSR & (SCB_SHCSR_MEMFAULTENA_Msk | SCB_SHCSR_BUSFAULTENA_Msk | SCB_SHCSR_USGFAULTENA_Msk),
                  SCB_SHCSR_MEMFAULTENA_Msk | SCB_SHCSR_BUSFAULTENA_Msk | SCB_SHCSR_USGFAULTENA_Msk);
        start_lse_with_css();
        // With true, the LSE failure is absorbed: the run goes on and LSECSSON is still set one
        // tick later.
        vantrel_chip::chip_inject_lse_failure(true);
        mivo_delay_tick(1);
        EXPECT_NE(RCC->BDCR & RCC_BDCR_LSECSSON, 0u);
        // With the HSE and its clock-security system on, an HSE failure must reset the machine.
        // ADD_FAILURE is reached only if execution continues past it.
        RCC->CR |= RCC_CR_HSEON | RCC_CR_CSSON;
        vantrel_chip::chip_inject_hse_failure();
        mivo_delay_tick(1);
        ADD_FAILURE() << "an HSE failure resets the system";
    });
    EXPECT_EQ(result.reason, VcpuStopReset) << result.log;
    // The handlers' own log lines are dropped, so only the Init OK line from init can be checked
    // in the log.
    EXPECT_NE(result.log.find("\033[0;32m[I][MivoHalInterrupt] \033[0mInit OK\r\n"), std::string::npos);

    // The same LSE failure, injected with false, must reset the system instead.
    auto lost = run([] {
        mivo_hal_interrupt_init();
        start_lse_with_css();
        vantrel_chip::chip_inject_lse_failure(false);
        mivo_delay_tick(1);
    });
    EXPECT_EQ(lost.reason, VcpuStopReset) << lost.log;
}

TEST(HalMpu, NullRegionAndStackGuard) {
    auto result = run([] {
        mivo_hal_mpu_init();
        const auto null_region = vantrel_chip::chip_mpu_region(MivoHalMpuRegionNull);
        EXPECT_EQ(null_region.rbar, 0x00000005u);  // base 0, read-only privileged, never executable
        // Up to 1 MiB (limit rounded down to 32 bytes), attribute 0, enabled.
        EXPECT_EQ(null_region.rlar, 0x000FFFE1u);
        // MPU_CTRL 0x5 sets ENABLE (bit 0) and PRIVDEFENA (bit 2) in the Armv8-M layout.
        EXPECT_EQ(vantrel_chip::chip_mpu_ctrl(), 0x5u);
        // The stack bottom 0x20001005 is not aligned, so the guard base is rounded up to the next
        // 32-byte boundary, 0x20001020, which keeps the guard inside the stack.
        mivo_hal_mpu_set_stack_protection(reinterpret_cast<uint32_t*>(0x20001005u));
        const auto guard = vantrel_chip::chip_mpu_region(MivoHalMpuRegionStack);
        // AP value 3 in bits 2:1 makes the guard read-only at any privilege level, with XN clear.
        // RLAR's limit equals the base, so the region is one 32-byte block, enabled by bit 0.
        EXPECT_EQ(guard.rbar, 0x20001020u | (3u << 1));
        EXPECT_EQ(guard.rlar, 0x20001020u | 1u);
        // This call is expected to fail mivo_assert and halt the run, which the checks after run
        // look for in the crash report.
        mivo_hal_mpu_protect_read_only(MivoHalMpuRegionStack, 0x20000010u, 32);
    });
    EXPECT_EQ(result.reason, VcpuStopHalt);
    EXPECT_NE(result.log.find("[I][MPU] \033[0mInitialization successful\r\n"), std::string::npos) << result.log;
    EXPECT_NE(crash_report(result.log).find("mivo_assert failed"), std::string::npos) << result.log;
}

TEST(HalCortex, DelaysResetAndJump) {
    auto result = run([] {
        mivo_hal_cortex_init_early();
        const uint64_t start = vcpu_time_ns();
        // vcpu_time_ns reads emulated time, so 250 us must take at least 250000 ns less one cycle
        // and stay under 300000 ns.
        mivo_hal_cortex_delay_us(250);
        // The cycle counter ticks at 4 MHz here: within one cycle.
        EXPECT_GE(vcpu_time_ns() - start, 250000u - 250u);
        EXPECT_LT(vcpu_time_ns() - start, 300000u);
        // A fresh timer of 100 is not yet expired, and timer_wait blocks until it is.
        MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(100);
        EXPECT_FALSE(mivo_hal_cortex_timer_is_expired(timer));
        mivo_hal_cortex_timer_wait(timer);
        EXPECT_TRUE(mivo_hal_cortex_timer_is_expired(timer));
        // The reset ends this run with VcpuStopReset, so nothing after it executes.
        mivo_hal_cortex_system_reset();
    });
    EXPECT_EQ(result.reason, VcpuStopReset) << result.log;

    // Under emulation the jump does not return. The run halts after logging the target address
    // 0x8000000.
    auto jump = run([] { mivo_hal_cortex_jump(MivoHalCortexJumpFlash); });
    EXPECT_EQ(jump.reason, VcpuStopHalt);
    EXPECT_NE(jump.log.find("\r\nJump to 0x8000000\r\n"), std::string::npos) << jump.log;
}
