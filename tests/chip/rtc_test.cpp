// RTC calendar, shadow registers, write protection, backup domain and the
// LSE clock-security event.
#include "chip_test.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {
uint32_t g_tamper_irqs, g_lse_css_seen;
}

extern "C" void TAMP_IRQHandler(void) {
    g_tamper_irqs++;
    if (RCC->BDCR & RCC_BDCR_LSECSSD) {
        g_lse_css_seen++;
        CLEAR_BIT(RCC->BDCR, RCC_BDCR_LSECSSON);
    }
}

namespace {
// The early RTC bring-up: LSE on, RTC clocked from it, enabled.
void rtc_bring_up() {
    SET_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
    SET_BIT(PWR->DBPR, PWR_DBPR_DBP);
    SET_BIT(RCC->APB3ENR, RCC_APB3ENR_RTCAPBEN);
    if ((RCC->BDCR & RCC_BDCR_RTCSEL) != RCC_BDCR_RTCSEL_0) {
        SET_BIT(RCC->BDCR, RCC_BDCR_BDRST);
        CLEAR_BIT(RCC->BDCR, RCC_BDCR_BDRST);
        SET_BIT(RCC->BDCR, RCC_BDCR_LSEON);
        while (!(RCC->BDCR & RCC_BDCR_LSERDY)) {
        }
        MODIFY_REG(RCC->BDCR, RCC_BDCR_RTCSEL, RCC_BDCR_RTCSEL_0);
    }
    SET_BIT(RCC->BDCR, RCC_BDCR_RTCEN);
}

void rtc_unlock() {
    RTC->WPR = 0xCA;
    RTC->WPR = 0x53;
}

// Sets the calendar in init mode (BCD values).
void rtc_set(uint32_t tr, uint32_t dr) {
    rtc_unlock();
    SET_BIT(RTC->ICSR, RTC_ICSR_INIT);
    while (!(RTC->ICSR & RTC_ICSR_INITF)) {
    }
    RTC->PRER = (127U << RTC_PRER_PREDIV_A_Pos) | 255U;
    RTC->TR = tr;
    RTC->DR = dr;
    CLEAR_BIT(RTC->ICSR, RTC_ICSR_INIT);
    RTC->WPR = 0xFF;
}

// The firmware's synchronised read.
void rtc_read(uint32_t* tr, uint32_t* dr, uint32_t* ssr) {
    while (!(RTC->ICSR & RTC_ICSR_RSF)) {
    }
    __disable_irq();
    *ssr = RTC->SSR;
    *tr = RTC->TR;
    *dr = RTC->DR;
    RTC->ICSR = ~RTC_ICSR_RSF;
    __enable_irq();
}
}  // namespace

class RtcTest : public ChipTest {};

TEST_F(RtcTest, CalendarTicksFromTheLseAndCarriesIntoTheNextYear) {
    uint32_t tr, dr, ssr;
    run([&] {
        rtc_bring_up();
        EXPECT_GE(vcpu_time_ns(), 2000000000U);  // LSE start-up at the lowest drive
        rtc_set(0x235958, 0x00256C31 | (3U << RTC_DR_WDU_Pos));  // Wed 2025-12-31 23:59:58
        wait_until(vcpu_time_ns() + 2500000000ULL);
        rtc_read(&tr, &dr, &ssr);
    });
    EXPECT_EQ(tr, 0x000000U);  // 00:00:00 (2.5 s later)
    EXPECT_EQ(dr & ~RTC_DR_WDU_Msk, 0x00260101U);
    EXPECT_EQ((dr & RTC_DR_WDU_Msk) >> RTC_DR_WDU_Pos, 4U);
    EXPECT_NEAR(double(ssr), 127.0, 2);  // half a second left in the sub-second down-counter
}

TEST_F(RtcTest, ShadowRegistersNeedResyncAfterClearingRsf) {
    run([] {
        rtc_bring_up();
        rtc_set(0x120000, 0x00260101 | (4U << RTC_DR_WDU_Pos));
        while (!(RTC->ICSR & RTC_ICSR_RSF)) {
        }
        RTC->ICSR = ~RTC_ICSR_RSF;
        EXPECT_FALSE(RTC->ICSR & RTC_ICSR_RSF);
        uint64_t t0 = vcpu_time_ns();
        while (!(RTC->ICSR & RTC_ICSR_RSF)) {
        }
        // Copies happen every two RTCCLK periods (61 us).
        EXPECT_LE(vcpu_time_ns() - t0, 62000U);
        // Reading SSR freezes TR and DR until DR is read.
        uint32_t ss = RTC->SSR;
        wait_until(vcpu_time_ns() + 1500000000ULL);
        uint32_t tr = RTC->TR;
        (void)(uint32_t)RTC->DR;
        EXPECT_EQ(tr, 0x120000U) << ss;
        EXPECT_EQ((uint32_t)RTC->TR, 0x120001U);
    });
}

TEST_F(RtcTest, WritesNeedBackupAccessAndTheKeys) {
    run([] {
        rtc_bring_up();
        rtc_set(0x101010, 0x00260101 | (4U << RTC_DR_WDU_Pos));
        // Without the keys INIT cannot be entered.
        SET_BIT(RTC->ICSR, RTC_ICSR_INIT);
        EXPECT_FALSE(RTC->ICSR & RTC_ICSR_INIT);
        // Without backup-domain access neither RTC nor backup registers change.
        TAMP->BKP3R = 0x1234;
        CLEAR_BIT(PWR->DBPR, PWR_DBPR_DBP);
        TAMP->BKP3R = 0x5678;
        rtc_unlock();
        SET_BIT(RTC->ICSR, RTC_ICSR_INIT);
        EXPECT_FALSE(RTC->ICSR & RTC_ICSR_INIT);
        EXPECT_EQ((uint32_t)TAMP->BKP3R, 0x1234U);
        // A wrong key relocks.
        SET_BIT(PWR->DBPR, PWR_DBPR_DBP);
        RTC->WPR = 0xCA;
        RTC->WPR = 0x11;
        RTC->WPR = 0x53;
        SET_BIT(RTC->ICSR, RTC_ICSR_INIT);
        EXPECT_FALSE(RTC->ICSR & RTC_ICSR_INIT);
    });
}

TEST_F(RtcTest, BackupDomainSurvivesResetAndProcessButNotBdrst) {
    run([] {
        rtc_bring_up();
        rtc_set(0x080000, 0x00260101 | (4U << RTC_DR_WDU_Pos));
        TAMP->BKP0R = 4337;
        TAMP->BKP31R = 0xCAFEF00D;
        wait_until(vcpu_time_ns() + 10000000000ULL);  // 10 s
    });
    reopen();  // a new process on the same state folder
    uint32_t tr = 0, bk0 = 0, bk31 = 0;
    uint64_t lse_wait = 0;
    run([&] {
        SET_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
        SET_BIT(RCC->APB3ENR, RCC_APB3ENR_RTCAPBEN);
        uint64_t t0 = vcpu_time_ns();
        EXPECT_EQ(RCC->BDCR & RCC_BDCR_RTCSEL, RCC_BDCR_RTCSEL_0);
        while (!(RCC->BDCR & RCC_BDCR_LSERDY)) {
        }
        lse_wait = vcpu_time_ns() - t0;
        uint32_t dr, ssr;
        rtc_read(&tr, &dr, &ssr);
        bk0 = TAMP->BKP0R;
        bk31 = TAMP->BKP31R;
        SET_BIT(PWR->DBPR, PWR_DBPR_DBP);
        SET_BIT(RCC->BDCR, RCC_BDCR_BDRST);
        EXPECT_EQ((uint32_t)TAMP->BKP0R, 0U);
        EXPECT_EQ(RCC->BDCR & (RCC_BDCR_LSEON | RCC_BDCR_RTCSEL), 0U);
    });
    EXPECT_LT(lse_wait, 1000U);  // the LSE kept running on the battery
    EXPECT_EQ(tr, 0x080010U);
    EXPECT_EQ(bk0, 4337U);
    EXPECT_EQ(bk31, 0xCAFEF00DU);
}

TEST_F(RtcTest, RtcSourceIsSelectedOnlyOnce) {
    run([] {
        rtc_bring_up();
        MODIFY_REG(RCC->BDCR, RCC_BDCR_RTCSEL, RCC_BDCR_RTCSEL_1);
        EXPECT_EQ(RCC->BDCR & RCC_BDCR_RTCSEL, RCC_BDCR_RTCSEL_0);
    });
}

TEST_F(RtcTest, LseFailureRaisesTheTamperInterrupt) {
    g_tamper_irqs = g_lse_css_seen = 0;
    run([] {
        rtc_bring_up();
        SET_BIT(RCC->BDCR, RCC_BDCR_LSECSSON);
        NVIC_SetPriority(TAMP_IRQn, 0);
        NVIC_EnableIRQ(TAMP_IRQn);
        vc::chip_inject_lse_failure(false);
        __ISB();
        EXPECT_EQ(g_tamper_irqs, 1U);
        EXPECT_FALSE(RCC->BDCR & RCC_BDCR_LSERDY);
        EXPECT_FALSE(RCC->BDCR & RCC_BDCR_LSECSSD);  // gone with LSECSSON
        // A failure while the security system is off goes unnoticed.
        vc::chip_inject_lse_failure(true);
        __ISB();
        EXPECT_EQ(g_tamper_irqs, 1U);
    });
    EXPECT_EQ(g_lse_css_seen, 1U);
}

TEST_F(RtcTest, HseFailureFallsBackToMsiAndRaisesNmi) {
    EXPECT_EQ(run([] {
        clock_to_160mhz();
        SET_BIT(RCC->CR, RCC_CR_CSSON);
        vc::chip_inject_hse_failure();
        EXPECT_EQ(vc::chip_sysclk_hz(), 4000000U);
        // The next register access takes the NMI, so the switch is read after the run.
        __ISB();
        ADD_FAILURE() << "the NMI should have halted the machine";
    }),
              VcpuStopHalt);
    EXPECT_EQ(RCC->CFGR1 & RCC_CFGR1_SWS, 0U);
    EXPECT_EQ(vc::chip_unexpected_exception(), 2);  // no NMI handler in this test: halted
}

TEST_F(RtcTest, TimeOfARunCarriesAcrossResetsExactlyOnce) {
    run([] {
        rtc_bring_up();
        rtc_set(0x000000, 0x00260101 | (4U << RTC_DR_WDU_Pos));
        wait_until(vcpu_time_ns() + 5000000000ULL);
    });
    vc::chip_reset(vc::ResetKind::Software);
    vc::chip_reset(vc::ResetKind::Pin);  // no run in between: no time passes
    run([] {
        SET_BIT(RCC->APB3ENR, RCC_APB3ENR_RTCAPBEN);
        EXPECT_EQ((uint32_t)RTC->TR, 0x000005U);
        EXPECT_TRUE(RCC->CSR & RCC_CSR_PINRSTF);
    });
}
