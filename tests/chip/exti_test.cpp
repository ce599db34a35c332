// EXTI lines 0..15: a pin's input edges latch in RPR1/FPR1 only on the line
// routed to its port and only for the selected trigger; IMR1 decides whether
// the line's vector fires; flags clear by writing 1.
#include <vector>

#include "chip_test.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {
std::vector<uint32_t> g_exti6;  // RPR1 << 16 | FPR1 as each EXTI6 entry saw them
int g_exti3_hits;
}  // namespace

extern "C" void EXTI6_IRQHandler(void) {
    uint32_t r = EXTI->RPR1, f = EXTI->FPR1;
    g_exti6.push_back(((r & 0xFFFFU) << 16) | (f & 0xFFFFU));
    EXTI->RPR1 = r & (1U << 6);
    EXTI->FPR1 = f & (1U << 6);
}
extern "C" void EXTI3_IRQHandler(void) {
    g_exti3_hits++;
    EXTI->RPR1 = 1U << 3;
}

namespace {
void ports_on() { RCC->AHB2ENR1 = RCC->AHB2ENR1 | RCC_AHB2ENR1_GPIOAEN | RCC_AHB2ENR1_GPIOCEN; }

// PC6 as a plain input on EXTI line 6 (port C = 2).
void route_pc6(uint32_t rising, uint32_t falling) {
    GPIOC->MODER = GPIOC->MODER & ~(3U << 12);
    EXTI->EXTICR[1] = (EXTI->EXTICR[1] & ~(0xFFU << 16)) | (2U << 16);
    EXTI->RTSR1 = rising ? (1U << 6) : 0;
    EXTI->FTSR1 = falling ? (1U << 6) : 0;
}

// The edges come from a device model; __ISB() lets the CPU take what they
// raised before the next one.
void pulse_pc6_low() {
    vc::chip_gpio_set_input(2, 6, false);
    __ISB();
    vc::chip_gpio_set_input(2, 6, true);
    __ISB();
}

class ExtiTest : public ChipTest {};
}  // namespace

TEST_F(ExtiTest, EdgesLatchPerTriggerAndFireOnlyWhenUnmasked) {
    g_exti6.clear();
    uint32_t masked_fpr = 0, masked_rpr = 0, after_clear = 0;
    run([&] {
        ports_on();
        vc::chip_gpio_set_input(2, 6, true);  // the line idles high
        route_pc6(false, true);
        NVIC_EnableIRQ(EXTI6_IRQn);
        // Masked: the falling edge latches but nothing fires; the rising edge
        // has no trigger and latches nothing.
        pulse_pc6_low();
        masked_fpr = EXTI->FPR1;
        masked_rpr = EXTI->RPR1;
        EXTI->FPR1 = 1U << 6;
        after_clear = EXTI->FPR1;
        EXTI->IMR1 = 1U << 6;
        pulse_pc6_low();
        // Both edges: one entry per edge, each with its own flag.
        route_pc6(true, true);
        pulse_pc6_low();
    });
    EXPECT_EQ(masked_fpr, 1U << 6);
    EXPECT_EQ(masked_rpr, 0U);
    EXPECT_EQ(after_clear, 0U);
    std::vector<uint32_t> want = {1U << 6, 1U << 6, (1U << 6) << 16};
    EXPECT_EQ(g_exti6, want);
}

TEST_F(ExtiTest, LineFollowsOnlyThePortRoutedToIt) {
    g_exti3_hits = 0;
    uint32_t rpr = 1;
    run([&] {
        ports_on();
        GPIOA->MODER = GPIOA->MODER & ~(3U << 6);  // PA3 and PC3 inputs
        GPIOC->MODER = GPIOC->MODER & ~(3U << 6);
        EXTI->EXTICR[0] = 2U << 24;  // line 3 <- port C
        EXTI->RTSR1 = 1U << 3;
        EXTI->IMR1 = 1U << 3;
        NVIC_EnableIRQ(EXTI3_IRQn);
        vc::chip_gpio_set_input(0, 3, true);  // PA3 rises: not routed
        rpr = EXTI->RPR1;
        vc::chip_gpio_set_input(2, 3, true);  // PC3 rises
        __ISB();
        // An output pin drives its own input stage: PC3 back low and high.
        GPIOC->BSRR = 1U << (3 + 16);
        GPIOC->MODER = (GPIOC->MODER & ~(3U << 6)) | (1U << 6);
        GPIOC->BSRR = 1U << 3;
        // A software trigger latches the rising flag whatever the pin does.
        EXTI->SWIER1 = 1U << 3;
        __ISB();
    });
    EXPECT_EQ(rpr, 0U);
    EXPECT_EQ(g_exti3_hits, 3);
}
