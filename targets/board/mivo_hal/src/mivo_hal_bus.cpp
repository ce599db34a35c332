// Peripheral clock and reset control. The APB peripherals are held in reset
// with their clocks off from early boot on, so a driver that forgets to enable
// its peripheral finds it dead instead of half-configured by an earlier image;
// enabling one that is already on is a fault of the caller.
#include <mivo_hal/mivo_hal_bus.h>

#include "hal_common.h"

namespace {

using RccReg = decltype(RCC_TypeDef::AHB1ENR) RCC_TypeDef::*;

// One row per bus group: pointers to members of RCC_TypeDef pick that group's enable and reset
// registers, so the same code serves every group. apb marks the groups that early boot forces off
// and whose state enable and disable check.
struct BusRegisters {
    RccReg enr;
    RccReg rstr;
    bool apb;
    uint32_t no_reset;  // enable bits without a reset bit (reserved in RSTR)
};

// Indexes kRegisters, so the order must match its rows; kNoGroup has no row, and every function
// returns before indexing with it.
enum BusGroup : uint8_t { kAhb1, kAhb2_1, kAhb2_2, kAhb3, kApb1_1, kApb1_2, kApb2, kApb3, kNoGroup };

// no_reset lists enable bits that have no reset bit (backup SRAM, PWR, WWDG, RTC APB); their RSTR
// bit is never written.
constexpr BusRegisters kRegisters[] = {
    {&RCC_TypeDef::AHB1ENR, &RCC_TypeDef::AHB1RSTR, false, RCC_AHB1ENR_BKPSRAMEN},
    {&RCC_TypeDef::AHB2ENR1, &RCC_TypeDef::AHB2RSTR1, false, 0},
    {&RCC_TypeDef::AHB2ENR2, &RCC_TypeDef::AHB2RSTR2, false, 0},
    {&RCC_TypeDef::AHB3ENR, &RCC_TypeDef::AHB3RSTR, false, RCC_AHB3ENR_PWREN},
    {&RCC_TypeDef::APB1ENR1, &RCC_TypeDef::APB1RSTR1, true, RCC_APB1ENR1_WWDGEN},
    {&RCC_TypeDef::APB1ENR2, &RCC_TypeDef::APB1RSTR2, true, 0},
    {&RCC_TypeDef::APB2ENR, &RCC_TypeDef::APB2RSTR, true, 0},
    {&RCC_TypeDef::APB3ENR, &RCC_TypeDef::APB3RSTR, true, RCC_APB3ENR_RTCAPBEN},
};

// bit is a bit position, turned into a mask with 1UL << bit.
struct BusBit {
    BusGroup group;
    uint8_t bit;
};

// Fills the slot that opens each group in MivoHalBus; enable, disable and reset do nothing for it,
// and is_enabled reports false.
constexpr BusBit kNone = {kNoGroup, 0};

// In the order of MivoHalBus; bits from the reference manual's enable registers.
constexpr BusBit kBits[MivoHalBusMAX] = {
    kNone, {kAhb1, RCC_AHB1ENR_GPDMA1EN_Pos}, {kAhb1, RCC_AHB1ENR_CORDICEN_Pos}, {kAhb1, RCC_AHB1ENR_FMACEN_Pos},
    {kAhb1, RCC_AHB1ENR_MDF1EN_Pos}, {kAhb1, RCC_AHB1ENR_CRCEN_Pos}, {kAhb1, RCC_AHB1ENR_JPEGEN_Pos},
    {kAhb1, RCC_AHB1ENR_TSCEN_Pos}, {kAhb1, RCC_AHB1ENR_RAMCFGEN_Pos}, {kAhb1, RCC_AHB1ENR_DMA2DEN_Pos},
    {kAhb1, RCC_AHB1ENR_GFXMMUEN_Pos}, {kAhb1, RCC_AHB1ENR_GPU2DEN_Pos}, {kAhb1, RCC_AHB1ENR_BKPSRAMEN_Pos},

    kNone, {kAhb2_1, RCC_AHB2ENR1_GPIOAEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_GPIOBEN_Pos},
    {kAhb2_1, RCC_AHB2ENR1_GPIOCEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_GPIODEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_GPIOEEN_Pos},
    {kAhb2_1, RCC_AHB2ENR1_GPIOFEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_GPIOGEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_GPIOHEN_Pos},
    {kAhb2_1, RCC_AHB2ENR1_GPIOIEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_GPIOJEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_ADC12EN_Pos},
    {kAhb2_1, RCC_AHB2ENR1_DCMI_PSSIEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_OTGEN_Pos},
    {kAhb2_1, RCC_AHB2ENR1_OTGHSPHYEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_AESEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_HASHEN_Pos},
    {kAhb2_1, RCC_AHB2ENR1_RNGEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_PKAEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_SAESEN_Pos},
    {kAhb2_1, RCC_AHB2ENR1_OCTOSPIMEN_Pos}, {kAhb2_1, RCC_AHB2ENR1_OTFDEC1EN_Pos},
    {kAhb2_1, RCC_AHB2ENR1_OTFDEC2EN_Pos}, {kAhb2_1, RCC_AHB2ENR1_SDMMC1EN_Pos},
    {kAhb2_1, RCC_AHB2ENR1_SDMMC2EN_Pos},

    kNone, {kAhb2_2, RCC_AHB2ENR2_FSMCEN_Pos}, {kAhb2_2, RCC_AHB2ENR2_OCTOSPI1EN_Pos},
    {kAhb2_2, RCC_AHB2ENR2_OCTOSPI2EN_Pos}, {kAhb2_2, RCC_AHB2ENR2_HSPI1EN_Pos},

    kNone, {kAhb3, RCC_AHB3ENR_LPGPIO1EN_Pos}, {kAhb3, RCC_AHB3ENR_PWREN_Pos}, {kAhb3, RCC_AHB3ENR_ADC4EN_Pos},
    {kAhb3, RCC_AHB3ENR_DAC1EN_Pos}, {kAhb3, RCC_AHB3ENR_LPDMA1EN_Pos}, {kAhb3, RCC_AHB3ENR_ADF1EN_Pos},

    kNone, {kApb1_1, RCC_APB1ENR1_TIM2EN_Pos}, {kApb1_1, RCC_APB1ENR1_TIM3EN_Pos}, {kApb1_1, RCC_APB1ENR1_TIM4EN_Pos},
    {kApb1_1, RCC_APB1ENR1_TIM5EN_Pos}, {kApb1_1, RCC_APB1ENR1_TIM6EN_Pos}, {kApb1_1, RCC_APB1ENR1_TIM7EN_Pos},
    {kApb1_1, RCC_APB1ENR1_WWDGEN_Pos}, {kApb1_1, RCC_APB1ENR1_SPI2EN_Pos}, {kApb1_1, RCC_APB1ENR1_USART2EN_Pos},
    {kApb1_1, RCC_APB1ENR1_USART3EN_Pos}, {kApb1_1, RCC_APB1ENR1_UART4EN_Pos}, {kApb1_1, RCC_APB1ENR1_UART5EN_Pos},
    {kApb1_1, RCC_APB1ENR1_I2C1EN_Pos}, {kApb1_1, RCC_APB1ENR1_I2C2EN_Pos}, {kApb1_1, RCC_APB1ENR1_CRSEN_Pos},
    {kApb1_1, RCC_APB1ENR1_USART6EN_Pos},

    kNone, {kApb1_2, RCC_APB1ENR2_I2C4EN_Pos}, {kApb1_2, RCC_APB1ENR2_LPTIM2EN_Pos},
    {kApb1_2, RCC_APB1ENR2_I2C5EN_Pos}, {kApb1_2, RCC_APB1ENR2_I2C6EN_Pos}, {kApb1_2, RCC_APB1ENR2_FDCAN1EN_Pos},
    {kApb1_2, RCC_APB1ENR2_UCPD1EN_Pos},

    kNone, {kApb2, RCC_APB2ENR_TIM1EN_Pos}, {kApb2, RCC_APB2ENR_SPI1EN_Pos}, {kApb2, RCC_APB2ENR_TIM8EN_Pos},
    {kApb2, RCC_APB2ENR_USART1EN_Pos}, {kApb2, RCC_APB2ENR_TIM15EN_Pos}, {kApb2, RCC_APB2ENR_TIM16EN_Pos},
    {kApb2, RCC_APB2ENR_TIM17EN_Pos}, {kApb2, RCC_APB2ENR_SAI1EN_Pos}, {kApb2, RCC_APB2ENR_SAI2EN_Pos},
    {kApb2, RCC_APB2ENR_USBEN_Pos}, {kApb2, RCC_APB2ENR_GFXTIMEN_Pos}, {kApb2, RCC_APB2ENR_LTDCEN_Pos},
    {kApb2, RCC_APB2ENR_DSIEN_Pos},

    kNone, {kApb3, RCC_APB3ENR_SYSCFGEN_Pos}, {kApb3, RCC_APB3ENR_SPI3EN_Pos}, {kApb3, RCC_APB3ENR_LPUART1EN_Pos},
    {kApb3, RCC_APB3ENR_I2C3EN_Pos}, {kApb3, RCC_APB3ENR_LPTIM1EN_Pos}, {kApb3, RCC_APB3ENR_LPTIM3EN_Pos},
    {kApb3, RCC_APB3ENR_LPTIM4EN_Pos}, {kApb3, RCC_APB3ENR_OPAMPEN_Pos}, {kApb3, RCC_APB3ENR_COMPEN_Pos},
    {kApb3, RCC_APB3ENR_VREFEN_Pos}, {kApb3, RCC_APB3ENR_RTCAPBEN_Pos},
};

// The APB enable bits of each register: what early boot switches off.
constexpr uint32_t apb_mask(BusGroup group) {
    // Example: kApb1_2 collects I2C4, LPTIM2, I2C5, I2C6, FDCAN1 and UCPD1; bits of the register
    // not listed in kBits are left alone.
    uint32_t mask = 0;
    for (const BusBit& b : kBits)
        if (b.group == group) mask |= 1UL << b.bit;
    return mask;
}

// Only APB groups are forced off at early boot; AHB peripherals keep whatever state they had.
constexpr BusGroup kApbGroups[] = {kApb1_1, kApb1_2, kApb2, kApb3};

const BusBit& bus_bit(MivoHalBus bus) {
    // MivoHalBusMAX is the size of kBits, so this bounds the lookup.
    mivo_check((uint32_t)bus < MivoHalBusMAX);
    return kBits[bus];
}

}  // namespace

extern "C" {

void mivo_hal_bus_enable(MivoHalBus bus) {
    const BusBit& b = bus_bit(bus);
    if (b.group == kNoGroup) return;
    const BusRegisters& r = kRegisters[b.group];
    const uint32_t mask = 1UL << b.bit;
    // False for the no_reset bits, which then only get their clock switched.
    const bool has_reset = !(r.no_reset & mask);
    // SET_BIT and CLEAR_BIT are read-modify-write on registers shared by the whole group, so they
    // run inside the critical section.
    mivo::CriticalSection critical;
    // An APB peripheral is expected to be off and held in reset, as early boot and
    // mivo_hal_bus_disable leave it, so enabling one twice trips a check. Callers that may find it
    // already on test mivo_hal_bus_is_enabled first.
    if (r.apb) {
        mivo_check(!READ_BIT(RCC->*r.enr, mask));
        mivo_check(!has_reset || READ_BIT(RCC->*r.rstr, mask));
    }
    SET_BIT(RCC->*r.enr, mask);
    // Reading the enable back makes sure the clock runs before the reset is
    // released (the bus write may still be on its way).
    (void)READ_BIT(RCC->*r.enr, mask);
    // Reset is released only after the clock runs, the reverse of mivo_hal_bus_disable.
    if (has_reset) CLEAR_BIT(RCC->*r.rstr, mask);
}

void mivo_hal_bus_disable(MivoHalBus bus) {
    const BusBit& b = bus_bit(bus);
    if (b.group == kNoGroup) return;
    const BusRegisters& r = kRegisters[b.group];
    const uint32_t mask = 1UL << b.bit;
    const bool has_reset = !(r.no_reset & mask);
    mivo::CriticalSection critical;
    if (r.apb) {
        mivo_check(READ_BIT(RCC->*r.enr, mask));
        mivo_check(!has_reset || !READ_BIT(RCC->*r.rstr, mask));
    }
    // Reset goes on before the clock stops, leaving the state that mivo_hal_bus_enable checks for.
    if (has_reset) SET_BIT(RCC->*r.rstr, mask);
    CLEAR_BIT(RCC->*r.enr, mask);
}

void mivo_hal_bus_reset(MivoHalBus bus) {
    const BusBit& b = bus_bit(bus);
    if (b.group == kNoGroup) return;
    const BusRegisters& r = kRegisters[b.group];
    const uint32_t mask = 1UL << b.bit;
    if (r.no_reset & mask) return;
    mivo::CriticalSection critical;
    // Pulses reset without touching the clock, and with none of the state checks that enable and
    // disable make.
    SET_BIT(RCC->*r.rstr, mask);
    CLEAR_BIT(RCC->*r.rstr, mask);
}

bool mivo_hal_bus_is_enabled(MivoHalBus bus) {
    const BusBit& b = bus_bit(bus);
    if (b.group == kNoGroup) return false;
    const BusRegisters& r = kRegisters[b.group];
    const uint32_t mask = 1UL << b.bit;
    // On means clocked and, where a reset bit exists, out of reset; after mivo_hal_bus_init_early
    // every listed APB peripheral reads false.
    return READ_BIT(RCC->*r.enr, mask) && ((r.no_reset & mask) || !READ_BIT(RCC->*r.rstr, mask));
}

void mivo_hal_bus_init_early(void) {
    mivo::CriticalSection critical;
    for (BusGroup g : kApbGroups) {
        const BusRegisters& r = kRegisters[g];
        // Reset is asserted before the clocks stop, the same order as mivo_hal_bus_disable; WWDG
        // and the RTC APB interface have no reset bit, so they are only unclocked.
        SET_BIT(RCC->*r.rstr, apb_mask(g) & ~r.no_reset);
        CLEAR_BIT(RCC->*r.enr, apb_mask(g));
    }
}

void mivo_hal_bus_deinit_early(void) {
    mivo::CriticalSection critical;
    for (BusGroup g : kApbGroups) {
        const BusRegisters& r = kRegisters[g];
        // The opposite of mivo_hal_bus_init_early: every listed APB peripheral ends up clocked and
        // out of reset, with enable before release as in mivo_hal_bus_enable.
        SET_BIT(RCC->*r.enr, apb_mask(g));
        CLEAR_BIT(RCC->*r.rstr, apb_mask(g) & ~r.no_reset);
    }
}

}  // extern "C"
