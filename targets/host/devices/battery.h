// Battery: a one-cell lithium-ion pack behind the charger model (bq25798.h).
//
// Principle of operation
// ----------------------
// The pack holds a charge in mAh out of its capacity. Its open-circuit
// voltage follows the state of charge along a typical Li-ion curve (2800 mV
// empty, 4200 mV full); the terminal voltage adds the current through an
// internal resistance (positive current charges). flow() moves charge for a
// current over a stretch of virtual time. The charge is kept in
// <state>/battery.txt across runs; a run given an initial voltage starts
// from the charge that voltage stands for instead.
#pragma once

#include <stdint.h>

#include <string>

namespace vantrel_devices {

struct BatteryConfig {
    std::string state_dir;          // "" keeps the charge in memory only
    bool present = true;
    uint32_t capacity_mah = 3000;
    uint32_t initial_mv = 0;        // 0: the state's charge (a new state: 3800 mV)
    double temperature_c = 25.0;
    double resistance_mohm = 120.0;
};

class Battery {
public:
    explicit Battery(const BatteryConfig& config = {});
    // Takes the charge from the state folder (unless an initial voltage was
    // given); a damaged file is refused with a reason.
    bool load(std::string* error);
    bool save(std::string* error) const;

    bool present() const { return config_.present; }
    void set_present(bool present) { config_.present = present; }
    uint32_t capacity_mah() const { return config_.capacity_mah; }
    double charge_mah() const { return charge_mah_; }
    double state_of_charge() const;  // 0..1
    void set_state_of_charge(double soc);
    void set_open_circuit_mv(uint32_t mv);
    uint32_t open_circuit_mv() const;
    // Terminal voltage while `current_ma` flows (positive: charging).
    uint32_t voltage_mv(int32_t current_ma) const;
    double resistance_ohm() const { return config_.resistance_mohm / 1000.0; }
    void flow(int32_t current_ma, uint64_t ns);
    double temperature_c() const { return config_.temperature_c; }
    void set_temperature_c(double t) { config_.temperature_c = t; }

    static uint32_t ocv_for_soc(double soc);
    static double soc_for_ocv(uint32_t mv);

private:
    std::string path() const;
    BatteryConfig config_;
    double charge_mah_ = 0;
};

}  // namespace vantrel_devices
