// Rules of the hardware the models enforce: peripherals answer only while
// clocked and out of reset, the EPOD booster above 50 MHz, and the SAI and
// USB PHY clocking.
#include <cmath>
#include <functional>

#include "chip_test.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {
class RulesTest : public ChipTest {};
}  // namespace

TEST_F(RulesTest, PeripheralAnswersOnlyWhileClockedAndOutOfReset) {
    struct Case {
        const char* name;
        Reg32* enr;
        Reg32* rstr;
        uint32_t bit;
        std::function<Reg32&()> reg;
        uint32_t value;
        uint32_t reset_value;  // what the register reads after a reset pulse
    } cases[] = {
        {"GPIOC ODR", &RCC->AHB2ENR1, &RCC->AHB2RSTR1, RCC_AHB2ENR1_GPIOCEN, []() -> Reg32& { return GPIOC->ODR; },
         0x00A5U, 0},
        {"SYSCFG OTGHSPHYCR", &RCC->APB3ENR, &RCC->APB3RSTR, RCC_APB3ENR_SYSCFGEN,
         []() -> Reg32& { return SYSCFG->OTGHSPHYCR; }, 0x0DU, 0},
        {"SAI1 block A FRCR", &RCC->APB2ENR, &RCC->APB2RSTR, RCC_APB2ENR_SAI1EN,
         []() -> Reg32& { return SAI1_Block_A->FRCR; }, 0x3F1FU, 0x07U},
        {"USART2 BRR", &RCC->APB1ENR1, &RCC->APB1RSTR1, RCC_APB1ENR1_USART2EN,
         []() -> Reg32& { return USART2->BRR; }, 0x1234U, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vc::chip_reset(vc::ResetKind::PowerOn);
        run([&] {
            SET_BIT(*c.rstr, c.bit);  // held in reset, clock off: as early boot leaves it
            c.reg() = c.value;
            EXPECT_EQ((uint32_t)c.reg(), 0U) << "unclocked and in reset";
            SET_BIT(*c.enr, c.bit);
            c.reg() = c.value;
            EXPECT_EQ((uint32_t)c.reg(), 0U) << "clocked but in reset";
            CLEAR_BIT(*c.rstr, c.bit);
            EXPECT_EQ((uint32_t)c.reg(), c.reset_value) << "the lost writes left nothing behind";
            c.reg() = c.value;
            EXPECT_EQ((uint32_t)c.reg(), c.value);
            CLEAR_BIT(*c.enr, c.bit);
            EXPECT_EQ((uint32_t)c.reg(), 0U) << "clock off again";
            SET_BIT(*c.enr, c.bit);
            EXPECT_EQ((uint32_t)c.reg(), c.value) << "a clock gap keeps the registers";
            SET_BIT(*c.rstr, c.bit);
            CLEAR_BIT(*c.rstr, c.bit);
            EXPECT_EQ((uint32_t)c.reg(), c.reset_value) << "a reset pulse restores the reset value";
        });
    }
}

TEST_F(RulesTest, SystemClockAbove50MHzNeedsTheEpodBooster) {
    // Without the booster the switch to 160 MHz is refused and the run halts.
    VcpuStopReason reason = run([] { clock_to_160mhz(/*boost=*/false); });
    EXPECT_EQ(reason, VcpuStopHalt);
    EXPECT_NE(vc::chip_violation().find("EPOD booster"), std::string::npos) << vc::chip_violation();
    EXPECT_EQ(vc::chip_sysclk_hz(), 4000000U);

    vc::chip_reset(vc::ResetKind::PowerOn);
    EXPECT_EQ(vc::chip_violation(), "");
    run([] {
        clock_to_160mhz();
        EXPECT_EQ(vc::chip_sysclk_hz(), 160000000U);
    });
    EXPECT_EQ(vc::chip_violation(), "");
}

TEST_F(RulesTest, BoosterBecomesReadyOnlyWithItsClock) {
    run([] {
        SET_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
        MODIFY_REG(PWR->VOSR, PWR_VOSR_VOS, PWR_VOSR_VOS_0 | PWR_VOSR_VOS_1);
        // No PLL1 source chosen yet: the booster has no clock.
        SET_BIT(PWR->VOSR, PWR_VOSR_BOOSTEN);
        wait_until(vcpu_time_ns() + 1000000);
        EXPECT_FALSE(PWR->VOSR & PWR_VOSR_BOOSTRDY);
        // HSI16 / PLL1MBOOST 1: in range once the oscillator runs.
        RCC->PLL1CFGR = 2U << RCC_PLL1CFGR_PLL1SRC_Pos;
        SET_BIT(RCC->CR, RCC_CR_HSION);
        while (!(PWR->VOSR & PWR_VOSR_BOOSTRDY)) {
        }
        // 16 MHz / 4 is the booster's lowest input; / 8 is below it.
        MODIFY_REG(RCC->PLL1CFGR, RCC_PLL1CFGR_PLL1MBOOST, 2U << RCC_PLL1CFGR_PLL1MBOOST_Pos);
        EXPECT_TRUE(PWR->VOSR & PWR_VOSR_BOOSTRDY);
        MODIFY_REG(RCC->PLL1CFGR, RCC_PLL1CFGR_PLL1MBOOST, 4U << RCC_PLL1CFGR_PLL1MBOOST_Pos);
        EXPECT_FALSE(PWR->VOSR & PWR_VOSR_BOOSTRDY);
    });
}

namespace {
// SAI1 block A as the board's audio init sets it up: master transmitter, no
// master clock, 64-bit frames, divider `div`.
void sai_configure(uint32_t div) {
    SAI1_Block_A->CR1 = SAI_xCR1_NOMCK | (4U << SAI_xCR1_DS_Pos) | (div << SAI_xCR1_MCKDIV_Pos);
    SAI1_Block_A->FRCR = (63U << SAI_xFRCR_FRL_Pos) | (31U << SAI_xFRCR_FSALL_Pos) | SAI_xFRCR_FSDEF;
}
}  // namespace

TEST_F(RulesTest, SaiFrameRateComesFromItsKernelClock) {
    run([] {
        SET_BIT(RCC->APB2ENR, RCC_APB2ENR_SAI1EN);
        sai_configure(57);
        // Reset selector PLL2 P: not running.
        EXPECT_EQ(vc::chip_sai1_block(0).frame_rate_hz, 0.0);
        clock_to_160mhz();
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, RCC_CCIPR2_SAI1SEL_1);  // PLL1 P: 160 MHz / 2
        EXPECT_NEAR(vc::chip_sai1_block(0).frame_rate_hz, 80e6 / 57 / 64, 1e-6);
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, RCC_CCIPR2_SAI1SEL_2);  // HSI16, off
        EXPECT_EQ(vc::chip_sai1_block(0).frame_rate_hz, 0.0);
        SET_BIT(RCC->CR, RCC_CR_HSION);
        while (!(RCC->CR & RCC_CR_HSIRDY)) {
        }
        EXPECT_NEAR(vc::chip_sai1_block(0).frame_rate_hz, 16e6 / 57 / 64, 1e-6);
    });
}

TEST_F(RulesTest, SaiStopsAtTheEndOfItsFrameAndNeverWithoutAClock) {
    run([] {
        clock_to_160mhz();
        SET_BIT(RCC->APB2ENR, RCC_APB2ENR_SAI1EN);
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, RCC_CCIPR2_SAI1SEL_1);
        sai_configure(57);
        SET_BIT(SAI1_Block_A->CR1, SAI_xCR1_SAIEN);
        // Configuration is locked while the block runs.
        MODIFY_REG(SAI1_Block_A->CR1, SAI_xCR1_MCKDIV, 3U << SAI_xCR1_MCKDIV_Pos);
        EXPECT_EQ((SAI1_Block_A->CR1 & SAI_xCR1_MCKDIV) >> SAI_xCR1_MCKDIV_Pos, 57U);
        const uint64_t t0 = vcpu_time_ns();
        CLEAR_BIT(SAI1_Block_A->CR1, SAI_xCR1_SAIEN);
        EXPECT_TRUE(SAI1_Block_A->CR1 & SAI_xCR1_SAIEN);
        while (SAI1_Block_A->CR1 & SAI_xCR1_SAIEN) {
        }
        const double frame_ns = 1e9 * 57 * 64 / 80e6;  // PLL1 P is 80 MHz here
        EXPECT_NEAR(static_cast<double>(vcpu_time_ns() - t0), frame_ns, 200);

        // Started, then its kernel clock taken away: it cannot finish a frame.
        SET_BIT(SAI1_Block_A->CR1, SAI_xCR1_SAIEN);
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, 0U);  // PLL2 P, off
        CLEAR_BIT(SAI1_Block_A->CR1, SAI_xCR1_SAIEN);
        wait_until(vcpu_time_ns() + 10000000);
        EXPECT_TRUE(SAI1_Block_A->CR1 & SAI_xCR1_SAIEN);
        EXPECT_TRUE(vc::chip_sai1_block(0).enabled);
    });
}

TEST_F(RulesTest, UsbPhyRunsWithSupplyBoosterAndMatchingReference) {
    struct Case {
        const char* name;
        bool usv, booster, clksel_16mhz;
        bool powered, matches;
    } cases[] = {
        {"complete", true, true, true, true, true},
        {"VDDUSB left isolated", false, true, true, false, true},
        {"no USB booster", true, false, true, false, true},
        {"reference named 24 MHz", true, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vc::chip_reset(vc::ResetKind::PowerOn);
        run([&] {
            clock_to_160mhz();
            SET_BIT(RCC->APB3ENR, RCC_APB3ENR_SYSCFGEN);
            if (c.usv) SET_BIT(PWR->SVMCR, PWR_SVMCR_USV);
            SET_BIT(PWR->VOSR, PWR_VOSR_USBPWREN | (c.booster ? PWR_VOSR_USBBOOSTEN : 0U));
            if (c.booster) {
                while (!(PWR->VOSR & PWR_VOSR_USBBOOSTRDY)) {
                }
            }
            SYSCFG->OTGHSPHYCR = ((c.clksel_16mhz ? 0x3U : 0xAU) << SYSCFG_OTGHSPHYCR_CLKSEL_Pos) | SYSCFG_OTGHSPHYCR_EN;
            SET_BIT(RCC->AHB2ENR1, RCC_AHB2ENR1_OTGHSPHYEN | RCC_AHB2ENR1_OTGEN);
        });
        vc::ChipUsbPhy phy = vc::chip_usb_phy();
        EXPECT_EQ(phy.powered, c.powered);
        EXPECT_TRUE(phy.clocked);
        EXPECT_EQ(phy.reference_hz, 16000000U);
        EXPECT_EQ(phy.reference_matches, c.matches);
        EXPECT_EQ(phy.running, c.powered && c.matches);
    }
}
