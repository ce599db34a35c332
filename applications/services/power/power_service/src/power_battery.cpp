// The battery as the power service sees it: state of charge from voltage
// and current, and the normal/low/critical classification with hysteresis.
#include "power_i.h"

namespace {

// mV at 0 %, 5 %, ..., 100 %.
const uint16_t vbat_load_low[21] = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                                    3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
// At the heavier load the same charge reads lower. At index 10 (50 %) this table has 3563 mV,
// against 3707 mV under the light load.
const uint16_t vbat_load_high[21] = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
                                     3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
const uint16_t vbat_charge_low[21] = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
                                      3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};
// The last three entries are equal. A reading from 4200 to 4299 mV returns between 85 and 90 % at
// step 17, and from 4300 mV on, no step is above the reading, so the flat steps are never divided
// by and the result is 100 %.
const uint16_t vbat_charge_high[21] = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
                                       3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};

// The tables' currents: the estimate interpolates (and extrapolates)
// linearly between them.
constexpr float kLowCurrentMa = 300.0f;
constexpr float kHighCurrentMa = 2500.0f;

// Hysteresis: Low is entered below 3300 mV but left only above 3500 mV. Critical is entered below
// 3100 mV and moves up one level for each threshold the voltage passes.
constexpr uint32_t kCriticalBelowMv = 3100;
constexpr uint32_t kLowBelowMv = 3300;
constexpr uint32_t kNormalAboveMv = 3500;
// A stored value below this is taken to mean no reading yet, so it is replaced by the reading
// instead of averaged.
constexpr float kFilterFirstBelowMv = 2500.0f;

}  // namespace

extern "C" {

// Interpolates linearly within the 5 % step whose upper entry is the first one above value.
// Readings at or below the first entry give 0, and readings at or above the last give 100. For
// example, 3600 mV in vbat_load_low falls between 3575 and 3644, giving 40 + 5 * 25 / 69 ≈ 41.8 %.
float get_percent(const uint16_t table[21], uint32_t value) {
    if (value <= table[0]) return 0.0f;
    for (uint32_t i = 0; i < 20; i++) {
        if (value < table[i + 1]) {
            return 5.0f * static_cast<float>(i) +
                   5.0f * static_cast<float>(value - table[i]) / static_cast<float>(table[i + 1] - table[i]);
        }
    }
    return 100.0f;
}

uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging) {
    // A positive current counts as charging only when the charger also reports charging. Otherwise
    // the load tables are used.
    const bool charging = is_charging && current_ma > 0;
    const float low = get_percent(charging ? vbat_charge_low : vbat_load_low, voltage_mv);
    const float high = get_percent(charging ? vbat_charge_high : vbat_load_high, voltage_mv);
    const float magnitude = current_ma < 0 ? -static_cast<float>(current_ma) : static_cast<float>(current_ma);
    // The weight is (|I| - 300) / 2200. At 1400 mA it is 0.5, so the result lies halfway between
    // the two table results. Below 300 mA the weight is negative and the estimate extrapolates
    // past the light-load table.
    float p = low + (high - low) * (magnitude - kLowCurrentMa) / (kHighCurrentMa - kLowCurrentMa);
    if (p > 100.0f) p = 100.0f;
    // A negative estimate returns 0. Otherwise the cast truncates, so 41.8 becomes 41.
    if (p < 0.0f) return 0;
    return static_cast<uint8_t>(p);
}

// Trickle, pre-charge, fast, taper and top-off count as charging. Termination and every other
// status do not.
bool power_charger_is_charging(Bq25798ChargerStatusChargeStat stat) {
    switch (stat) {
    case Bq25798ChargerStatusChargeStatTrickle:
    case Bq25798ChargerStatusChargeStatPre:
    case Bq25798ChargerStatusChargeStatFast:
    case Bq25798ChargerStatusChargeStatTaper:
    case Bq25798ChargerStatusChargeStatTopOff: return true;
    default: return false;
    }
}

bool power_charger_is_charged(Bq25798ChargerStatusChargeStat stat) {
    return stat == Bq25798ChargerStatusChargeStatTermination;
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch (state) {
    case PowerBatteryStateNormal: return "Normal";
    case PowerBatteryStateLow: return "Low";
    case PowerBatteryStateCritical: return "Critical";
    default: return "Unknown";
    }
}

PowerBatteryState power_battery_next_state(PowerBatteryState state, uint32_t voltage_mv, bool charging) {
    // Charging always returns Normal, whatever the voltage.
    if (charging) return PowerBatteryStateNormal;
    switch (state) {
    case PowerBatteryStateNormal:
        // From Normal, a drop below 3100 mV goes straight to Critical without passing through Low.
        if (voltage_mv < kCriticalBelowMv) return PowerBatteryStateCritical;
        if (voltage_mv < kLowBelowMv) return PowerBatteryStateLow;
        return state;
    case PowerBatteryStateLow:
        if (voltage_mv > kNormalAboveMv) return PowerBatteryStateNormal;
        if (voltage_mv < kCriticalBelowMv) return PowerBatteryStateCritical;
        return state;
    case PowerBatteryStateCritical:
        if (voltage_mv > kNormalAboveMv) return PowerBatteryStateNormal;
        if (voltage_mv > kLowBelowMv) return PowerBatteryStateLow;
        return state;
    default: return state;
    }
}

// Nothing is logged or published unless the state actually changes. battery_state is updated
// between the two publishes: after the old state's Stop and before the new state's Start.
void power_process_battery_state(Power* power, uint32_t voltage_mv, bool charging) {
    mivo_check(power);
    const PowerBatteryState old_state = power->battery_state;
    const PowerBatteryState new_state = power_battery_next_state(old_state, voltage_mv, charging);
    if (new_state == old_state) return;
    mivo_log_print_format(MivoLogLevelDebug, POWER_TAG, "Battery state transition: %s -> %s",
                          power_battery_state_name(old_state), power_battery_state_name(new_state));
    // Start and Stop events of state s are 2s and 2s + 1.
    PowerEvent event = {static_cast<uint8_t>(2U * static_cast<uint32_t>(old_state) + 1U)};
    mivo_pubsub_publish(power->event_pubsub, &event);
    power->battery_state = new_state;
    event.type = static_cast<uint8_t>(2U * static_cast<uint32_t>(new_state));
    mivo_pubsub_publish(power->event_pubsub, &event);
}

// An exponential average. For example, a stored 3700 mV and a reading of 3600 mV give 3690 mV.
float power_filter_battery_voltage(float stored_mv, float reading_mv) {
    if (stored_mv < kFilterFirstBelowMv) return reading_mv;
    return 0.9f * stored_mv + 0.1f * reading_mv;
}

}  // extern "C"
