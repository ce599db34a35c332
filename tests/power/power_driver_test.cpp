// The firmware's I2C bus layer and BQ25798 driver on the virtual board, and
// the power service's battery model: chunked transfers and their failures,
// the charger's configuration bytes, identity, limits and decoding, the
// charge estimate and the battery state machine with its hub events.
#include <bq25798.h>
#include <bq25798/bq25798.h>
#include <gtest/gtest.h>
#include <i2c_bus.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_i2c.h>
#include <stm32u5xx.h>

#include <cmath>
#include <string>
#include <vector>

#include "../hal/hal_machine.h"
#include "power_i.h"

namespace {

namespace vc = vantrel_chip;
namespace vd = vantrel_devices;
using hal_test::ChipSession;
using hal_test::crash_report;
using hal_test::run;

// Every test reaches its devices through this one handle; device addresses are passed to the HAL
// in 8-bit form, so a 7-bit address of 0x50 is written as 0xA0.
MivoHalI2cBusHandle* const kBus = &mivo_hal_i2c_handle_1;

// A plain register file on the bus: the first byte written selects the
// register, later ones fill it; reads continue from the pointer. Every
// write after the pointer is recorded.
struct RegisterFile : vc::I2cBusDevice {
    // The default 0x6B is the 7-bit address that the identity test below reaches as
    // BQ25798_I2C_ADDRESS.
    explicit RegisterFile(uint8_t address7 = 0x6B) : address(address7) {}
    uint8_t address;
    // The array holds 512 bytes even though one pointer byte only selects 0..255, because
    // auto-increment runs past 255: a 300-byte write from register 0 fills regs[0..299].
    uint8_t regs[512] = {};
    uint16_t ptr = 0;
    // This is true only between a write start and its first byte, which becomes the pointer rather
    // than data.
    bool expect_pointer = false;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    uint8_t i2c_address() const override { return address; }
    // A read start leaves ptr alone, so a combined write-then-read (pointer, repeated start, read)
    // continues from the register that the write phase selected.
    bool i2c_start(bool read) override {
        expect_pointer = !read;
        return true;
    }
    bool i2c_write(uint8_t b) override {
        if (expect_pointer) {
            ptr = b;
            expect_pointer = false;
        } else {
            // The pointer byte is never recorded, so a transfer of n bytes leaves n - 1 entries
            // here.
            writes.emplace_back(ptr, b);
            // ptr itself keeps counting and only the index wraps, so the register after 511 is 0.
            regs[ptr++ % 512] = b;
        }
        return true;
    }
    uint8_t i2c_read() override { return regs[ptr++ % 512]; }
    void i2c_stop() override {}
};

// Attaches a device for the length of a test.
struct Attached {
    // The attach is tied to this object's lifetime. Declared after its device, it is destroyed
    // first, so the device is detached before it goes out of scope, including when an ASSERT
    // leaves the test early.
    explicit Attached(vc::I2cBusDevice* d) : device(d) { vc::chip_i2c1_attach(d); }
    ~Attached() { vc::chip_i2c1_detach(device); }
    vc::I2cBusDevice* device;
};

std::string stop_text(const hal_test::RunResult& r) { return crash_report(r.log); }

// ---- I2C bus ----------------------------------------------------------------------

TEST(I2cBus, LongTransfersRunInChunksWithReload) {
    ChipSession session;
    RegisterFile device(0x50);
    Attached attached(&device);
    // The write holds one pointer byte and 300 data bytes. 300 is more than the 255 that one STM32
    // NBYTES count can hold, so each direction has to reload at least once.
    std::vector<uint8_t> wrote(301), read_back(300);
    // Seven is odd, so any 256 consecutive bytes of this pattern are distinct, and a dropped or
    // repeated byte at a chunk boundary changes the comparison.
    for (size_t i = 0; i < wrote.size(); i++) wrote[i] = static_cast<uint8_t>(i * 7 + 1);
    // Register 0 as the pointer puts the data at regs[0..299], which is exactly where read_mem
    // from register 0 reads it back.
    wrote[0] = 0;  // register pointer
    bool tx_ok = false, rx_ok = false;
    const auto result = run([&] {
        mivo_hal_i2c_acquire(kBus);
        tx_ok = mivo_hal_i2c_tx(kBus, 0xA0, wrote.data(), wrote.size(), 50);
        rx_ok = mivo_hal_i2c_read_mem(kBus, 0xA0, 0, read_back.data(), read_back.size(), 50);
        mivo_hal_i2c_release(kBus);
    });
    // A run that completes stops with VcpuStopCondition, while a failed mivo_check stops with
    // VcpuStopHalt; the crash report says which one happened.
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_TRUE(tx_ok);
    EXPECT_TRUE(rx_ok);
    // This is 300 entries, not 301, because RegisterFile does not record the pointer byte.
    EXPECT_EQ(device.writes.size(), 300u);
    EXPECT_EQ(std::vector<uint8_t>(wrote.begin() + 1, wrote.end()), read_back);
}

TEST(I2cBus, NackStuckBusAndDeadlineFailTheTransaction) {
    ChipSession session;
    RegisterFile device;
    Attached attached(&device);
    // Each flag starts opposite to its expected outcome, so a call that never ran or never
    // assigned its result fails the test.
    bool absent = true, after_nack = false, stuck = true;
    uint64_t stuck_ns = 0;
    uint8_t value = 0;
    // This is the byte that the read after the NACK must return, which proves that the second
    // transaction really reached the device.
    device.regs[0x48] = 0x19;
    const auto result = run([&] {
        mivo_hal_i2c_acquire(kBus);
        // 0x20 is 0x10 in 8-bit form, and no device answers there, so the address phase is NACKed.
        absent = mivo_hal_i2c_read_reg_8(kBus, 0x20, 0x00, &value, 50);  // nobody at 0x10
        // The peripheral is usable again right after the NACK.
        after_nack = mivo_hal_i2c_read_reg_8(kBus, BQ25798_I2C_ADDRESS, 0x48, &value, 50);
        // With the bus held stuck, the write cannot complete, and only its 20 ms deadline ends it.
        vc::chip_i2c1_set_stuck(true);
        const uint64_t t0 = vcpu_time_ns();
        stuck = mivo_hal_i2c_write_reg_8(kBus, BQ25798_I2C_ADDRESS, 0x10, 0x00, 20);
        stuck_ns = vcpu_time_ns() - t0;
        vc::chip_i2c1_set_stuck(false);
        mivo_hal_i2c_release(kBus);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_FALSE(absent);
    EXPECT_TRUE(after_nack);
    EXPECT_EQ(value, 0x19);
    EXPECT_FALSE(stuck);
    // The time-out is in milliseconds: 20 gives at least 20,000,000 ns, and the upper bound of 25
    // ms catches a deadline that is overshot or doubled.
    EXPECT_GE(stuck_ns, 20'000'000u);
    EXPECT_LT(stuck_ns, 25'000'000u);
}

TEST(I2cBus, MisuseStops) {
    struct Case {
        const char* name;
        // Captureless lambdas convert to this plain function pointer, so each case is passed to
        // run on its own.
        void (*body)();
    } cases[] = {
        {"transfer without the bus",
         [] {
             uint8_t b = 0;
             // No acquire is made first, so the transfer breaks the rule that only the current
             // holder may use the bus.
             mivo_hal_i2c_tx(kBus, 0xD6, &b, 1, 50);
         }},
        {"release of a handle that is not current", [] { mivo_hal_i2c_release(kBus); }},
        {"time-out of 0",
         [] {
             uint8_t b = 0;
             mivo_hal_i2c_acquire(kBus);
             // The bus is held here, so only the zero time-out can trip the check.
             mivo_hal_i2c_tx(kBus, 0xD6, &b, 1, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case means that a case halted partway, with the bus still
        // acquired, leaves nothing behind for the next case.
        ChipSession session;
        const auto result = run(c.body);
        EXPECT_EQ(result.reason, VcpuStopHalt);
        EXPECT_NE(stop_text(result).find("mivo_check failed"), std::string::npos) << stop_text(result);
    }
}

// ---- charger driver on the charger model -----------------------------------------

class ChargerDriver : public ::testing::Test {
protected:
    // A 3800 mV battery model is loaded, and the charger model is built on it and put on the bus.
    // A load failure ends SetUp early, and gtest then skips the test body.
    void SetUp() override {
        vd::BatteryConfig config;
        config.initial_mv = 3800;
        battery = std::make_unique<vd::Battery>(config);
        std::string error;
        ASSERT_TRUE(battery->load(&error)) << error;
        charger = std::make_unique<vd::Bq25798>(battery.get());
        charger->attach();
    }
    void TearDown() override { charger->detach(); }
    // Members are built in declaration order, so the session exists before the charger attaches,
    // and it is destroyed after the charger and battery.
    ChipSession session;
    std::unique_ptr<vd::Battery> battery;
    std::unique_ptr<vd::Bq25798> charger;
};

TEST_F(ChargerDriver, ConfigurationWritesTheSequenceByteForByte) {
    bool init = false, reset = false, cfg = false;
    const auto result = run([&] {
        mivo_hal_i2c_acquire(kBus);
        init = bq25798_init(kBus);
        reset = bq25798_reset(kBus);
        // Writes made by init and reset are dropped, so the comparison covers set_cfg alone.
        charger->clear_writes();
        cfg = bq25798_set_cfg(kBus);
        mivo_hal_i2c_release(kBus);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_TRUE(init && reset && cfg);
    // Power-on values after REG_RST: 10 = 0x85 (watchdog 40 s), 12 = 0x00,
    // 14 = 0x16 (EN_EXTILIM, EN_IINDPM, IBAT_REG).
    const uint8_t reg10 = static_cast<uint8_t>((charger->reg(0x10) & 0xF0) | 0x08);
    // The vector compares whole, so both the order and every byte count. The 16-bit pairs are
    // written high byte first, for example 0x06, 0x07 = 0x0032 = 50, which at 10 mA per unit is
    // 500 mA.
    std::vector<std::pair<uint8_t, uint8_t>> want = {
        {0x10, reg10}, {0x28, 0xFE}, {0x29, 0xFF}, {0x2A, 0xFF}, {0x2B, 0xFF}, {0x2E, 0x80}, {0x11, 0x00},
        {0x12, 0x10},  {0x14, 0xB4}, {0x17, 0x72}, {0x18, 0x34}, {0x06, 0x00}, {0x07, 0x32},
    };
    EXPECT_EQ(charger->writes(), want);
    // The log line shows that init identified part number 3 before the configuration ran.
    EXPECT_NE(result.log.find("ret: 1 pn: 3 rev: "), std::string::npos) << result.log;
}

TEST_F(ChargerDriver, IdentityNeedsPartNumberThree) {
    struct Row {
        bool nack;
        uint8_t part;  // register 48
        bool accepted;
        const char* line;
    } rows[] = {
        {false, 0x19, true, "ret: 1 pn: 3 rev: 1"},
        {false, 0x1F, true, "ret: 1 pn: 3 rev: 7"},
        {false, 0x11, false, "ret: 1 pn: 2 rev: 1"},
        {true, 0x19, false, "ret: 0 pn: 0 rev: 0"},
    };
    // The log lines split register 0x48 into bits 5:3 and 2:0: 0x19 gives part 3, revision 1; 0x1F
    // gives 3, 7; 0x11 gives 2, 1. A NACK leaves all of them 0 and init false.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        charger->set_reg(0x48, row.part);
        charger->nack_all = row.nack;
        // This starts as the opposite of the expected result, so an init that never assigned it
        // fails the check.
        bool accepted = !row.accepted;
        const auto result = run([&] {
            mivo_hal_i2c_acquire(kBus);
            accepted = bq25798_init(kBus);
            mivo_hal_i2c_release(kBus);
        });
        ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
        EXPECT_EQ(accepted, row.accepted);
        EXPECT_NE(result.log.find(row.line), std::string::npos) << result.log;
    }
    charger->nack_all = false;
}

TEST_F(ChargerDriver, LimitsAreWrittenUpToTheirMaximumAndStopBeyond) {
    bool ok = false;
    const auto result = run([&] {
        mivo_hal_i2c_acquire(kBus);
        charger->clear_writes();
        // The && chain stops at the first false, so a failed limit skips the writes after it, and
        // the write list below would come up short.
        ok = bq25798_set_input_current_limit(kBus, 3300) && bq25798_set_charge_voltage_limit(kBus, 4200) &&
             bq25798_set_charge_current_limit(kBus, 5000);
        mivo_hal_i2c_release(kBus);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_TRUE(ok);
    // Each limit is stored at 10 units per count, high byte first. For example, 3300 mA / 10 = 330
    // = 0x014A, written as 0x01 to 0x06 and then 0x4A to 0x07.
    std::vector<std::pair<uint8_t, uint8_t>> want = {{0x06, 0x01}, {0x07, 0x4A},   // 330
                                                     {0x01, 0x01}, {0x02, 0xA4},   // 420
                                                     {0x03, 0x01}, {0x04, 0xF4}};  // 500
    EXPECT_EQ(charger->writes(), want);

    struct Case {
        const char* name;
        void (*call)();
    } beyond[] = {
        {"input 3301 mA", [] { bq25798_set_input_current_limit(kBus, 3301); }},
        {"charge 5001 mA", [] { bq25798_set_charge_current_limit(kBus, 5001); }},
        {"charge 4201 mV", [] { bq25798_set_charge_voltage_limit(kBus, 4201); }},
        {"power switch mode 4", [] { bq25798_power_switch(kBus, static_cast<Bq25798PowerSwitch>(4)); }},
        {"null status", [] { bq25798_get_charger_status(kBus, nullptr); }},
        {"null handle", [] { bq25798_reset(nullptr); }},
    };
    for (const Case& c : beyond) {
        SCOPED_TRACE(c.name);
        // The bus is never released, because every call here is expected to halt on its check
        // before returning.
        const auto r = run([&] {
            mivo_hal_i2c_acquire(kBus);
            c.call();
        });
        EXPECT_EQ(r.reason, VcpuStopHalt);
        EXPECT_NE(stop_text(r).find("mivo_check failed"), std::string::npos) << stop_text(r);
    }
}

// A NACKed write is reported as false instead of halting: a bus failure is not a misuse.
TEST_F(ChargerDriver, InputLimitReportsAFailedWrite) {
    charger->nack_all = true;
    bool ok = true;
    const auto result = run([&] {
        mivo_hal_i2c_acquire(kBus);
        ok = bq25798_set_input_current_limit(kBus, 500);
        mivo_hal_i2c_release(kBus);
    });
    // This is restored before the ASSERT, so a failed run cannot leave the charger model refusing
    // every transfer.
    charger->nack_all = false;
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    EXPECT_FALSE(ok);
}

// ---- decoding, on a register file with chosen bytes -------------------------------

TEST(ChargerDecoding, RecordsFollowTheRegisterBitsAndValuesAreSigned) {
    ChipSession session;
    RegisterFile device;
    Attached attached(&device);
    // The arrays land at 0x1B..0x1F, 0x20..0x21, 0x22..0x25, 0x31..0x36 and 0x3B..0x42.
    const uint8_t status[5] = {0x09, 0x67, 0x81, 0x22, 0x11};
    const uint8_t fault[2] = {0x41, 0x84};
    const uint8_t flags[4] = {0x01, 0x00, 0x00, 0x00};
    // IBUS -120 mA, IBAT -850 mA, VBUS 5020 mV; VBAT 3712, VSYS 3800,
    // TS 512 units, TDIE -10 degC (-20 units).
    const uint8_t adc1[6] = {0xFF, 0x88, 0xFC, 0xAE, 0x13, 0x9C};
    // ADC words are big-endian and signed. For example, 0xFCAE is 64686 - 65536 = -850, and 0xFFEC
    // is -20, which at 0.5 degC per unit gives -10 degC. A TS reading of 512 maps to 50 %.
    const uint8_t adc2[8] = {0x0E, 0x80, 0x0E, 0xD8, 0x02, 0x00, 0xFF, 0xEC};
    memcpy(device.regs + 0x1B, status, 5);
    memcpy(device.regs + 0x20, fault, 2);
    memcpy(device.regs + 0x22, flags, 4);
    memcpy(device.regs + 0x31, adc1, 6);
    memcpy(device.regs + 0x3B, adc2, 8);
    // Register 0x11 is preset to all ones, and later to all zeros, to show which bits a power
    // reset sets and which it keeps.
    device.regs[0x11] = 0xFF;
    // The records are zero-initialised, so a field the decoder does not set reads as 0.
    Bq25798ChargerStatus s = {};
    Bq25798ChargerFault f = {};
    Bq25798AdcValues a = {};
    uint32_t word = 0;
    bool ok = false;
    uint8_t reg11_from_ff = 0, reg11_from_00 = 0;
    const auto result = run([&] {
        mivo_hal_i2c_acquire(kBus);
        ok = bq25798_get_charger_status(kBus, &s) && bq25798_get_charger_fault(kBus, &f) &&
             bq25798_get_charger_irq_flags(kBus, &word) && bq25798_get_adc_values(kBus, &a);
        // The new result comes before "&& ok", so the power switch still runs even if a read
        // already failed.
        ok = bq25798_power_switch(kBus, Bq25798PowerReset) && ok;
        reg11_from_ff = device.regs[0x11];
        device.regs[0x11] = 0x00;
        ok = bq25798_power_switch(kBus, Bq25798PowerReset) && ok;
        reg11_from_00 = device.regs[0x11];
        mivo_hal_i2c_release(kBus);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    ASSERT_TRUE(ok);
    EXPECT_EQ(s.vbus_present, 1);
    EXPECT_EQ(s.power_good, 1);
    EXPECT_EQ(s.bc1_2_done_stat, 1);
    EXPECT_EQ(s.vbus_stat, Bq25798ChargerStatusVbusStatDcp);
    EXPECT_EQ(s.chg_stat, Bq25798ChargerStatusChargeStatFast);
    EXPECT_EQ(s.vbat_present_stat, 1);
    EXPECT_EQ(s.ico_stat, Bq25798ChargerStatusIcoMaximum);
    EXPECT_EQ(s.prechg_timer_stat, 1);
    EXPECT_EQ(s.adc_done_stat, 1);
    EXPECT_EQ(s.ts_hot_stat, 1);
    EXPECT_EQ(s.vbat_otg_low_stat, 1);
    EXPECT_EQ(f.vac1_ovp, 1);
    EXPECT_EQ(f.vbus_ovp, 1);
    EXPECT_EQ(f.therm_shut, 1);
    EXPECT_EQ(f.vsys_short, 1);
    EXPECT_EQ(word, static_cast<uint32_t>(Bq25798ChargerFlagVbusPresent));
    EXPECT_EQ(a.usb_i, -120);
    EXPECT_EQ(a.bat_i, -850);
    EXPECT_EQ(a.usb_v, 5020);
    EXPECT_EQ(a.bat_v, 3712);
    EXPECT_EQ(a.sys_v, 3800);
    EXPECT_NEAR(a.temp_bat_pct, 50.0, 0.01);
    EXPECT_FLOAT_EQ(a.temp_charger, -10.0f);
    EXPECT_EQ(reg11_from_ff, 0xFF);
    // Both readings fit setting bits 2:0 and leaving the rest as found: 0xFF stays 0xFF, and 0x00
    // becomes 0x07.
    EXPECT_EQ(reg11_from_00, 0x07);
}

// ---- battery model ----------------------------------------------------------------

TEST(BatteryCharge, EstimateBetweenTheTwoCurrentTables) {
    // The 21 entries cover 0..100 % in steps of 5 %. For example, 3165 mV lies halfway between
    // 3117 (10 %) and 3213 (15 %), which gives 12.5 %.
    static const uint16_t load_low[21] = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                                          3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
    EXPECT_FLOAT_EQ(get_percent(load_low, 3117), 10.0f);
    EXPECT_FLOAT_EQ(get_percent(load_low, 2600), 0.0f);
    EXPECT_FLOAT_EQ(get_percent(load_low, 4200), 100.0f);
    EXPECT_FLOAT_EQ(get_percent(load_low, 3165), 12.5f);
    struct Row {
        uint32_t mv;
        int32_t ma;
        bool charging;
        uint8_t percent;
    } rows[] = {
        {3117, -300, false, 10},   // the 300 mA table as it is
        {3104, -2500, false, 15},  // the 2500 mA table as it is
        {3117, -1400, false, 12},  // halfway between 10 % and 15.68 %
        {3117, 0, false, 9},       // below 300 mA: extrapolated past the low table
        {3475, 300, true, 15},     // charging uses the charge tables
        {3475, 300, false, 30},    // not charging: the load tables
        {3475, 0, true, 29},       // charging without current: the load tables
        {2500, -300, false, 0},
        {4300, 300, true, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.mv) + " mV " + std::to_string(row.ma) + " mA");
        // The result is truncated: 3117 mV at -1400 mA, halfway between the two tables, is 12.84
        // %, which is reported as 12.
        EXPECT_EQ(power_get_battery_charge(row.mv, row.ma, row.charging), row.percent);
    }
}

// The callback is a plain function with no context, so the events it receives are collected in
// this global.
std::vector<uint8_t> g_events;
void record_event(const void* message, void*) { g_events.push_back(static_cast<const PowerEvent*>(message)->type); }

// Starting in Normal, 3300 mV holds but 3250 drops to Low. Low then holds up to 3500 and returns
// to Normal at 3510. Critical holds at 3300 and rises to Low at 3350. Charging forces Normal even
// at 3000 mV. Each change emits Stop for the old state before Start for the new one, and a step
// without a change emits nothing.
TEST(BatteryState, TransitionsWithHysteresisAndTheirEvents) {
    struct Step {
        uint32_t mv;
        bool charging;
        PowerBatteryState state;
        std::vector<uint8_t> events;
    };
    const std::vector<std::vector<Step>> runs = {
        {{3250, false, PowerBatteryStateLow, {PowerEventBatteryNormalStop, PowerEventBatteryLowStart}},
         {3400, false, PowerBatteryStateLow, {}},
         {3500, false, PowerBatteryStateLow, {}},
         {3510, false, PowerBatteryStateNormal, {PowerEventBatteryLowStop, PowerEventBatteryNormalStart}}},
        {{3300, false, PowerBatteryStateNormal, {}},
         {3050, false, PowerBatteryStateCritical, {PowerEventBatteryNormalStop, PowerEventBatteryCriticalStart}},
         {3300, false, PowerBatteryStateCritical, {}},
         {3350, false, PowerBatteryStateLow, {PowerEventBatteryCriticalStop, PowerEventBatteryLowStart}},
         {3099, false, PowerBatteryStateCritical, {PowerEventBatteryLowStop, PowerEventBatteryCriticalStart}},
         {3600, false, PowerBatteryStateNormal, {PowerEventBatteryCriticalStop, PowerEventBatteryNormalStart}}},
        {{3000, false, PowerBatteryStateCritical, {PowerEventBatteryNormalStop, PowerEventBatteryCriticalStart}},
         {3000, true, PowerBatteryStateNormal, {PowerEventBatteryCriticalStop, PowerEventBatteryNormalStart}}},
    };
    // The three runs share one session, but each run allocates its own Power, so each starts from
    // the initial Normal state.
    ChipSession session;
    for (size_t r = 0; r < runs.size(); r++) {
        std::vector<PowerBatteryState> states;
        std::vector<std::vector<uint8_t>> events;
        const auto result = run(
            [&] {
                Power* power = power_alloc();
                // The per-step check relies on each event reaching record_event before
                // power_process_battery_state returns.
                mivo_pubsub_subscribe(power_get_pubsub(power), record_event, nullptr);
                for (const Step& step : runs[r]) {
                    // The list is cleared before every step, so each step's entry holds only the
                    // events that step caused.
                    g_events.clear();
                    power_process_battery_state(power, step.mv, step.charging);
                    states.push_back(power->battery_state);
                    events.push_back(g_events);
                }
            },
            hal_test::RunOptions{.board_init = false});
        ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
        for (size_t i = 0; i < runs[r].size(); i++) {
            SCOPED_TRACE("run " + std::to_string(r) + " step " + std::to_string(i) + ": " +
                         std::to_string(runs[r][i].mv) + " mV");
            EXPECT_EQ(states[i], runs[r][i].state);
            EXPECT_EQ(events[i], runs[r][i].events);
        }
    }
}

}  // namespace
