// I2C1: controller transfers against a small register-file device on the
// bus, as a charger or sensor driver would run them.
#include <vector>

#include "chip_test.h"
#include "i2c_bus.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {
// A device with an address pointer: the first written byte selects the
// register, the following ones fill it; reads continue from the pointer.
struct RegisterDevice : vc::I2cBusDevice {
    uint8_t addr = 0x6B;
    uint8_t regs[256] = {};
    uint8_t ptr = 0;
    bool first = false;
    int nack_after = -1;  // NACK the n-th written byte of a transfer
    int written = 0;
    std::vector<std::string> log;
    uint8_t i2c_address() const override { return addr; }
    bool i2c_start(bool read) override {
        log.push_back(read ? "R" : "W");
        first = !read;
        written = 0;
        return true;
    }
    bool i2c_write(uint8_t b) override {
        // nack_after counts from zero and written counts every byte offered, including the refused
        // one. With nack_after 1, bytes 0 and 2 are accepted and byte 1 is refused.
        if (nack_after >= 0 && written++ == nack_after) return false;
        // After a write START the first accepted byte sets the register pointer. Reads never clear
        // first, so a read after a repeated START continues from the pointer the write just set.
        if (first) {
            ptr = b;
            first = false;
        } else {
            regs[ptr++] = b;
        }
        return true;
    }
    uint8_t i2c_read() override { return regs[ptr++]; }
    void i2c_stop() override { log.push_back("P"); }
};

// 4 MHz PCLK1 after reset; SCLL 19, SCLH 15: 40 kernel clocks = 10 us a bit.
constexpr uint32_t kTiming = (15U << 8) | 19U;

// The RCC enable comes first because an unclocked peripheral drops writes. PE is set last, after
// TIMINGR.
void i2c_on() {
    RCC->APB1ENR1 = RCC->APB1ENR1 | RCC_APB1ENR1_I2C1EN;
    I2C1->TIMINGR = kTiming;
    I2C1->CR1 = I2C_CR1_PE;
}

// Returns false on NACK.
bool wait_flag(uint32_t flag) {
    // Returns only once NACKF or the flag is set, with no deadline. NACKF is tested first, so it
    // wins if both flags are up.
    for (;;) {
        uint32_t isr = I2C1->ISR;
        if (isr & I2C_ISR_NACKF) return false;
        if (isr & flag) return true;
    }
}

// NBYTES holds at most 255, so longer transfers go in chunks joined by RELOAD, and only the first
// chunk carries START. For n = 256: a chunk of 255 with RELOAD, a wait for TCR, then a final chunk
// of 1 with AUTOEND.
bool write_bytes(uint8_t addr7, const uint8_t* data, uint32_t n, bool autoend) {
    uint32_t done = 0;
    while (true) {
        uint32_t chunk = n - done > 255 ? 255 : n - done;
        uint32_t cr2 = (chunk << I2C_CR2_NBYTES_Pos) | (n - done > 255 ? I2C_CR2_RELOAD : 0) |
                       (autoend && n - done <= 255 ? I2C_CR2_AUTOEND : 0);
        // The 7-bit address goes in bits 7:1 of SADD, hence the shift.
        if (done == 0)
            I2C1->CR2 = cr2 | (uint32_t{addr7} << 1) | I2C_CR2_START;
        else
            I2C1->CR2 = cr2 | (uint32_t{addr7} << 1);
        for (uint32_t i = 0; i < chunk; i++) {
            if (!wait_flag(I2C_ISR_TXIS)) return false;
            I2C1->TXDR = data[done + i];
        }
        done += chunk;
        if (done == n) break;
        if (!wait_flag(I2C_ISR_TCR)) return false;
    }
    // With AUTOEND the transfer ends on STOPF. Without it, TC holds the bus so a repeated START
    // can follow.
    return wait_flag(autoend ? I2C_ISR_STOPF : I2C_ISR_TC);
}

// n must fit NBYTES (at most 255), since this has no reload path. The read ends on STOPF.
bool read_bytes(uint8_t addr7, uint8_t* data, uint32_t n) {
    I2C1->CR2 = (n << I2C_CR2_NBYTES_Pos) | I2C_CR2_AUTOEND | I2C_CR2_RD_WRN | (uint32_t{addr7} << 1) |
                I2C_CR2_START;
    for (uint32_t i = 0; i < n; i++) {
        if (!wait_flag(I2C_ISR_RXNE)) return false;
        data[i] = static_cast<uint8_t>(I2C1->RXDR);
    }
    return wait_flag(I2C_ISR_STOPF);
}
}  // namespace

class I2cTest : public ChipTest {
protected:
    RegisterDevice dev;
    void SetUp() override {
        ChipTest::SetUp();
        vc::chip_i2c1_attach(&dev);
    }
};

TEST_F(I2cTest, RegisterWriteThenReadWithRepeatedStartAndTiming) {
    uint64_t write_ns = 0;
    uint8_t got[3] = {};
    bool ok_w = false, ok_r = false;
    run([&] {
        i2c_on();
        const uint8_t w[] = {0x10, 0xAA, 0x55, 0x0F};
        uint64_t t0 = vcpu_time_ns();
        ok_w = write_bytes(0x6B, w, 4, true);
        write_ns = vcpu_time_ns() - t0;
        // Clears the STOPF from the first write. A stale STOPF would let read_bytes return before
        // its bytes arrive.
        I2C1->ICR = I2C_ICR_STOPCF;
        // Register pointer write without STOP, then a repeated START to read.
        const uint8_t reg = 0x10;
        // Byte 0x10 sets the pointer. The read then starts at register 0x10, which the first write
        // filled with AA 55 0F.
        ok_r = write_bytes(0x6B, &reg, 1, false) && read_bytes(0x6B, got, 3);
    });
    EXPECT_TRUE(ok_w);
    EXPECT_TRUE(ok_r);
    EXPECT_EQ(got[0], 0xAA);
    EXPECT_EQ(got[1], 0x55);
    EXPECT_EQ(got[2], 0x0F);
    // START+address+ACK (10 bits), 4 bytes of 9 bits, STOP (1 bit): 47 bits of 10 us.
    EXPECT_GE(write_ns, 470000u);
    // 10 + 4 x 9 + 1 = 47 bits at 10 us = 470000 ns, and the upper bound allows less than one more
    // bit.
    EXPECT_LT(write_ns, 480000u);
    // No P between the second W and R, so the read used a repeated START.
    EXPECT_EQ(dev.log, (std::vector<std::string>{"W", "P", "W", "R", "P"}));
}

TEST_F(I2cTest, ReloadCarriesTransfersAbove255Bytes) {
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    data[0] = 0;  // register pointer
    bool ok = false;
    // Only 256 of the 600 bytes are sent: one over 255, so exactly one reload. Byte 0 selects
    // register 0, and the other 255 bytes land in regs 0..254.
    run([&] { i2c_on(), ok = write_bytes(0x6B, data.data(), 256, true); });
    EXPECT_TRUE(ok);
    for (int i = 1; i < 256; i++) EXPECT_EQ(dev.regs[i - 1], data[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(vc::chip_i2c1_bytes_moved(), 256u);
}

TEST_F(I2cTest, NackOnAddressOrDataSendsStop) {
    bool addr_ok = true, data_ok = true;
    uint32_t isr_after = 0;
    // Refuses the second byte of each write.
    dev.nack_after = 1;
    run([&] {
        i2c_on();
        const uint8_t w[] = {0x01, 0x02, 0x03};
        addr_ok = write_bytes(0x22, w, 3, true);  // nobody at 0x22
        // Waits for the STOP the controller sends after a NACK before clearing flags. A stale
        // NACKF would make the next wait_flag fail at once.
        while (!(I2C1->ISR & I2C_ISR_STOPF)) {
        }
        I2C1->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
        data_ok = write_bytes(0x6B, w, 3, true);
        while (!(I2C1->ISR & I2C_ISR_STOPF)) {
        }
        isr_after = I2C1->ISR;
    });
    EXPECT_FALSE(addr_ok);
    EXPECT_FALSE(data_ok);
    EXPECT_TRUE(isr_after & I2C_ISR_NACKF);
    EXPECT_FALSE(isr_after & I2C_ISR_BUSY);
    // Pointer byte 0x01 was accepted, and the refused 0x02 would have gone into regs[0x01].
    EXPECT_EQ(dev.regs[0x01], 0x00);  // second byte was refused
    EXPECT_EQ(dev.log.back(), "P");
}

TEST_F(I2cTest, StuckBusKeepsBusyAndNeverStarts) {
    // Set before the run, so START is never sent on the wire.
    vc::chip_i2c1_set_stuck(true);
    uint32_t isr = 0;
    run([&] {
        i2c_on();
        I2C1->CR2 = (1U << I2C_CR2_NBYTES_Pos) | I2C_CR2_AUTOEND | (0x6BU << 1) | I2C_CR2_START;
        uint64_t t0 = vcpu_time_ns();
        while (vcpu_time_ns() - t0 < 5000000) isr = I2C1->ISR;  // a driver's 5 ms deadline
        I2C1->CR1 = 0;  // software reset releases the block
        // The top bit records whether BUSY survived clearing PE, kept apart from the ISR bits
        // sampled during the deadline.
        isr = isr | (I2C1->ISR & I2C_ISR_BUSY ? 0x80000000U : 0);
    });
    EXPECT_TRUE(isr & I2C_ISR_BUSY);
    EXPECT_FALSE(isr & (I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_STOPF));
    EXPECT_FALSE(isr & 0x80000000U);
    EXPECT_TRUE(dev.log.empty());
}
