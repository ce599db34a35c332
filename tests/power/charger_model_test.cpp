// The BQ25798 and battery models seen through I2C1, as the charger driver
// sees them: register file and reset, flags and the INT line, ADC values,
// charge states and the power switch actions.
#include <cmath>
#include <fstream>

#include "../chip/chip_test.h"
#include "bq25798.h"

using namespace chiptest;
namespace vc = vantrel_chip;
namespace vd = vantrel_devices;

namespace {
// Seven-bit bus address of the charger model; write_regs and read_regs shift it left by one
// because the STM32 I2C CR2 takes a 7-bit address in SADD bits 7:1.
constexpr uint8_t kAddr = 0x6B;
// Falling edges seen by EXTI6_IRQHandler; the INT test zeroes it before its run and expects
// exactly one edge for one charger pulse.
int g_exti6_falls;
}  // namespace

// The charger's INT line on PC6 reaches the CPU through EXTI line 6.
extern "C" void EXTI6_IRQHandler(void) {
    if (EXTI->FPR1 & (1U << 6)) g_exti6_falls++;
    EXTI->FPR1 = 1U << 6;
}

namespace {

// Clocks I2C1 and GPIOC before touching their registers, and clears both MODER bits of PC6 so the
// tests can read the charger's INT level from IDR. PE is set last because TIMINGR may only be
// written while the peripheral is disabled.
void i2c_on() {
    RCC->APB1ENR1 = RCC->APB1ENR1 | RCC_APB1ENR1_I2C1EN;
    RCC->AHB2ENR1 = RCC->AHB2ENR1 | RCC_AHB2ENR1_GPIOCEN;
    GPIOC->MODER = GPIOC->MODER & ~(3U << 12);  // PC6 (charger INT) as input
    I2C1->TIMINGR = (15U << 8) | 19U;
    I2C1->CR1 = I2C_CR1_PE;
}

// Spins on ISR with no time limit and returns only on the wanted flag or a NACK. On a NACK it
// waits for the stop that ends the transfer, then clears NACKF and STOPF so the next transfer
// starts with clean flags; AbsentChargerNacks depends on this false return.
bool wait(uint32_t flag) {
    for (;;) {
        uint32_t isr = I2C1->ISR;
        if (isr & I2C_ISR_NACKF) {
            while (!(I2C1->ISR & I2C_ISR_STOPF)) {
            }
            I2C1->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
            return false;
        }
        // NACK is tested before the wanted flag, so a NACK always wins even when both are set.
        if (isr & flag) return true;
    }
}

// One write transfer: the register address, then the values. NBYTES counts the address byte too,
// so {0x00, 0x96} gives 3. AUTOEND makes the hardware send STOP after the last byte, which the
// final wait then sees. Returns false if any byte is not acknowledged.
bool write_regs(uint8_t reg, std::initializer_list<uint8_t> values) {
    I2C1->CR2 = (uint32_t(values.size() + 1) << I2C_CR2_NBYTES_Pos) | I2C_CR2_AUTOEND | (kAddr << 1) | I2C_CR2_START;
    if (!wait(I2C_ISR_TXIS)) return false;
    I2C1->TXDR = reg;
    for (uint8_t v : values) {
        if (!wait(I2C_ISR_TXIS)) return false;
        I2C1->TXDR = v;
    }
    bool ok = wait(I2C_ISR_STOPF);
    // STOPF must be cleared here, or the next transfer's wait for STOPF would return at once.
    I2C1->ICR = I2C_ICR_STOPCF;
    return ok;
}

// Writes the register pointer without AUTOEND, so TC sets after that one byte and the bus is held.
// The second CR2 write then issues a repeated start in the read direction for n bytes, ending with
// an automatic STOP. n has to fit the 8-bit NBYTES field; the tests read at most 8.
bool read_regs(uint8_t reg, uint8_t* out, uint32_t n) {
    I2C1->CR2 = (1U << I2C_CR2_NBYTES_Pos) | (kAddr << 1) | I2C_CR2_START;
    if (!wait(I2C_ISR_TXIS)) return false;
    I2C1->TXDR = reg;
    // Waiting for TC rather than STOPF is what keeps this a repeated start; no STOP has been sent
    // at this point.
    if (!wait(I2C_ISR_TC)) return false;
    I2C1->CR2 = (n << I2C_CR2_NBYTES_Pos) | I2C_CR2_AUTOEND | I2C_CR2_RD_WRN | (kAddr << 1) | I2C_CR2_START;
    for (uint32_t i = 0; i < n; i++) {
        if (!wait(I2C_ISR_RXNE)) return false;
        out[i] = static_cast<uint8_t>(I2C1->RXDR);
    }
    bool ok = wait(I2C_ISR_STOPF);
    I2C1->ICR = I2C_ICR_STOPCF;
    return ok;
}

// Reads a big-endian signed 16-bit value, high byte first: {0x00, 0x96} gives 150 and {0xFF, 0x06}
// gives -250.
int16_t be16(const uint8_t* p) { return static_cast<int16_t>(p[0] << 8 | p[1]); }
}  // namespace

// Each test gets a new charger model wired to a battery that starts at 3700 mV. SetUp builds the
// charger after ChipTest::SetUp and attaches it; TearDown destroys it before ChipTest::TearDown,
// in reverse order.
class ChargerModelTest : public ChipTest {
protected:
    vd::Battery battery{[] {
        vd::BatteryConfig c;
        c.initial_mv = 3700;
        return c;
    }()};
    // Held through a pointer so it can be created only after the chip is set up and destroyed
    // before the chip is torn down.
    std::unique_ptr<vd::Bq25798> charger;
    void SetUp() override {
        ChipTest::SetUp();
        charger = std::make_unique<vd::Bq25798>(&battery);
        charger->attach();
    }
    void TearDown() override {
        charger.reset();
        ChipTest::TearDown();
    }
};

TEST_F(ChargerModelTest, PartInformationAndRegisterResetRestoreDefaults) {
    // reg09 starts at 0xFF so that a read which never happens cannot pass the 0x05 check.
    uint8_t part = 0, ichg[2] = {}, after[2] = {}, reg09 = 0xFF;
    run([&] {
        i2c_on();
        read_regs(0x48, &part, 1);
        // Going by the checks below, the charge current is in 10 mA counts: 1500 mA is written as
        // 150, and the reset value 100 means 1000 mA.
        write_regs(0x03, {0x00, 0x96});  // 1500 mA
        read_regs(0x03, ichg, 2);
        write_regs(0x09, {0x40});  // REG_RST
        read_regs(0x03, after, 2);
        read_regs(0x09, &reg09, 1);
    });
    // Bits 5 to 3 of the part information register.
    EXPECT_EQ((part >> 3) & 7, 3);  // PN 3
    EXPECT_EQ(be16(ichg), 150);
    EXPECT_EQ(be16(after), 100);  // back to 1000 mA
    EXPECT_EQ(reg09, 0x05);       // REG_RST reads back 0
}

TEST_F(ChargerModelTest, UsbPlugRaisesFlagPulsesIntAndFlagsClearOnRead) {
    charger->set_usb(vd::UsbInput::None);
    uint8_t flags1[4] = {}, flags2[4] = {}, status[5] = {};
    bool int_low = false, int_high_after = false;
    uint64_t pulse_ns = 0;
    g_exti6_falls = 0;
    run([&] {
        i2c_on();
        EXTI->EXTICR[1] = 2U << 16;  // line 6 <- port C, falling edge, unmasked
        EXTI->FTSR1 = 1U << 6;
        EXTI->IMR1 = 1U << 6;
        NVIC_EnableIRQ(EXTI6_IRQn);
        // Four mask bytes starting at 0x28. Every bit is set except bit 0 of the first byte, so
        // only that flag can pull INT low.
        write_regs(0x28, {0xFE, 0xFF, 0xFF, 0xFF});  // only VBUS present raises INT
        // The flags clear on read, so this throws away whatever the model set at start and leaves
        // only the plug event to be seen.
        read_regs(0x22, flags1, 4);                  // clear what the start left
        charger->set_usb(vd::UsbInput::Plain5V);
        // INT is active low; it is sampled right after set_usb returns, while the pulse is still
        // in progress.
        int_low = !(GPIOC->IDR & (1U << 6));
        uint64_t t0 = vcpu_time_ns();
        // Waits up to 1 ms for INT to go high again; the measured time has to fall between 250 and
        // 260 microseconds.
        while (!(GPIOC->IDR & (1U << 6)) && vcpu_time_ns() - t0 < 1000000) {
        }
        pulse_ns = vcpu_time_ns() - t0;
        int_high_after = GPIOC->IDR & (1U << 6);
        read_regs(0x22, flags1, 4);
        // A second read straight after the first must return all zero, which shows the flags
        // cleared on read.
        read_regs(0x22, flags2, 4);
        read_regs(0x1B, status, 5);
    });
    EXPECT_TRUE(int_low);
    EXPECT_TRUE(int_high_after);
    EXPECT_GE(pulse_ns, 250000u);
    EXPECT_LE(pulse_ns, 260000u);
    EXPECT_EQ(flags1[0] & 0x01, 0x01);  // VBUS present changed
    EXPECT_EQ(flags2[0] | flags2[1] | flags2[2] | flags2[3], 0);
    EXPECT_EQ(status[0] & 0x01, 0x01);
    EXPECT_EQ(status[2] & 0x01, 0x01);  // battery present
    // The model's own pulse count and the edges the CPU saw must both be one, so a plug makes a
    // single pulse.
    EXPECT_EQ(charger->int_pulses(), 1);
    EXPECT_EQ(g_exti6_falls, 1);
}

TEST_F(ChargerModelTest, AdcGivesSignedCurrentAndDieTemperatureBelowZero) {
    battery.set_temperature_c(-12.0);
    charger->set_usb(vd::UsbInput::None);
    uint8_t a[6] = {}, b[8] = {};
    run([&] {
        i2c_on();
        // Writes 0x80 to the ADC control register before the ADC values are read.
        write_regs(0x2E, {0x80});
        // Six bytes from 0x31 hold three 16-bit values; with no USB, the battery current is
        // negative because the battery is discharging.
        read_regs(0x31, a, 6);
        read_regs(0x3B, b, 8);
    });
    EXPECT_EQ(be16(a + 0), 0);     // no bus current
    EXPECT_EQ(be16(a + 2), -250);  // the system load from the battery
    EXPECT_EQ(be16(a + 4), 0);
    EXPECT_NEAR(be16(b), 3700 - 30, 5);  // 250 mA through 120 mOhm
    EXPECT_EQ(be16(b + 6), -22);         // about -11 degC in 0.5 degC units
    // The TS value is unsigned. Scaled by the test's factor, 720 counts come to about 70.3 %, just
    // above the bound.
    double ts = static_cast<uint16_t>(be16(b + 4)) * 0.0976563;
    EXPECT_GT(ts, 70.0);  // a cold NTC: a high share of REGN
}

// Each row sets the cell's open-circuit voltage, powers the charger on, writes the charge-enable
// register, starts the ADC, and reads the charge status from bits 7:5 of 0x1C along with the
// battery current.
TEST_F(ChargerModelTest, ChargeStatesFollowTheCell) {
    struct Row {
        uint32_t ocv_mv;
        uint8_t en_chg_reg0f;
        uint8_t chg_stat;
    } rows[] = {
        {2900, 0xA2, 2},  // pre-charge below 3000 mV
        {3700, 0xA2, 3},  // fast charge
        {4150, 0xA2, 4},  // taper near VREG
        {4199, 0xA2, 7},  // below ITERM: termination
        {3700, 0x82, 0},  // EN_CHG off
    };
    for (const Row& r : rows) {
        battery.set_open_circuit_mv(r.ocv_mv);
        charger->power_on();
        uint8_t s1 = 0, ib[2] = {};
        run([&] {
            i2c_on();
            write_regs(0x0F, {r.en_chg_reg0f});
            write_regs(0x2E, {0x80});
            read_regs(0x1C, &s1, 1);
            read_regs(0x33, ib, 2);
        });
        EXPECT_EQ(s1 >> 5, r.chg_stat) << r.ocv_mv;
        // The fast-charge current of 1000 mA is the reset default, the same value the
        // register-reset test reads back. Pre-charge gives 120 mA. The current is checked only in
        // these two states.
        if (r.chg_stat == 3) {
            EXPECT_EQ(be16(ib), 1000) << r.ocv_mv;
        } else if (r.chg_stat == 2) {
            EXPECT_EQ(be16(ib), 120) << r.ocv_mv;
        }
        // A power-on reset between rows keeps one row's register writes and charge state from
        // carrying into the next.
        vc::chip_reset(vc::ResetKind::PowerOn);
    }
}

// Each row writes REG11 and then sleeps forever, so the run can end only through the model's power
// action. The test checks the stop reason, the action recorded and the earliest time it took
// effect.
TEST_F(ChargerModelTest, PowerSwitchEndsTheRun) {
    struct Row {
        uint8_t reg11;
        VcpuStopReason reason;
        vd::ChargerAction action;
        uint64_t min_ns;
    } rows[] = {
        {0x03, VcpuStopPowerOff, vd::ChargerAction::Shutdown, 0},
        {0x05, VcpuStopPowerOff, vd::ChargerAction::ShipMode, 0},
        {0x07, VcpuStopReset, vd::ChargerAction::PowerCycle, 0},
        {0x06, VcpuStopReset, vd::ChargerAction::PowerCycle, 10000000000ULL},  // SDRV_DLY 0: 10 s later
    };
    for (const Row& r : rows) {
        charger->power_on();
        VcpuStopReason res = run([&] {
            i2c_on();
            write_regs(0x11, {r.reg11});
            // The CPU parks in wait-for-interrupt; any return from run has to come from the
            // charger's action.
            for (;;) vcpu_wait_for_interrupt();
        });
        EXPECT_EQ(res, r.reason) << int(r.reg11);
        EXPECT_EQ(charger->action(), r.action);
        // The simulated clock is read after the run has ended, so the row with a 10 s minimum
        // proves the power cycle was delayed.
        EXPECT_GE(vcpu_time_ns(), r.min_ns);
        // Puts the charger and chip back to power-on state before the next row.
        vc::chip_reset(vc::ResetKind::PowerOn);
    }
}

TEST_F(ChargerModelTest, AbsentChargerNacks) {
    // With nack_all set, the first wait in read_regs sees NACKF and the read returns false.
    charger->nack_all = true;
    bool ok = true;
    run([&] {
        i2c_on();
        uint8_t v;
        ok = read_regs(0x48, &v, 1);
    });
    EXPECT_FALSE(ok);
}

// Runs without a chip. mkdtemp creates a unique directory for the saved state, which is removed at
// the end.
TEST(BatteryModel, ChargeMovesAndPersists) {
    char tmpl[] = "/tmp/battery-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    vd::BatteryConfig c;
    c.state_dir = tmpl;
    c.initial_mv = 3780;  // 50 %
    vd::Battery a(c);
    // 3780 mV maps to half charge. Since 500 mAh more gives 2000 mAh, the start is 1500 mAh, which
    // implies a 3000 mAh capacity.
    EXPECT_NEAR(a.state_of_charge(), 0.5, 0.001);
    // 3600 s × 10^9 / 3 ns is 1200 s, a third of an hour; 1500 mA for a third of an hour is 500
    // mAh.
    a.flow(1500, 3600ULL * 1000000000ULL / 3);  // 500 mAh in
    EXPECT_NEAR(a.charge_mah(), 2000.0, 0.01);
    std::string err;
    ASSERT_TRUE(a.save(&err)) << err;
    // b is not seeded at 3780 mV, so its 2000 mAh can only come from the file that a saved.
    c.initial_mv = 0;
    vd::Battery b(c);
    ASSERT_TRUE(b.load(&err)) << err;
    EXPECT_NEAR(b.charge_mah(), 2000.0, 0.01);
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before bad.load reads a charge larger than the capacity.
        std::ofstream(std::string(tmpl) + "/battery.txt") << "charge_mah 5000\ncapacity_mah 3000\n";
    }
    vd::Battery bad(c);
    EXPECT_FALSE(bad.load(&err));
    // The load must fail with a message containing "does not fit".
    EXPECT_NE(err.find("does not fit"), std::string::npos);
    std::filesystem::remove_all(tmpl);
}
