// USART ports: line rate, FIFO back-pressure, reception, auto-baud, garbling,
// error flags, the log sink.
#include <chrono>
#include <string>
#include <vector>

#include "chip_test.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {
// These are filled by USART2_IRQHandler and cleared in the fixture's SetUp, because they outlive
// each test.
std::string g_rx;
uint32_t g_rx_irqs;
uint64_t g_handler_ns;
}  // namespace

extern "C" void USART2_IRQHandler(void) {
    g_rx_irqs++;
    // Reading the status register several times in a handler costs only the
    // accesses, even while a frame is on its way out.
    uint64_t t0 = vcpu_time_ns();
    // ReceivedBytesRaiseTheInterrupt expects 80 ns per handler entry for these reads, which is 20
    // ns per read.
    for (int i = 0; i < 4; i++) (void)(uint32_t)USART2->ISR;
    g_handler_ns += vcpu_time_ns() - t0;
    while (USART2->ISR & USART_ISR_RXNE_RXFNE) g_rx.push_back(static_cast<char>(USART2->RDR & 0xFF));
}

class UsartTest : public ChipTest {
protected:
    RecordingPeer peer;
    void SetUp() override {
        ChipTest::SetUp();
        // Port 1 is USART2: its transmitted frames reach this peer, and chip_serial_send on port 1
        // feeds its receiver.
        vc::chip_serial_attach(1, &peer);
        g_rx.clear();
        g_rx_irqs = 0;
        g_handler_ns = 0;
    }
};

TEST_F(UsartTest, LineRateFollowsKernelClockPrescalerAndOversampling) {
    struct Case {
        uint32_t baud;
        bool over8;
        uint32_t presc;
    } cases[] = {{115200, false, 0}, {230400, false, 0}, {921600, false, 0}, {12000000, true, 0}, {9600, false, 0}, {1200, false, 2}};
    for (const auto& c : cases) {
        // Each case starts from power-on, so the last case's PRESC and OVER8 do not carry over.
        vc::chip_reset(vc::ResetKind::PowerOn);
        peer.frames.clear();
        run([&] {
            clock_to_160mhz();
            // At 160 MHz, 16x oversampling tops out at 10 Mbaud, so 12 Mbaud needs OVER8. For 1200
            // baud the divider 160e6/1200 = 133333 does not fit the 16-bit BRR, so PRESC 2 divides
            // the clock by 4: 40e6/1200 = 33333. 9600 baud, at 16667, needs no prescaler.
            usart_init(USART2, c.baud);
            EXPECT_EQ((USART2->CR1 & USART_CR1_OVER8) != 0, c.over8) << c.baud;
            EXPECT_EQ((uint32_t)USART2->PRESC, c.presc) << c.baud;
            // 0x00 and 0xFF are the all-low and all-high data patterns.
            const uint8_t msg[] = {'U', 0x00, 0xFF};
            usart_tx(USART2, msg, sizeof msg);
            // Waiting for TC ensures all three frames are on the peer before run returns.
            while (!(USART2->ISR & USART_ISR_TC)) {
            }
        });
        ASSERT_EQ(peer.frames.size(), 3U) << c.baud;
        // 8x oversampling cannot hold an odd divider: 12 Mbaud comes out 2.6% fast, as on the chip.
        EXPECT_NEAR(peer.frames[0].baud, c.baud, c.baud * (c.over8 ? 0.03 : 0.005)) << c.baud;
        double frame_ns = double(peer.frames[1].end_ns - peer.frames[1].start_ns);
        // One frame is 10 bits (start, 8 data, stop), so at 115200 it lasts about 86806 ns.
        EXPECT_NEAR(frame_ns, 10 * 1e9 / peer.frames[1].baud, 1) << c.baud;
        EXPECT_NEAR(vc::chip_serial_baud(1), peer.frames[1].baud, 1e-6) << c.baud;
        EXPECT_EQ(peer.frames[2].data, 0xFF);
        // The second frame starts exactly where the first ended, so no idle gap is inserted
        // between queued bytes.
        EXPECT_EQ(peer.frames[1].start_ns, peer.frames[0].end_ns) << "back to back";
    }
}

TEST_F(UsartTest, FullFifoHoldsTheWriterForTheLineTime) {
    const size_t n = 100000;
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
    uint64_t t0 = 0, t1 = 0;
    auto wall0 = std::chrono::steady_clock::now();
    run([&] {
        clock_to_160mhz();
        usart_init(USART2, 115200);
        t0 = vcpu_time_ns();
        usart_tx(USART2, data.data(), n);
        while (!(USART2->ISR & USART_ISR_TC)) {
        }
        t1 = vcpu_time_ns();
    });
    double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    ASSERT_EQ(peer.frames.size(), n);
    // Every 997th byte is spot-checked rather than all 100000.
    for (size_t i = 0; i < n; i += 997) ASSERT_EQ(peer.frames[i].data, data[i]) << i;
    double virt_s = double(t1 - t0) / 1e9;
    EXPECT_NEAR(virt_s, n * 10 / 115200.0, 0.01);  // about 8.68 s of line time
    // Wall time is only recorded, never asserted.
    RecordProperty("wall_seconds", std::to_string(wall_s));
}

TEST_F(UsartTest, TransmitterNeedsClockEnableAndTe) {
    run([] {
        clock_to_160mhz();
        USART2->CR1 = USART_CR1_UE | USART_CR1_TE;  // bus clock still off: ignored
        // The CR1 write above was dropped, so the register still reads 0.
        EXPECT_EQ((uint32_t)USART2->CR1, 0U);
        usart_init(USART2, 115200);
        CLEAR_BIT(USART2->CR1, USART_CR1_TE);
        // Clearing TE drops TEACK.
        EXPECT_FALSE(USART2->ISR & USART_ISR_TEACK);
        USART2->TDR = 'x';
        // One millisecond is far longer than one 115200 frame, so a sent byte would certainly have
        // arrived.
        wait_until(vcpu_time_ns() + 1000000);
    });
    EXPECT_TRUE(peer.frames.empty());
}

TEST_F(UsartTest, ReceivedBytesRaiseTheInterrupt) {
    run([] {
        clock_to_160mhz();
        usart_init(USART2, 115200);
        NVIC_EnableIRQ(USART2_IRQn);
        SET_BIT(USART2->CR1, USART_CR1_RXNEIE_RXFNEIE);
        const uint8_t busy[] = "keeps the transmitter busy";
        // Eight bytes keep a frame on its way out while the handler reads ISR, which is the case
        // its comment covers.
        usart_tx(USART2, busy, 8);
        const uint8_t msg[] = "Enter 'U'";
        vc::chip_serial_send(1, msg, sizeof msg - 1, 115200);
        while (g_rx.size() < sizeof msg - 1) __WFI();
    });
    EXPECT_EQ(g_rx, "Enter 'U'");
    EXPECT_GE(g_rx_irqs, 1U);
    // Each entry costs exactly 4 reads of 20 ns, whether it runs while the transmitter is busy or
    // idle.
    EXPECT_EQ(g_handler_ns, g_rx_irqs * 4 * 20U);
}

TEST_F(UsartTest, AutoBaudMeasuresA0x55FrameAndProgramsBrr) {
    uint32_t brr = 0, isr = 0;
    run([&] {
        clock_to_160mhz();
        usart_init(USART2, 115200);
        // Setting both ABRMODE bits selects measurement on a 0x55 frame.
        MODIFY_REG(USART2->CR2, USART_CR2_ABRMODE, USART_CR2_ABRMODE_0 | USART_CR2_ABRMODE_1);
        SET_BIT(USART2->CR2, USART_CR2_ABREN);
        const uint8_t u = 0x55;
        vc::chip_serial_send(1, &u, 1, 921600);
        // Either flag ends the wait, so a failed detection also stops the loop.
        while (!(USART2->ISR & (USART_ISR_ABRF | USART_ISR_ABRE))) {
        }
        isr = USART2->ISR;
        brr = USART2->BRR;
        (void)(uint32_t)USART2->RDR;
        // The port now runs at the peer's rate.
        const uint8_t msg[] = "Baud Rate was updated successfully!";
        // The text is sent at 921600 and received without any further BRR writes.
        vc::chip_serial_send(1, msg, sizeof msg - 1, 921600);
        while (g_rx.size() < sizeof msg - 1) {
            while (!(USART2->ISR & USART_ISR_RXNE_RXFNE)) {
            }
            g_rx.push_back(static_cast<char>(USART2->RDR));
        }
    });
    EXPECT_TRUE(isr & USART_ISR_ABRF);
    EXPECT_FALSE(isr & USART_ISR_ABRE);
    // 160e6 / 921600 = 173.6, which rounds to 174.
    EXPECT_EQ(brr, 174U);  // 160 MHz / 921600
    EXPECT_EQ(g_rx, "Baud Rate was updated successfully!");
}

TEST_F(UsartTest, AutoBaudRejectsAFrameThatIsNot0x55) {
    run([] {
        clock_to_160mhz();
        usart_init(USART2, 115200);
        // This sets the same two ABRMODE bits as the test above, with a plain read-modify-write.
        USART2->CR2 = USART2->CR2 | USART_CR2_ABRMODE | USART_CR2_ABREN;
        const uint8_t x = 0x0F;
        vc::chip_serial_send(1, &x, 1, 921600);
        // ABRF is raised on failure too, so this wait ends, and ABRE then tells the failure apart.
        while (!(USART2->ISR & USART_ISR_ABRF)) {
        }
        EXPECT_TRUE(USART2->ISR & USART_ISR_ABRE);
        // 160e6 / 115200 = 1388.9, which rounds to 1389.
        EXPECT_EQ((uint32_t)USART2->BRR, 1389U);  // unchanged 115200 divider
        USART2->RQR = USART_RQR_ABRRQ;  // arms the detector again
        EXPECT_FALSE(USART2->ISR & (USART_ISR_ABRF | USART_ISR_ABRE));
    });
}

TEST_F(UsartTest, RateMismatchGarblesAndTolerancePasses) {
    struct Case {
        double peer_baud;
        bool clean;
    } cases[] = {{115200, true}, {115200 * 1.02, true}, {115200 * 0.98, true}, {230400, false}, {57600, false}, {921600, false}};
    const std::string text = "Change UART Baud Rate";
    for (const auto& c : cases) {
        vc::chip_reset(vc::ResetKind::PowerOn);
        std::string got;
        uint32_t errors = 0;
        run([&] {
            clock_to_160mhz();
            usart_init(USART2, 115200);
            vc::chip_serial_send(1, reinterpret_cast<const uint8_t*>(text.data()), text.size(), c.peer_baud);
            // Polling continues 1 ms past the peer's last bit.
            uint64_t end = vc::chip_serial_line_idle_ns(1) + 1000000;
            while (vcpu_time_ns() < end) {
                uint32_t isr = USART2->ISR;
                if (isr & (USART_ISR_FE | USART_ISR_NE)) {
                    errors++;
                    // FE and NE are write-one-to-clear. Clearing them here counts each error once
                    // instead of on every poll.
                    USART2->ICR = USART_ICR_FECF | USART_ICR_NECF;
                }
                // The 20 us pause is only taken when nothing is waiting; the 8-deep FIFO covers
                // bytes that arrive during a pause.
                if (isr & USART_ISR_RXNE_RXFNE)
                    got.push_back(static_cast<char>(USART2->RDR));
                else
                    wait_until(vcpu_time_ns() + 20000);
            }
        });
        if (c.clean) {
            EXPECT_EQ(got, text) << c.peer_baud;
            EXPECT_EQ(errors, 0U) << c.peer_baud;
        } else {
            // For mismatched rates only a difference from the sent text is required, not a
            // particular garbled result.
            EXPECT_NE(got, text) << c.peer_baud;
        }
    }
}

TEST_F(UsartTest, GarblingIsDeterministic) {
    std::string runs[2];
    for (auto& got : runs) {
        vc::chip_reset(vc::ResetKind::PowerOn);
        run([&] {
            clock_to_160mhz();
            usart_init(USART2, 115200);
            const uint8_t msg[] = "0123456789abcdef";
            // A peer at 4 times the port's rate garbles the text, and both runs from power-on must
            // garble it the same way.
            vc::chip_serial_send(1, msg, 16, 460800);
            wait_until(vc::chip_serial_line_idle_ns(1) + 1000000);
            while (USART2->ISR & USART_ISR_RXNE_RXFNE) got.push_back(static_cast<char>(USART2->RDR));
        });
    }
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(UsartTest, OverrunAndFramingErrorsAreWriteOneToClear) {
    run([] {
        clock_to_160mhz();
        usart_init(USART2, 115200);
        const uint8_t msg[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        vc::chip_serial_send(1, msg, sizeof msg, 115200);
        wait_until(vc::chip_serial_line_idle_ns(1) + 100000);
        uint32_t isr = USART2->ISR;
        EXPECT_TRUE(isr & USART_ISR_ORE);   // 10 bytes into an 8-deep FIFO
        EXPECT_TRUE(isr & USART_ISR_RXFF);
        // The FIFO keeps the first 8 bytes, so the oldest byte, 1, is still read first. The last
        // two bytes are the ones lost to the overrun.
        EXPECT_EQ((uint32_t)USART2->RDR, 1U);
        USART2->ICR = USART_ICR_ORECF;
        EXPECT_FALSE(USART2->ISR & USART_ISR_ORE);
        // The RXFRQ request empties the receive FIFO, so RXNE clears.
        USART2->RQR = USART_RQR_RXFRQ;
        EXPECT_FALSE(USART2->ISR & USART_ISR_RXNE_RXFNE);
        // A break-like frame: all zeros at half the rate leaves the stop bit low.
        const uint8_t zero = 0;
        vc::chip_serial_send(1, &zero, 1, 57600);
        wait_until(vc::chip_serial_line_idle_ns(1) + 100000);
        EXPECT_TRUE(USART2->ISR & USART_ISR_FE);
        USART2->ICR = USART_ICR_FECF;
        EXPECT_FALSE(USART2->ISR & USART_ISR_FE);
    });
}

TEST_F(UsartTest, ErrorInterruptOnlyWhenEnabled) {
    run([] {
        clock_to_160mhz();
        usart_init(USART2, 115200);
        NVIC_EnableIRQ(USART2_IRQn);
        const uint8_t zero = 0;
        vc::chip_serial_send(1, &zero, 1, 57600);
        wait_until(vc::chip_serial_line_idle_ns(1) + 100000);
        // FE is set, but with EIE clear no interrupt is taken.
        EXPECT_EQ(g_rx_irqs, 0U);
        SET_BIT(USART2->CR3, USART_CR3_EIE);
        // Enabling EIE with FE already pending raises the interrupt at once, and the ISB lets it
        // be taken before the check.
        __ISB();
        EXPECT_GE(g_rx_irqs, 1U);
        // Clearing the flags before EIE is dropped stops the pending error from firing again.
        USART2->ICR = USART_ICR_FECF | USART_ICR_NECF;
        CLEAR_BIT(USART2->CR3, USART_CR3_EIE);
    });
}

TEST_F(UsartTest, LogPortBytesReachTheLogSink) {
    vc::LogSink& sink = vc::chip_log_sink();
    sink.set_capture(true);
    run([] {
        clock_to_160mhz();
        // USART6 is the log port: its bytes go to the log sink, which captures them once
        // set_capture is on.
        usart_init(USART6, 230400);
        const char line[] = "1 [I][Vantrel] Startup complete\r\n";
        usart_tx(USART6, reinterpret_cast<const uint8_t*>(line), sizeof line - 1);
        while (!(USART6->ISR & USART_ISR_TC)) {
        }
    });
    EXPECT_EQ(sink.captured(), "1 [I][Vantrel] Startup complete\r\n");
}

TEST(SerialDecode, IsolatedFrameAtAnotherRate) {
    vc::SerialFrame f{};
    f.data = 'A';
    f.baud = 115200;
    vc::SerialDecode d{};
    // A frame decoded at its own 115200 rate comes back as 'A' with no framing or noise error.
    ASSERT_TRUE(vc::serial_decode_frame(f, 115200, {}, &d));
    EXPECT_EQ(d.data, 'A');
    EXPECT_FALSE(d.framing_error || d.noise_error);
    ASSERT_TRUE(vc::serial_decode_frame(f, 230400, {}, &d));
    // Decoded at twice its rate, the same frame yields different data.
    EXPECT_NE(d.data, 'A');
}
