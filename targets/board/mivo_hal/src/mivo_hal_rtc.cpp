// RTC on the LSE: 32768 Hz / (127 + 1) / (255 + 1) = 1 Hz calendar in BCD.
// Backup register 0 remembers that the calendar has been set once.
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_rtc.h>

#include "hal_common.h"

#define TAG "MivoHalRtc"

namespace {

constexpr uint32_t kPrescalerAsync = 127;
constexpr uint32_t kPrescalerSync = 255;
// Value stored in TAMP backup register 0 once the calendar has been set. Any other value makes
// mivo_hal_rtc_init load the default date.
constexpr uint32_t kInitializedMarker = 4337;
// Upper bound of one second on the wait for RSF in mivo_hal_rtc_get_datetime_ms.
constexpr uint32_t kSyncTimeoutUs = 1000000;

// Valid only for 0 to 99: 59 becomes 0x59.
uint32_t to_bcd(uint32_t value) {
    return ((value / 10U) << 4) | (value % 10U);
}

uint32_t from_bcd(uint32_t value) {
    return ((value >> 4) & 0xFU) * 10U + (value & 0xFU);
}

// Both nibbles must be decimal digits: 0x59 passes and 0x5A fails.
bool is_bcd(uint32_t value) {
    return ((value >> 4) & 0xFU) <= 9U && (value & 0xFU) <= 9U;
}

// The two keys must be written in this order; they unlock writes to the calendar and ICSR.
void write_protection_off(void) {
    WRITE_REG(RTC->WPR, 0xCAU);
    WRITE_REG(RTC->WPR, 0x53U);
}

// Any other key locks the registers again.
void write_protection_on(void) {
    WRITE_REG(RTC->WPR, 0xFFU);
}

// Spins until INITF confirms init mode; only then are TR, DR and PRER writable.
void enter_init_mode(void) {
    SET_BIT(RTC->ICSR, RTC_ICSR_INIT);
    while (!READ_BIT(RTC->ICSR, RTC_ICSR_INITF)) {
    }
}

void exit_init_mode(void) {
    CLEAR_BIT(RTC->ICSR, RTC_ICSR_INIT);
}

// The year is stored as two BCD digits above 2000, the weekday in the 3-bit field at bit 13, then
// month and day. A time of 13:05:09 gives a TR of 0x130509.
void set_datetime(const DateTime* datetime) {
    const uint8_t weekday = static_cast<uint8_t>(utz_dayofweek(datetime->year, datetime->month, datetime->dayofmonth));
    const uint32_t tr = (to_bcd(datetime->hour) << 16) | (to_bcd(datetime->minute) << 8) |
                        to_bcd(datetime->second);
    const uint32_t dr = (to_bcd(datetime->year - 2000U) << 16) | (static_cast<uint32_t>(weekday) << 13) |
                        (to_bcd(datetime->month) << 8) | to_bcd(datetime->dayofmonth);
    write_protection_off();
    enter_init_mode();
    WRITE_REG(RTC->TR, tr);
    WRITE_REG(RTC->DR, dr);
    exit_init_mode();
    write_protection_on();
}

}  // namespace

extern "C" {

// The backup domain is reset only when the RTC clock is not already RTCSEL_0. Otherwise the
// running calendar survives the reboot untouched.
void mivo_hal_rtc_init_early(void) {
    if (READ_BIT(RCC->BDCR, RCC_BDCR_RTCSEL) != RCC_BDCR_RTCSEL_0) {
        // The power interface clock is restored to its earlier state at the end of this block.
        const bool power_clock_was_off = !READ_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
        if (power_clock_was_off) SET_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
        if (!READ_BIT(PWR->DBPR, PWR_DBPR_DBP)) {
            SET_BIT(PWR->DBPR, PWR_DBPR_DBP);
            while (!READ_BIT(PWR->DBPR, PWR_DBPR_DBP)) {
            }
        }
        // The selector can only change after a backup-domain reset.
        SET_BIT(RCC->BDCR, RCC_BDCR_BDRST);
        // The reset also clears the LSE settings, so the drive level is set to 0 and the LSE is
        // restarted and awaited before the selector is written.
        CLEAR_BIT(RCC->BDCR, RCC_BDCR_BDRST);
        MODIFY_REG(RCC->BDCR, RCC_BDCR_LSEDRV, 0);
        SET_BIT(RCC->BDCR, RCC_BDCR_LSEON);
        while (!READ_BIT(RCC->BDCR, RCC_BDCR_LSERDY)) {
        }
        MODIFY_REG(RCC->BDCR, RCC_BDCR_RTCSEL, RCC_BDCR_RTCSEL_0);
        if (power_clock_was_off) CLEAR_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
    }
    // Enables the RTC, its bus clock, and that bus clock in sleep mode.
    SET_BIT(RCC->BDCR, RCC_BDCR_RTCEN);
    SET_BIT(RCC->APB3ENR, RCC_APB3ENR_RTCAPBEN);
    SET_BIT(RCC->APB3SMENR, RCC_APB3SMENR_RTCAPBSMEN);
}

void mivo_hal_rtc_deinit_early(void) {
}

void mivo_hal_rtc_init(void) {
    write_protection_off();
    enter_init_mode();
    // The synchronous prescaler goes first, as the reference manual asks.
    WRITE_REG(RTC->PRER, kPrescalerSync << RTC_PRER_PREDIV_S_Pos);
    WRITE_REG(RTC->PRER, (kPrescalerSync << RTC_PRER_PREDIV_S_Pos) | (kPrescalerAsync << RTC_PRER_PREDIV_A_Pos));
    exit_init_mode();
    write_protection_on();

    // Clears the privileged-only and secure-only restrictions on the RTC and TAMP registers.
    WRITE_REG(RTC->PRIVCFGR, 0);
    WRITE_REG(RTC->SECCFGR, 0);
    WRITE_REG(TAMP->PRIVCFGR, 0);
    WRITE_REG(TAMP->SECCFGR, 0);

    // On first use, the marker is written and the calendar is set to a fixed default date at
    // midnight, since first is zeroed apart from its date.
    if (READ_REG(TAMP->BKP0R) != kInitializedMarker) {
        WRITE_REG(TAMP->BKP0R, kInitializedMarker);
        DateTime first = {};
        first.date = utz_date_init(2026, 1, 1);
        set_datetime(&first);
    }
    MIVO_LOG_I(TAG, "Init OK");
}

void mivo_hal_rtc_set_datetime(const DateTime* datetime) {
    mivo_check(datetime);
    // The year range follows from storing the year as two BCD digits above 2000.
    mivo_check(datetime->year >= 2000 && datetime->year <= 2099);
    mivo_check(datetime->month >= 1 && datetime->month <= 12);
    mivo_check(datetime->dayofmonth >= 1 &&
               datetime->dayofmonth <=
                   datetime_get_days_per_month(datetime_is_leap_year(datetime->year), datetime->month));
    mivo_check(datetime->hour < 24 && datetime->minute < 60 && datetime->second < 60);
    set_datetime(datetime);
}

// Not for interrupt context: the RSF wait yields the thread. A missed RSF within kSyncTimeoutUs
// crashes.
void mivo_hal_rtc_get_datetime_ms(DateTime* datetime, uint16_t* millisecond) {
    mivo_check(datetime);
    mivo_check(!mivo_kernel_is_irq_or_masked());

    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(kSyncTimeoutUs);
    while (!READ_BIT(RTC->ICSR, RTC_ICSR_RSF)) {
        if (mivo_hal_cortex_timer_is_expired(timer)) mivo_crash("RTC sync timeout: RS flag not set in time");
        mivo_thread_yield();
    }

    uint32_t ssr, tr, dr;
    {
        // Keeps the SSR, TR and DR reads and the RSF clear together, so preemption cannot split
        // one snapshot.
        mivo::CriticalSection critical;
        // Reading SSR freezes the shadow registers until DR is read.
        ssr = READ_REG(RTC->SSR);
        tr = READ_REG(RTC->TR);
        dr = READ_REG(RTC->DR);
        write_protection_off();
        // With RSF cleared, the next call waits for a fresh shadow copy instead of re-reading this
        // one.
        CLEAR_BIT(RTC->ICSR, RTC_ICSR_RSF);
        write_protection_on();
    }

    // On failure, the caller gets a zeroed DateTime with month 0 and 0 ms.
    if (!mivo_hal_rtc_datetime_from_registers(tr, dr, datetime)) {
        MIVO_LOG_W(TAG, "Calendar holds no valid date: DR 0x%06lx, TR 0x%06lx", (unsigned long)dr,
                   (unsigned long)tr);
        if (millisecond) *millisecond = 0;
        return;
    }

    if (millisecond) {
        const uint32_t prediv_s = READ_BIT(RTC->PRER, RTC_PRER_PREDIV_S) >> RTC_PRER_PREDIV_S_Pos;
        const uint32_t sub = ssr & 0xFFFFU;
        // SS counts down from PREDIV_S; a value above it follows a shift.
        *millisecond = sub <= prediv_s ? static_cast<uint16_t>((prediv_s - sub) * 1000U / (prediv_s + 1U)) : 0;
    }
}

void mivo_hal_rtc_get_datetime(DateTime* datetime) {
    mivo_hal_rtc_get_datetime_ms(datetime, nullptr);
}

time_t mivo_hal_rtc_get_timestamp(void) {
    DateTime now;
    mivo_hal_rtc_get_datetime(&now);
    // A month of 0 means the registers held no valid date, since
    // mivo_hal_rtc_datetime_from_registers zeroes the output on failure.
    if (now.month == 0) return 0;
    return datetime_datetime_to_timestamp(&now);
}

// The masks leave out the weekday bits of DR and the PM bit of TR. The output is zeroed first, so
// every failing return leaves month 0.
bool mivo_hal_rtc_datetime_from_registers(uint32_t tr, uint32_t dr, DateTime* datetime) {
    mivo_check(datetime);
    *datetime = {};
    const uint32_t fields[] = {(dr >> 16) & 0xFFU, (dr >> 8) & 0x1FU, dr & 0x3FU,
                               (tr >> 16) & 0x3FU, (tr >> 8) & 0x7FU, tr & 0x7FU};
    for (const uint32_t field : fields) {
        if (!is_bcd(field)) return false;
    }
    DateTime result = {};
    result.year = static_cast<uint16_t>(2000U + from_bcd(fields[0]));
    result.month = static_cast<uint8_t>(from_bcd(fields[1]));
    result.dayofmonth = static_cast<uint8_t>(from_bcd(fields[2]));
    result.hour = static_cast<uint8_t>(from_bcd(fields[3]));
    result.minute = static_cast<uint8_t>(from_bcd(fields[4]));
    result.second = static_cast<uint8_t>(from_bcd(fields[5]));
    // The weekday formula only takes a valid month.
    if (!datetime_validate_datetime(&result)) return false;
    // The weekday is recomputed from the date rather than taken from the DR field.
    result.dayofweek = static_cast<uint8_t>(utz_dayofweek(result.year, result.month, result.dayofmonth));
    *datetime = result;
    return true;
}

}  // extern "C"
