/*
 * Core services for the Cortex-M: cycle-counter timers and delays, flash prefetch and the
 * instruction cache, system reset, and jumping to another image. Timers take a snapshot of
 * DWT->CYCCNT and compare the elapsed cycles with a count derived from SystemCoreClock, so
 * mivo_hal_cortex_init_early must have started the counter first.
 */
#include <mivo/core/check.h>
#include <mivo/core/log.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_port.h>
#include <stm32u5xx.h>

namespace {

// Start of each image the device can jump to.
uint32_t jump_address(MivoHalCortexJumpTarget target) {
    switch (target) {
    case MivoHalCortexJumpDFU:
        return 0x0BF90000U;  // system memory: the built-in bootloader
    case MivoHalCortexJumpSRAM:
        return SRAM1_BASE;
    case MivoHalCortexJumpFlash:
        return 0x08000000U;  // the architectural address of the flash image
    default:
        mivo_crash("Invalid parameter");
    }
}

}  // namespace

extern "C" {

void mivo_hal_cortex_init_early(void) {
    // TRCENA has to be set for the DWT cycle counter to run.
    CoreDebug->DEMCR |= CoreDebug_DEMCR_TRCENA_Msk | CoreDebug_DEMCR_MON_EN_Msk;
    DWT->CYCCNT = 0U;
    DWT->CTRL |= DWT_CTRL_CYCCNTENA_Msk;
    FLASH->ACR |= FLASH_ACR_PRFTEN;
    // Direct-mapped (one-way) instruction cache.
    ICACHE->CR &= ~(uint32_t)ICACHE_CR_WAYSEL;
    ICACHE->CR |= ICACHE_CR_EN;
}

uint32_t mivo_hal_cortex_instructions_per_microsecond(void) {
    return SystemCoreClock / 1000000U;
}

MivoHalCortexTimer mivo_hal_cortex_timer_get(uint32_t timeout_us) {
    const uint32_t per_us = mivo_hal_cortex_instructions_per_microsecond();
    // per_us * timeout_us must fit in 32 bits, which at 160 MHz caps timeouts below 26843545 µs
    // (about 26.8 s); a per_us of 0 gives a timer that has already expired.
    mivo_check(per_us == 0U || timeout_us < UINT32_MAX / per_us);
    MivoHalCortexTimer timer;
    timer.start = DWT->CYCCNT;
    timer.value = per_us * timeout_us;
    return timer;
}

bool mivo_hal_cortex_timer_is_expired(MivoHalCortexTimer timer) {
    // Unsigned subtraction survives a counter wrap: a start of 0xFFFFFFF0 and a current count of
    // 0x10 give 0x20 cycles.
    return (uint32_t)(DWT->CYCCNT - timer.start) >= timer.value;
}

void mivo_hal_cortex_timer_wait(MivoHalCortexTimer timer) {
    while (!mivo_hal_cortex_timer_is_expired(timer)) {
    }
}

void mivo_hal_cortex_delay_us(uint32_t microseconds) {
    mivo_hal_cortex_timer_wait(mivo_hal_cortex_timer_get(microseconds));
}

void mivo_hal_cortex_system_reset(void) {
    NVIC_SystemReset();
}

void mivo_hal_cortex_jump(MivoHalCortexJumpTarget target) {
    const uint32_t address = jump_address(target);

    __disable_irq();
    SysTick->CTRL = 0U;
    // Eight ICER/ICPR words cover 256 interrupt lines; all are disabled and their pending state
    // cleared before the next image sets up its own.
    for (uint32_t i = 0; i < 8U; i++) {
        NVIC->ICER[i] = 0xFFFFFFFFU;
        NVIC->ICPR[i] = 0xFFFFFFFFU;
    }
    // Give the USB Type-C pins their dead-battery pull-downs back.
    PWR->UCPDR &= ~(uint32_t)PWR_UCPDR_UCPD_DBDIS;
    ICACHE->CR &= ~(uint32_t)ICACHE_CR_EN;
    ICACHE->CR |= ICACHE_CR_CACHEINV;
    SCB->VTOR = address;
    // BASEPRI 0 unmasks every priority, and CONTROL 0 selects privileged mode on the main stack
    // for the next image; PRIMASK stays set from __disable_irq.
    __set_BASEPRI(0U);
    __set_CONTROL(0U);

    mivo_hal_port_jump(address);
    mivo_crash("Jump failed");
}

}  // extern "C"
