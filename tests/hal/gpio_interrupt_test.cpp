// Pin interrupts: a pin in an interrupt mode routes its EXTI line, the
// registered callback runs once per latched edge, masking drops pending
// edges, and an edge that arrives while the callback runs is not lost.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <stm32u5xx.h>

#include <string>

#include "hal_machine.h"

namespace {

using hal_test::crash_report;
using hal_test::run;

namespace vc = vantrel_chip;

int g_calls;
bool g_pulse_inside;

void count(void* context) {
    g_calls++;
    *static_cast<int*>(context) += 1;
}

// What a device does to an open-drain line pulled up: a short low pulse.
void pulse_pc6() {
    vc::chip_gpio_set_input(2, 6, false);
    __ISB();
    vc::chip_gpio_set_input(2, 6, true);
    __ISB();
}

// The callback runs while the line is still low; the charger ends that
// pulse and starts the next one before the callback returns.
void count_and_pulse_again(void*) {
    g_calls++;
    if (g_pulse_inside) {
        g_pulse_inside = false;
        vc::chip_gpio_set_input(2, 6, true);
        vc::chip_gpio_set_input(2, 6, false);
    }
}

TEST(GpioInterrupt, CallbackRunsOncePerSelectedEdge) {
    hal_test::ChipSession session;
    int falls = -1, both = -1, after_disable = -1, after_enable = -1, context = 0;
    const auto result = run([&] {
        g_calls = 0;
        vc::chip_gpio_set_input(2, 6, true);
        mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        pulse_pc6();  // latched while masked: delivered once the line is unmasked
        mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, count, &context);
        pulse_pc6();
        pulse_pc6();
        falls = g_calls;
        mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptRiseFall, GpioPullNo, GpioSpeedLow);
        pulse_pc6();
        both = g_calls - falls;
        // Edges latched while interrupts are held are dropped by disabling.
        {
            mivo::CriticalSection critical;
            vc::chip_gpio_set_input(2, 6, false);
            vc::chip_gpio_set_input(2, 6, true);
            mivo_hal_gpio_disable_int_callback(&gpio_bq25798_irq);
        }
        __ISB();
        after_disable = g_calls;
        mivo_hal_gpio_enable_int_callback(&gpio_bq25798_irq);
        __ISB();
        pulse_pc6();
        after_enable = g_calls - after_disable;
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_EQ(falls, 3);
    EXPECT_EQ(both, 2);
    EXPECT_EQ(after_disable, falls + both);
    EXPECT_EQ(after_enable, 2);
    EXPECT_EQ(context, g_calls);
}

TEST(GpioInterrupt, EdgeDuringTheCallbackIsNotLost) {
    hal_test::ChipSession session;
    const auto result = run([&] {
        g_calls = 0;
        g_pulse_inside = true;
        vc::chip_gpio_set_input(2, 6, true);
        mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, count_and_pulse_again, nullptr);
        pulse_pc6();
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_EQ(g_calls, 2);
}

TEST(GpioInterrupt, AnotherModeReleasesTheLine) {
    hal_test::ChipSession session;
    uint32_t imr = 1, ftsr = 1;
    int context = 0;
    const auto result = run([&] {
        g_calls = 0;
        vc::chip_gpio_set_input(2, 6, true);
        mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, count, &context);
        mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInput, GpioPullNo, GpioSpeedLow);
        imr = EXTI->IMR1 & (1U << 6);
        ftsr = EXTI->FTSR1 & (1U << 6);
        pulse_pc6();
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_EQ(imr, 0U);
    EXPECT_EQ(ftsr, 0U);
    EXPECT_EQ(g_calls, 0);
}

TEST(GpioInterrupt, MisuseStops) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    } cases[] = {
        {"second callback on the same line number of another port",
         [] {
             const GpioPin pa6 = {GPIOA, 1U << 6};
             mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, count, nullptr);
             mivo_hal_gpio_add_int_callback(&pa6, count, nullptr);
         },
         "Interrupt line is busy"},
        {"null callback", [] { mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, nullptr, nullptr); },
         "Invalid argument"},
        {"pin mask with two bits",
         [] {
             const GpioPin two = {GPIOC, 0x0060};
             mivo_hal_gpio_enable_int_callback(&two);
         },
         "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hal_test::ChipSession session;
        const auto result = run(c.body);
        EXPECT_EQ(result.reason, VcpuStopHalt);
        const std::string report = crash_report(result.log);
        EXPECT_NE(report.find(c.message), std::string::npos) << report;
    }
}

}  // namespace
