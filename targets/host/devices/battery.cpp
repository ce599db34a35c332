/*
 * Models a cell's charge in mAh and maps it to open-circuit voltage by linear interpolation in an
 * eleven-point table, one point per 10 % of charge. charge_mah_ is the one stored quantity:
 * voltage setters go through soc_for_ocv and end as a charge, and voltage readers derive their
 * value from it each time. flow() adds current times time to it, and load/save carry it, with the
 * capacity, in a two-line text file in the state folder.
 */
#include "battery.h"

#include <state_folder.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace vantrel_devices {

namespace {
// Open-circuit voltage at 0 %, 10 %, ... 100 % charge.
constexpr uint32_t kOcv[11] = {2800, 3450, 3600, 3680, 3730, 3780, 3850, 3930, 4010, 4100, 4200};
constexpr const char* kFile = "battery.txt";
}  // namespace

Battery::Battery(const BatteryConfig& config) : config_(config) {
    // A zero capacity would divide by zero in state_of_charge and leave an empty clamp range, so
    // it becomes 1 mAh.
    if (config_.capacity_mah == 0) config_.capacity_mah = 1;
    set_open_circuit_mv(config_.initial_mv ? config_.initial_mv : 3800);
}

uint32_t Battery::ocv_for_soc(double soc) {
    soc = std::clamp(soc, 0.0, 1.0);
    // Example: soc 0.35 gives x 3.5, i 3, f 0.5, so 3680 + 0.5 * (3730 - 3680) = 3705 mV. At soc
    // 1.0, x is 10, so i is capped at 9 with f 1, giving 4200 mV without reading past the table.
    double x = soc * 10.0;
    int i = std::min(9, static_cast<int>(x));
    double f = x - i;
    return static_cast<uint32_t>(std::lround(kOcv[i] + f * (kOcv[i + 1] - kOcv[i])));
}

double Battery::soc_for_ocv(uint32_t mv) {
    if (mv <= kOcv[0]) return 0.0;
    if (mv >= kOcv[10]) return 1.0;
    // Finds the first table step above mv and interpolates within it; 3705 mV lies between 3680
    // and 3730 at i 3, giving (3 + 25 / 50) / 10 = 0.35.
    for (int i = 0; i < 10; i++)
        if (mv < kOcv[i + 1]) return (i + double(mv - kOcv[i]) / double(kOcv[i + 1] - kOcv[i])) / 10.0;
    return 1.0;
}

double Battery::state_of_charge() const { return charge_mah_ / config_.capacity_mah; }
void Battery::set_state_of_charge(double soc) { charge_mah_ = std::clamp(soc, 0.0, 1.0) * config_.capacity_mah; }
void Battery::set_open_circuit_mv(uint32_t mv) { set_state_of_charge(soc_for_ocv(mv)); }
uint32_t Battery::open_circuit_mv() const { return ocv_for_soc(state_of_charge()); }

uint32_t Battery::voltage_mv(int32_t current_ma) const {
    // mA times ohm is mV: 1000 mA through 0.12 ohm adds 120 mV, and a discharge subtracts. A large
    // enough discharge would go negative, so the result is floored at 0.
    double v = open_circuit_mv() + current_ma * resistance_ohm();
    return v < 0 ? 0 : static_cast<uint32_t>(std::lround(v));
}

void Battery::flow(int32_t current_ma, uint64_t ns) {
    // There are 3.6e12 ns in an hour, so mA times hours is mAh; the charge is kept within
    // 0..capacity.
    double hours = double(ns) / 3.6e12;
    charge_mah_ = std::clamp(charge_mah_ + current_ma * hours, 0.0, double(config_.capacity_mah));
}

std::string Battery::path() const { return config_.state_dir + "/" + kFile; }

bool Battery::load(std::string* error) {
    // Nothing is read without a folder, and an initial voltage already applied in the constructor
    // wins over the stored charge.
    if (config_.state_dir.empty() || config_.initial_mv != 0) return true;
    std::vector<uint8_t> bytes;
    bool exists = false;
    if (!vantrel_chip::state_file_read(path(), 4096, &bytes, &exists, error)) return false;
    if (!exists) return true;  // a new state: the default charge
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string key;
    double mah = -1;
    uint32_t cap = 0;
    in >> key >> mah;
    if (key != "charge_mah" || !in) return *error = path() + ": not a battery state (charge_mah missing)", false;
    in >> key >> cap;
    if (key != "capacity_mah" || !in) return *error = path() + ": not a battery state (capacity_mah missing)", false;
    // The negated comparison also refuses a NaN charge.
    if (!(mah >= 0) || cap == 0 || mah > cap)
        return *error = path() + ": charge " + std::to_string(mah) + " mAh does not fit " + std::to_string(cap) + " mAh",
               false;
    // Only the fraction carries over: a file with 1500 of 3000 mAh loaded into a 2000 mAh pack
    // gives 1000 mAh.
    set_state_of_charge(mah / cap);
    return true;
}

bool Battery::save(std::string* error) const {
    if (config_.state_dir.empty()) return true;
    char text[96];
    // load reads back these same two key-value lines in this order.
    int n = std::snprintf(text, sizeof text, "charge_mah %.4f\ncapacity_mah %u\n", charge_mah_, config_.capacity_mah);
    return vantrel_chip::state_file_write(path(), reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n), error);
}

}  // namespace vantrel_devices
