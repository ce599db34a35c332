// SPI1/SPI2 as a master: frames to a device on the bus, their timing from the
// kernel clock and prescaler, the status flags a driver waits on, and the
// configuration rules of the block.
#include <vector>

#include "chip_test.h"
#include "spi_bus.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {
// Stands in for a device on SPI bus 1 and records every frame it is handed, the frame's end time
// and the last wire settings, so tests can check both content and timing.
struct Recorder : vc::SpiBusDevice {
    std::vector<uint32_t> frames;
    std::vector<uint64_t> end_ns;
    vc::SpiWire last;
    uint32_t answer_xor = 0;  // drives MISO with the frame XOR this, when non-zero
    bool spi_frame(uint32_t mosi, const vc::SpiWire& wire, uint32_t* miso) override {
        frames.push_back(mosi);
        end_ns.push_back(wire.end_ns);
        last = wire;
        // With answer_xor at 0 it drives nothing and returns false, so a device that echoes frames
        // unchanged cannot be modelled here.
        if (answer_xor == 0) return false;
        *miso = mosi ^ answer_xor;
        return true;
    }
};

// After reset PCLK2 = 4 MHz (MSIS); MBR 0 divides by 2: 2 MHz, 4 us a byte.
void spi1_master(uint32_t comm, uint32_t extra_cfg2 = 0, uint32_t mbr = 0) {
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_SPI1EN;
    // A DSIZE of 7 gives 8-bit frames. MBR n divides the 4 MHz clock by 2^(n+1), so mbr 1 would
    // give 1 MHz and 8 us a byte.
    SPI1->CFG1 = (7U << SPI_CFG1_DSIZE_Pos) | (mbr << SPI_CFG1_MBR_Pos);
    // SSI is raised before CFG2 selects master with software select. With SSM, a low SSI reads as
    // an active select and gives a mode fault, as the BlockRules row shows.
    SPI1->CR1 = SPI_CR1_SSI;
    // CFG2 is written while SPE is still clear, because configuration writes are refused once SPE
    // is set. Both CPOL and CPHA are set. A comm of 1 is transmit-only and 0 is full duplex.
    SPI1->CFG2 = SPI_CFG2_MASTER | SPI_CFG2_SSM | SPI_CFG2_CPOL | SPI_CFG2_CPHA | (comm << SPI_CFG2_COMM_Pos) |
                 extra_cfg2;
}

// Each byte waits for TXP, which only means there is FIFO room, and the final wait is for TXC,
// which means every byte has left the wire. SPE and CSTART must already be set, or TXC never comes
// and the run hangs, as PollingWithoutCstartIsAHang shows. With n of 0 it only waits for TXC.
void send(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; i++) {
        while (!(SPI1->SR & SPI_SR_TXP)) {
        }
        SPI1->TXDR8 = data[i];
    }
    while (!(SPI1->SR & SPI_SR_TXC)) {
    }
}
}  // namespace

class SpiTest : public ChipTest {
protected:
    Recorder dev;
    void SetUp() override {
        ChipTest::SetUp();
        // The device is attached only after the base fixture's SetUp has run.
        vc::chip_spi_attach(1, &dev);
    }
};

TEST_F(SpiTest, TransmitOnlyMasterSendsBytesAtThePrescaledRate) {
    uint64_t t0 = 0, t_done = 0;
    uint32_t sr_idle = 0, sr_full = 0;
    std::vector<uint8_t> data(40);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(0xA0 + i);
    run([&] {
        spi1_master(1);
        SPI1->CR1 = SPI_CR1_SSI | SPI_CR1_SPE;
        // This is read after SPE but before CSTART, with the FIFO still empty, so both TXP and TXC
        // are expected to be set.
        sr_idle = SPI1->SR;
        SPI1->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
        t0 = vcpu_time_ns();
        for (int i = 0; i < 17; i++) SPI1->TXDR8 = data[static_cast<size_t>(i)];  // one on the wire, 16 queued
        // Read with 16 bytes queued and one on the wire: no FIFO room (TXP clear) and nothing
        // complete (TXC clear).
        sr_full = SPI1->SR;
        send(data.data() + 17, data.size() - 17);
        t_done = vcpu_time_ns();
    });
    EXPECT_TRUE(sr_idle & SPI_SR_TXP);
    EXPECT_TRUE(sr_idle & SPI_SR_TXC);
    EXPECT_FALSE(sr_full & SPI_SR_TXP);
    EXPECT_FALSE(sr_full & SPI_SR_TXC);
    EXPECT_EQ(dev.frames, std::vector<uint32_t>(data.begin(), data.end()));
    // The 4 MHz PCLK2 divided by 2 under MBR 0 gives 2 MHz.
    EXPECT_EQ(dev.last.bit_rate_hz, 2000000u);
    EXPECT_TRUE(dev.last.cpol && dev.last.cpha && !dev.last.lsb_first);
    ASSERT_EQ(dev.end_ns.size(), data.size());
    EXPECT_EQ(dev.end_ns[1] - dev.end_ns[0], 4000u);  // 8 bits at 2 MHz, back to back
    EXPECT_GE(t_done - t0, 40 * 4000u);
    // 40 bytes at 4000 ns each is 160000 ns, and the bound allows half a byte of slack past that.
    EXPECT_LT(t_done - t0, 40 * 4000u + 2000u);
    EXPECT_EQ(vc::chip_spi_stats(1).lost_frames, 0u);
}

// The table: each row one rule of the block that a driver can get wrong.
TEST_F(SpiTest, BlockRules) {
    struct Row {
        const char* what;
        std::function<void()> body;
        std::vector<uint32_t> frames;  // what reaches the device
        uint32_t sr_mask, sr_expect;   // SR bits after the body
    };
    // Bodies write their SR snapshot here by reference. Bits 31 and 30 are unused SR positions
    // that some rows set to record extra facts, so a single mask compare checks them too.
    uint32_t sr = 0;
    std::vector<Row> rows = {
        {"LSB first reaches the wire reversed",
         [&] {
             spi1_master(1, SPI_CFG2_LSBFRST);
             SPI1->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
             // 0x01 sent LSB first reaches the device as 0x80.
             const uint8_t b = 0x01;
             send(&b, 1);
             sr = SPI1->SR;
         },
         {0x80}, SPI_SR_TXC, SPI_SR_TXC},
        {"TSIZE ends the transfer with EOT and TXTF, CSTART clears",
         [&] {
             spi1_master(1);
             SPI1->CR2 = 3;
             SPI1->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
             const uint8_t b[3] = {1, 2, 3};
             send(b, 3);
             while (!(SPI1->SR & SPI_SR_EOT)) {
             }
             // Bit 31 records whether CSTART is still set. It is in the mask but not in the
             // expected value, so CSTART must have cleared by EOT.
             sr = SPI1->SR | (SPI1->CR1 & SPI_CR1_CSTART ? 0x80000000U : 0);
         },
         {1, 2, 3}, SPI_SR_EOT | SPI_SR_TXTF | 0x80000000U, SPI_SR_EOT | SPI_SR_TXTF},
        {"configuration is refused while SPE is set",
         [&] {
             spi1_master(1);
             SPI1->CR1 = SPI_CR1_SSI | SPI_CR1_SPE;
             SPI1->CFG1 = (15U << SPI_CFG1_DSIZE_Pos);  // ignored: still 8-bit frames
             SPI1->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
             SPI1->TXDR16 = 0x1234;  // 16 bits of 8-bit frames: two frames, low byte first
             while (!(SPI1->SR & SPI_SR_TXC)) {
             }
             sr = SPI1->SR;
         },
         {0x34, 0x12}, SPI_SR_TXC, SPI_SR_TXC},
        {"master with software select and SSI low: mode fault, nothing sent",
         [&] {
             spi1_master(1);
             SPI1->CR1 = SPI_CR1_SPE;  // SSI 0: the select input is active
             SPI1->CR1 = SPI_CR1_SPE | SPI_CR1_CSTART;
             SPI1->TXDR8 = 0x55;
             // Bit 31 stands for SPE and bit 30 for MASTER. Both are masked but not expected, so
             // the mode fault must clear both bits as well as setting MODF.
             sr = SPI1->SR | (SPI1->CR1 & SPI_CR1_SPE ? 0x80000000U : 0) |
                  (SPI1->CFG2 & SPI_CFG2_MASTER ? 0x40000000U : 0);
         },
         {}, SPI_SR_MODF | 0xC0000000U, SPI_SR_MODF},
        {"clearing SPE mid-frame cuts the frame",
         [&] {
             spi1_master(1);
             SPI1->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
             SPI1->TXDR8 = 0x11;
             SPI1->TXDR8 = 0x22;
             SPI1->CR1 = SPI_CR1_SSI;  // without waiting for TXC
             // TXC reads set once SPE is cleared, yet the expected frames are empty: a frame that
             // is cut short is never handed to the device.
             sr = SPI1->SR;
         },
         {}, SPI_SR_TXC, SPI_SR_TXC},
        {"full duplex: answers reach RXDR; a full RX FIFO overruns",
         [&] {
             // The device answers each frame inverted, so frame 0 answers 0xFF.
             dev.answer_xor = 0xFF;
             spi1_master(0);
             SPI1->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
             uint8_t b[17];
             for (int i = 0; i < 17; i++) b[i] = static_cast<uint8_t>(i);
             // Seventeen answers with none read overrun the RX FIFO, so OVR is set while RXP still
             // shows data.
             send(b, 17);
             sr = SPI1->SR;
             uint32_t first = SPI1->RXDR8;
             // Bit 31 records that the oldest answer, 0 XOR 0xFF, is still the first one read
             // after the overrun.
             sr |= first == 0xFF ? 0x80000000U : 0;
         },
         std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         SPI_SR_OVR | SPI_SR_RXP | 0x80000000U, SPI_SR_OVR | SPI_SR_RXP | 0x80000000U},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        reopen();
        dev = Recorder{};
        // After reopen the fresh Recorder is attached again, just as SetUp does for the first
        // test.
        vc::chip_spi_attach(1, &dev);
        sr = 0;
        // Every body must return on its own; a hang reports a different stop reason.
        EXPECT_EQ(run(row.body), VcpuStopCondition);
        EXPECT_EQ(dev.frames, row.frames);
        EXPECT_EQ(sr & row.sr_mask, row.sr_expect);
    }
}

TEST_F(SpiTest, PollingWithoutCstartIsAHang) {
    VcpuStopReason r = run([] {
        spi1_master(1);
        SPI1->CR1 = SPI_CR1_SSI | SPI_CR1_SPE;
        SPI1->TXDR8 = 0x42;
        while (!(SPI1->SR & SPI_SR_TXC)) {
        }
    });
    // Without CSTART the master never starts a frame, so the TXC loop never ends and the run stops
    // as a hang.
    EXPECT_EQ(r, VcpuStopHang);
    EXPECT_TRUE(dev.frames.empty());
}
