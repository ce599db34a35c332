// Serial ports and the serial control on the virtual board, observed from
// the far end of the wires (test peers) and through the port registers.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal.h>
#include <stm32u5xx.h>

#include <cmath>
#include <string>
#include <vector>

#include "hal_machine.h"

namespace {

using hal_test::ChipSession;
using hal_test::RecordingPeer;
using hal_test::run;
using vantrel_chip::SerialFormat;

// Chip-side port numbers. Port 5 is also where ChipSession puts its silent log peer.
constexpr int kPortUsart1 = 0;
constexpr int kPortUsart2 = 1;
constexpr int kPortUsart6 = 5;

// Records the far ends of USART2 and USART6 for every test.
class SerialTest : public ::testing::Test {
protected:
    // SetUp runs after the session member is built, so peer6 replaces the silent peer on port 5
    // and the log port's bytes become readable.
    void SetUp() override {
        vantrel_chip::chip_serial_attach(kPortUsart2, &peer2);
        vantrel_chip::chip_serial_attach(kPortUsart6, &peer6);
    }
    // TearDown runs before the members are destroyed, so neither peer stays attached after it is
    // freed.
    void TearDown() override {
        vantrel_chip::chip_serial_attach(kPortUsart2, nullptr);
        vantrel_chip::chip_serial_attach(kPortUsart6, nullptr);
    }
    ChipSession session;
    RecordingPeer peer2;
    RecordingPeer peer6;
};

// Sends bytes from the peer at a later virtual time, at a rate the caller picks, which may differ
// from the port's. The bytes move into a heap object because the event fires after this call
// returns; the event callback deletes it once sent.
void send_later(int port, std::string bytes, double baud, uint64_t delay_ns) {
    struct Pending {
        int port;
        std::string bytes;
        double baud;
    };
    auto* pending = new Pending{port, std::move(bytes), baud};
    vcpu_event_schedule(
        vcpu_time_ns() + delay_ns,
        [](void* context) {
            auto* p = static_cast<Pending*>(context);
            vantrel_chip::chip_serial_send(p->port, reinterpret_cast<const uint8_t*>(p->bytes.data()),
                                           p->bytes.size(), p->baud);
            delete p;
        },
        pending);
}

// ---- baud rates ---------------------------------------------------------------

struct BaudRow {
    // Expected PRESC field value and OVER8 bit for each rate.
    uint32_t rate;
    // PRESC index: 0 is /1, 1 is /2, 2 is /4, 3 is /6, 5 is /10 and 11 is /256 of the kernel
    // clock.
    uint32_t prescaler_index;
    bool over8;
};

// At 160 MHz the driver picks the smallest prescaler that keeps BRR within 16 bits. For 300 baud,
// /8 gives 20e6 / 300 = 66667, which is too big, and /10 gives 53333, so index 5. For 10 baud only
// /256 fits (625000 / 10 = 62500). Above 10 MHz, 16× oversampling cannot reach the rate, so OVER8
// is set.
TEST_F(SerialTest, BaudRateTableAtFullClock) {
    const BaudRow rows[] = {
        {115200, 0, false},  {9600, 0, false},     {1200, 2, false},     {300, 5, false},
        {10, 11, false},     {921600, 0, false},   {4000000, 0, false},  {10000000, 0, false},
        {12000000, 0, true}, {20000000, 0, true},  {2400, 1, false},     {600, 3, false},
    };
    std::vector<std::string> failures;
    const auto result = run([&] {
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        ASSERT_NE(handle, nullptr);
        mivo_hal_serial_init(handle, 115200);
        // The table's prescaler and OVER8 choices hold only for a 160 MHz kernel clock.
        ASSERT_EQ(SystemCoreClock, 160000000U);
        for (const BaudRow& row : rows) {
            SCOPED_TRACE(row.rate);
            mivo_hal_serial_set_baud_rate(handle, row.rate);
            EXPECT_EQ(READ_BIT(USART2->PRESC, USART_PRESC_PRESCALER), row.prescaler_index);
            EXPECT_EQ(READ_BIT(USART2->CR1, USART_CR1_OVER8) != 0, row.over8);
            EXPECT_TRUE(mivo_hal_serial_is_enabled(handle));
            const uint32_t back = mivo_hal_serial_get_baud_rate(handle);
            // Rounding to the nearest divider: within half a divider step.
            EXPECT_NEAR(static_cast<double>(back), row.rate, row.rate * 0.03);
            // The rate seen on the wire must match the rate the driver reports back.
            EXPECT_NEAR(vantrel_chip::chip_serial_baud(kPortUsart2), back, back * 0.001);
            // BRR must never exceed its 16-bit field.
            EXPECT_LE(READ_REG(USART2->BRR), 0xFFFFU);
        }
        // After the sweep, setting 115200 again must return to it exactly.
        mivo_hal_serial_set_baud_rate(handle, 115200);
        EXPECT_NEAR(mivo_hal_serial_get_baud_rate(handle), 115200, 115200 * 0.001);
        mivo_hal_serial_deinit(handle);
        mivo_hal_serial_control_release(handle);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
}

TEST_F(SerialTest, BytesLeaveAtTheProgrammedRateAndFormat) {
    const auto result = run([&] {
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle, 921600);
        const uint8_t data[] = {'A', 'B', 'C'};
        EXPECT_EQ(mivo_hal_serial_tx(handle, data, sizeof(data), MivoWaitForever), sizeof(data));
        // 2 ms is far longer than three bytes take at 921600, so ABC are on the wire before the
        // format changes.
        mivo_delay_ms(2);
        // Nine data bits with even parity, changed while the port runs.
        mivo_hal_serial_set_config(handle, MivoHalSerialConfigDataBits9, MivoHalSerialConfigParityEven,
                                   MivoHalSerialConfigStopBits_2);
        EXPECT_TRUE(mivo_hal_serial_is_enabled(handle));
        // M0 with PCE gives a 9-bit word that includes parity, and PS clear selects even parity.
        EXPECT_TRUE(READ_BIT(USART2->CR1, USART_CR1_M0));
        EXPECT_TRUE(READ_BIT(USART2->CR1, USART_CR1_PCE));
        EXPECT_FALSE(READ_BIT(USART2->CR1, USART_CR1_PS));
        // Both acknowledge flags back means the port came out of the change enabled in both
        // directions.
        EXPECT_EQ(READ_BIT(USART2->ISR, USART_ISR_TEACK | USART_ISR_REACK), USART_ISR_TEACK | USART_ISR_REACK);
        const uint8_t more[] = {'D'};
        EXPECT_EQ(mivo_hal_serial_tx(handle, more, 1, MivoWaitForever), 1U);
        mivo_delay_ms(2);
        mivo_hal_serial_deinit(handle);
        mivo_hal_serial_control_release(handle);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    ASSERT_EQ(peer2.frames.size(), 4U);
    EXPECT_EQ(peer2.text(), "ABCD");
    // stop_halves counts stop bits in halves: 2 is one stop bit here, and 4 is the two stop bits
    // of the last frame.
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(peer2.frames[i].baud, 921600, 921600 * 0.01);
        EXPECT_EQ(peer2.frames[i].format.word_bits, 8);
        EXPECT_FALSE(peer2.frames[i].format.parity);
        EXPECT_EQ(peer2.frames[i].format.stop_halves, 2);
    }
    EXPECT_EQ(peer2.frames[3].format.word_bits, 9);
    EXPECT_TRUE(peer2.frames[3].format.parity);
    EXPECT_FALSE(peer2.frames[3].format.parity_odd);
    EXPECT_EQ(peer2.frames[3].format.stop_halves, 4);
}

// ---- transmit deadline ----------------------------------------------------------

TEST_F(SerialTest, TransmitHonoursItsDeadline) {
    // zero_timeout starts at 99, so the expected 0 must come from the call.
    size_t zero_timeout = 99, short_timeout = 0, forever = 0;
    uint64_t forever_ns = 0;
    const auto result = run([&] {
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle, 9600);
        uint8_t data[64];
        for (size_t i = 0; i < sizeof(data); i++) data[i] = static_cast<uint8_t>('a' + i % 26);
        // A zero time-out sends nothing; the final frame count shows none of these bytes reached
        // the wire.
        zero_timeout = mivo_hal_serial_tx(handle, data, sizeof(data), 0);
        mivo_delay_ms(100);
        // At 9600 baud a byte takes ~1.04 ms: 10 ms fills the FIFO and drains ~10 more.
        short_timeout = mivo_hal_serial_tx(handle, data, sizeof(data), 10);
        // 200 ms lets the short write's bytes drain before timing the next call.
        mivo_delay_ms(200);
        const uint64_t start = vcpu_time_ns();
        forever = mivo_hal_serial_tx(handle, data, sizeof(data), MivoWaitForever);
        forever_ns = vcpu_time_ns() - start;
        mivo_delay_ms(200);
        mivo_hal_serial_deinit(handle);
        mivo_hal_serial_control_release(handle);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_EQ(zero_timeout, 0U);
    EXPECT_GT(short_timeout, 8U);
    EXPECT_LT(short_timeout, 30U);
    EXPECT_EQ(forever, 64U);
    // Returns once the last byte is in the FIFO, not when it left the wire.
    EXPECT_LT(forever_ns, 64ull * 1042000ull);
    // Between 40 ms and 64 byte times (about 66.7 ms at 9600): the FIFO takes some bytes at once,
    // but most still wait for room.
    EXPECT_GT(forever_ns, 40ull * 1000000ull);
    // Only the short and the unbounded transmits put bytes on the wire.
    EXPECT_EQ(peer2.frames.size(), short_timeout + 64);
}

TEST_F(SerialTest, TimeoutsBeyondTheCycleCounterRangeDoNotWrap) {
    // 4,294,968 ms is the first time-out whose microseconds no longer fit in
    // 32 bits; 30,000 ms is beyond the cycle counter's range at 160 MHz.
    const uint32_t timeouts[] = {4294968, 30000, MivoWaitForever - 1};
    // 4294968 ms is 4294968000 µs, just above 4294967295. 30000 ms is 4.8e9 cycles at 160 MHz,
    // against a 32-bit counter that wraps after about 26.8 s.
    for (const uint32_t timeout : timeouts) {
        SCOPED_TRACE(timeout);
        peer2.frames.clear();
        size_t written = 0;
        bool finished = false;
        const auto result = run([&] {
            MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
            mivo_hal_serial_init(handle, 9600);
            uint8_t data[64];
            for (size_t i = 0; i < sizeof(data); i++) data[i] = static_cast<uint8_t>('a' + i % 26);
            // 64 bytes need about 67 ms at 9600, far inside each time-out, so a time-out that
            // wrapped to a small value would show up as fewer than 64 bytes.
            written = mivo_hal_serial_tx(handle, data, sizeof(data), timeout);
            mivo_delay_ms(20);
            mivo_hal_serial_deinit(handle);
            mivo_hal_serial_control_release(handle);
            finished = true;
        });
        ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
        EXPECT_TRUE(finished);
        EXPECT_EQ(written, 64U);
        EXPECT_EQ(peer2.frames.size(), 64U);
    }
}

// First row: the peer sends 0x55 at 921600 after 30 s inside a longer wait. Second row: nobody
// sends, the full 40 s passes, and the call still returns true with the rate left at 115200.
TEST_F(SerialTest, LongAutoBaudTimeoutsRunTheirFullLength) {
    struct Row {
        uint32_t timeout_ms;
        uint32_t peer_at_ms;  // 0: nobody sends
        uint32_t expected_ms;
        uint32_t expected_rate;
    };
    const Row rows[] = {
        {4294968, 30000, 30000, 921600},
        {40000, 0, 40000, 115200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timeout_ms);
        bool detected = false;
        uint32_t rate = 0;
        uint32_t elapsed_ms = 0;
        const auto result = run([&] {
            MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
            mivo_hal_serial_init(handle, 115200);
            // The detection byte is scheduled before the blocking call starts.
            if (row.peer_at_ms) send_later(kPortUsart2, "\x55", 921600, row.peer_at_ms * 1000000ull);
            const uint32_t start = mivo_get_tick();
            detected = mivo_hal_serial_set_auto_baud_rate(handle, MivoHalSerialAutoBaudRateMode0x55Frame,
                                                          row.timeout_ms);
            // Unsigned subtraction gives the right elapsed ticks even if the tick counter wraps.
            elapsed_ms = mivo_get_tick() - start;
            rate = mivo_hal_serial_get_baud_rate(handle);
            mivo_hal_serial_control_release(handle);
        });
        ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
        EXPECT_TRUE(detected);
        // The call must return no earlier than the expected time and within 10 ms after it.
        EXPECT_GE(elapsed_ms, row.expected_ms);
        EXPECT_LT(elapsed_ms, row.expected_ms + 10);
        EXPECT_NEAR(rate, row.expected_rate, row.expected_rate * 0.02);
    }
}

// ---- asynchronous reception ------------------------------------------------------

struct RxLog {
    // Everything drained by the callback, the union of the event bits seen, and how many calls
    // came outside interrupt context.
    std::string bytes;
    uint32_t events = 0;
    int calls_outside_irq = 0;
    int calls = 0;
};

// Drains every byte available on each call, so several bytes can arrive through one call.
void rx_callback(MivoHalSerialHandle* handle, MivoHalSerialRxEvent events, void* context) {
    RxLog* log = static_cast<RxLog*>(context);
    log->calls++;
    if (!mivo_kernel_is_irq()) log->calls_outside_irq++;
    log->events |= events;
    while (mivo_hal_serial_rx_available(handle)) log->bytes.push_back(static_cast<char>(mivo_hal_serial_rx(handle)));
}

TEST_F(SerialTest, AsyncReceiveDeliversBytesInInterruptContext) {
    RxLog log;
    std::string after_stop;
    const auto result = run([&] {
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle, 115200);
        mivo_hal_serial_set_rx_callback(handle, rx_callback, &log);
        mivo_hal_serial_async_rx_start(handle, false);
        // 100 µs later the peer sends at the port's own rate.
        send_later(kPortUsart2, "hello, world", 115200, 100000);
        mivo_delay_ms(10);
        // After stop, later bytes stay in the port for polling instead of reaching the callback.
        mivo_hal_serial_async_rx_stop(handle);
        send_later(kPortUsart2, "late", 115200, 100000);
        mivo_delay_ms(10);
        // Stopped: the bytes wait in the FIFO instead.
        while (mivo_hal_serial_rx_available(handle)) after_stop.push_back(static_cast<char>(mivo_hal_serial_rx(handle)));
        // Clears the callback before release, so it cannot run with the log out of scope.
        mivo_hal_serial_set_rx_callback(handle, nullptr, nullptr);
        mivo_hal_serial_control_release(handle);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_EQ(log.bytes, "hello, world");
    EXPECT_GT(log.calls, 0);
    EXPECT_EQ(log.calls_outside_irq, 0);
    // Clean data at the right rate raises only data events, never error bits.
    EXPECT_EQ(log.events, static_cast<uint32_t>(MivoHalSerialRxEventData));
    EXPECT_EQ(after_stop, "late");
}

TEST_F(SerialTest, ReceiveErrorsAreReportedAndCleared) {
    RxLog log;
    const auto result = run([&] {
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle, 115200);
        mivo_hal_serial_set_rx_callback(handle, rx_callback, &log);
        mivo_hal_serial_async_rx_start(handle, true);
        // A peer talking at another speed: the port sees garbled frames.
        send_later(kPortUsart2, std::string(8, '\0'), 9600, 100000);
        mivo_delay_ms(20);
        mivo_hal_serial_async_rx_stop(handle);
        // After stop, no framing, noise, overrun or parity flag is left set in ISR.
        EXPECT_EQ(READ_BIT(USART2->ISR, USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE | USART_ISR_PE), 0U);
        mivo_hal_serial_set_rx_callback(handle, nullptr, nullptr);
        mivo_hal_serial_control_release(handle);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_TRUE(log.events & (MivoHalSerialRxEventFrameError | MivoHalSerialRxEventNoiseError));
    EXPECT_EQ(log.calls_outside_irq, 0);
}

// With reception on and no callback, incoming bytes must not keep the CPU from the thread. The 5 s
// limit ends the run otherwise.
TEST_F(SerialTest, ReceptionWithoutCallbackDoesNotStallTheCpu) {
    bool resumed = false;
    const auto result = run([&] {
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle, 115200);
        mivo_hal_serial_async_rx_start(handle, false);
        send_later(kPortUsart2, "nobody listens", 115200, 100000);
        mivo_delay_ms(10);
        resumed = true;
        // Released while still receiving: the handler must go with the port.
        mivo_hal_serial_control_release(handle);
        // The port acquired again must start and stop reception normally after the release above.
        handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle, 115200);
        mivo_hal_serial_async_rx_start(handle, false);
        mivo_hal_serial_async_rx_stop(handle);
        mivo_hal_serial_control_release(handle);
    }, {.limit_ns = 5ull * 1000000000ull});
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_TRUE(resumed);
}

// ---- one-direction ports -------------------------------------------------------------

TEST_F(SerialTest, OneDirectionPortTakesLaterChanges) {
    // USART1 has flow-control pins, so every change that suspends the port
    // runs: rate, frame, flow control and automatic rate detection.
    struct Row {
        // Direction kept through every change, and the acknowledge flags expected afterwards.
        MivoHalSerialDirection direction;
        uint32_t acks;
    };
    const Row rows[] = {
        {MivoHalSerialDirectionTx, USART_ISR_TEACK},
        {MivoHalSerialDirectionRx, USART_ISR_REACK},
        {MivoHalSerialDirectionNone, 0},
    };
    RecordingPeer peer1;
    vantrel_chip::chip_serial_attach(kPortUsart1, &peer1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.direction);
        peer1.frames.clear();
        RxLog log;
        bool finished = false;
        bool enabled = false;
        uint32_t acks = 0;
        const auto result = run(
            [&] {
                MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart1);
                mivo_hal_serial_init(handle, 115200);
                // The direction is set first, and each later change must keep it.
                mivo_hal_serial_set_transfer_direction(handle, row.direction);
                mivo_hal_serial_set_baud_rate(handle, 230400);
                mivo_hal_serial_set_config(handle, MivoHalSerialConfigDataBits8, MivoHalSerialConfigParityNone,
                                           MivoHalSerialConfigStopBits_1);
                mivo_hal_serial_set_hw_flow_control(handle, MivoHalSerialHwFlowControlRtsCts);
                mivo_hal_serial_set_hw_flow_control(handle, MivoHalSerialHwFlowControlNone);
                (void)mivo_hal_serial_set_auto_baud_rate(handle, MivoHalSerialAutoBaudRateMode0x55Frame, 1);
                // Sets 230400 again so the port matches the rate of the peer's byte below.
                mivo_hal_serial_set_baud_rate(handle, 230400);
                enabled = mivo_hal_serial_is_enabled(handle);
                // Only the chosen direction is acknowledged: TEACK for Tx, REACK for Rx, none for
                // None. Yet is_enabled stays true in every case.
                acks = READ_BIT(USART1->ISR, USART_ISR_TEACK | USART_ISR_REACK);
                mivo_hal_serial_set_rx_callback(handle, rx_callback, &log);
                mivo_hal_serial_async_rx_start(handle, false);
                const uint8_t out[] = {'t'};
                // The 5 ms time-out keeps a port that cannot transmit from blocking.
                mivo_hal_serial_tx(handle, out, 1, 5);
                // Only a port receiving in the Rx direction may pass this byte to the callback.
                send_later(kPortUsart1, "r", 230400, 100000);
                mivo_delay_ms(2);
                mivo_hal_serial_async_rx_stop(handle);
                mivo_hal_serial_set_rx_callback(handle, nullptr, nullptr);
                mivo_hal_serial_deinit(handle);
                mivo_hal_serial_control_release(handle);
                finished = true;
            },
            {.limit_ns = 30ull * 1000000000ull});
        ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
        EXPECT_TRUE(finished);
        EXPECT_TRUE(enabled);
        EXPECT_EQ(acks, row.acks);
        const bool tx = row.direction == MivoHalSerialDirectionTx;
        const bool rx = row.direction == MivoHalSerialDirectionRx;
        // With None, neither 't' nor 'r' crosses.
        EXPECT_EQ(peer1.text(), tx ? "t" : "");
        if (tx) {
            ASSERT_EQ(peer1.frames.size(), 1U);
            EXPECT_NEAR(peer1.frames[0].baud, 230400, 230400 * 0.01);
        }
        EXPECT_EQ(log.bytes, rx ? "r" : "");
    }
    // Detached after the loop, so the local peer does not outlive its attachment.
    vantrel_chip::chip_serial_attach(kPortUsart1, nullptr);
}

// ---- automatic baud-rate detection ------------------------------------------------

TEST_F(SerialTest, AutoBaudFollowsPeerAt921600) {
    bool detected = false;
    uint32_t rate = 0;
    const auto result = run([&] {
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle, 115200);
        // The peer sends 0x55 at 921600 after 5 ms, inside the 13 s wait.
        send_later(kPortUsart2, "\x55", 921600, 5000000);
        detected = mivo_hal_serial_set_auto_baud_rate(handle, MivoHalSerialAutoBaudRateMode0x55Frame, 13000);
        rate = mivo_hal_serial_get_baud_rate(handle);
        const uint8_t reply[] = {'U'};
        // The reply must leave at the detected rate, which is checked on the wire.
        mivo_hal_serial_tx(handle, reply, 1, MivoWaitForever);
        mivo_delay_ms(1);
        mivo_hal_serial_deinit(handle);
        mivo_hal_serial_control_release(handle);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_TRUE(detected);
    EXPECT_NEAR(rate, 921600, 921600 * 0.02);
    ASSERT_EQ(peer2.frames.size(), 1U);
    EXPECT_NEAR(peer2.frames[0].baud, 921600, 921600 * 0.02);
}

TEST_F(SerialTest, ExplicitRateAfterAutoBaudIsNotMeasuredAgain) {
    RxLog log;
    uint32_t rate = 0;
    const auto result = run([&] {
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle, 115200);
        send_later(kPortUsart2, "\x55", 921600, 1000000);
        EXPECT_TRUE(mivo_hal_serial_set_auto_baud_rate(handle, MivoHalSerialAutoBaudRateMode0x55Frame, 13000));
        // Drops the measured 0x55 frame, so log.bytes holds only what arrives after the rate is
        // set.
        mivo_hal_serial_clear(handle, MivoHalSerialDirectionRx);
        mivo_hal_serial_set_baud_rate(handle, 230400);
        mivo_hal_serial_set_rx_callback(handle, rx_callback, &log);
        mivo_hal_serial_async_rx_start(handle, true);
        // A frame that is not 0x55 would measure as some other rate.
        send_later(kPortUsart2, "\xF0ok", 230400, 100000);
        mivo_delay_ms(5);
        rate = mivo_hal_serial_get_baud_rate(handle);
        mivo_hal_serial_async_rx_stop(handle);
        mivo_hal_serial_control_release(handle);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    // The port stays at the explicit rate after the 0xF0 frame.
    EXPECT_NEAR(rate, 230400, 230400 * 0.001);
    EXPECT_EQ(log.bytes, "\xF0ok");
    EXPECT_EQ(log.events, static_cast<uint32_t>(MivoHalSerialRxEventData));
}

TEST_F(SerialTest, AutoBaudTimeoutWithoutPeerReturnsTrue) {
    constexpr uint32_t kTimeoutMs = 13000;
    bool detected = false;
    uint32_t rate = 0;
    uint32_t elapsed_ms = 0;
    const auto result = run([&] {
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle, 115200);
        const uint32_t start = mivo_get_tick();
        // The coprocessor updater's own 13 s wait: with nobody sending, the
        // polls let virtual time run to each tick, so it costs no wall time.
        detected = mivo_hal_serial_set_auto_baud_rate(handle, MivoHalSerialAutoBaudRateMode0x55Frame, kTimeoutMs);
        elapsed_ms = mivo_get_tick() - start;
        rate = mivo_hal_serial_get_baud_rate(handle);
        mivo_hal_serial_control_release(handle);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    // True even though nothing arrived, with the rate left at the initial 115200.
    EXPECT_TRUE(detected);
    EXPECT_GE(elapsed_ms, kTimeoutMs);
    EXPECT_LT(elapsed_ms, kTimeoutMs + 10);
    EXPECT_NEAR(rate, 115200, 115200 * 0.001);
}

// ---- serial control and the log port ------------------------------------------

TEST_F(SerialTest, AcquireIsExclusiveUntilRelease) {
    const auto result = run([&] {
        MivoHalSerialHandle* first = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->id, MivoHalSerialIdUsart2);
        EXPECT_TRUE(first->in_use);
        // A second acquire of a held port returns null instead of halting.
        EXPECT_EQ(mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2), nullptr);
        // Holding USART2 does not block acquiring another port.
        MivoHalSerialHandle* other = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart1);
        EXPECT_NE(other, nullptr);
        mivo_hal_serial_control_release(first);
        EXPECT_FALSE(first->in_use);
        // After release the same handle object comes back.
        EXPECT_EQ(mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2), first);
        mivo_hal_serial_control_release(first);
        mivo_hal_serial_control_release(other);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
}

TEST_F(SerialTest, LogMovesOffUsart6WhileItIsAcquired) {
    const auto result = run([&] {
        // Goes out on USART6 at the log rate.
        MIVO_LOG_I("Test", "before");
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart6);
        ASSERT_NE(handle, nullptr);
        // Logged while the port is held, so it must not reach the wire.
        MIVO_LOG_I("Test", "while held");
        mivo_hal_serial_init(handle, 9600);
        const uint8_t own[] = {'#'};
        mivo_hal_serial_tx(handle, own, 1, MivoWaitForever);
        mivo_delay_ms(5);
        mivo_hal_serial_deinit(handle);
        mivo_hal_serial_control_release(handle);
        MIVO_LOG_I("Test", "after");
        mivo_delay_ms(5);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    const std::string wire = peer6.text();
    EXPECT_NE(wire.find("before\r\n"), std::string::npos);
    EXPECT_EQ(wire.find("while held"), std::string::npos);
    EXPECT_NE(wire.find("after\r\n"), std::string::npos);
    EXPECT_NE(wire.find('#'), std::string::npos);
    // Only '#' is at the test's 9600; every log byte, before and after, is at 230400, so the log
    // rate is restored after release.
    for (const auto& frame : peer6.frames) {
        if ((frame.data & 0xFF) == '#') {
            EXPECT_NEAR(frame.baud, 9600, 9600 * 0.01);
        } else {
            EXPECT_NEAR(frame.baud, 230400, 230400 * 0.01);
        }
    }
    // The logger itself still had the line: only the port was gone.
    EXPECT_NE(result.log.find("while held"), std::string::npos);
}

TEST_F(SerialTest, LoggingConfigMovesAndStopsTheLog) {
    RecordingPeer peer1;
    vantrel_chip::chip_serial_attach(kPortUsart1, &peer1);
    const auto result = run([&] {
        mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUsart1, 115200);
        MIVO_LOG_I("Test", "on usart1");
        // MivoHalSerialIdMax as the port sends log lines to no port.
        mivo_hal_serial_control_set_logging_config(MivoHalSerialIdMax, 230400);
        MIVO_LOG_I("Test", "nowhere");
        mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUsart6, 230400);
        MIVO_LOG_I("Test", "back home");
        mivo_delay_ms(5);
    });
    // Detached before the ASSERT, so a failing assert cannot leave peer1 attached after it is
    // freed.
    vantrel_chip::chip_serial_attach(kPortUsart1, nullptr);
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_NE(peer1.text().find("on usart1"), std::string::npos);
    EXPECT_EQ(peer1.text().find("back home"), std::string::npos);
    ASSERT_FALSE(peer1.frames.empty());
    EXPECT_NEAR(peer1.frames[0].baud, 115200, 115200 * 0.01);
    EXPECT_EQ(peer6.text().find("nowhere"), std::string::npos);
    EXPECT_EQ(peer1.text().find("nowhere"), std::string::npos);
    EXPECT_NE(peer6.text().find("back home"), std::string::npos);
}

// Each case must halt the CPU, and the crash report must contain its message.
TEST_F(SerialTest, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* message;
    };
    const Case cases[] = {
        {"log rate below 9600", [] { mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUsart6, 9599); },
         "mivo_check failed"},
        {"log id above max",
         [] { mivo_hal_serial_control_set_logging_config(static_cast<MivoHalSerialId>(7), 230400); },
         "mivo_check failed"},
        {"tx on a port never initialised",
         [] {
             MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
             const uint8_t b = 0;
             // No init before tx, so the handle is acquired but not initialised.
             mivo_hal_serial_tx(handle, &b, 1, 0);
         },
         "Serial: handle is not initialized"},
        {"null handle", [] { mivo_hal_serial_is_enabled(nullptr); }, "Serial: handle is NULL"},
        {"bad data bits",
         [] {
             MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
             mivo_hal_serial_init(handle, 115200);
             // 3 is not a data-bits value, so set_config stops with its own message.
             mivo_hal_serial_set_config(handle, static_cast<MivoHalSerialConfigDataBits>(3),
                                        MivoHalSerialConfigParityNone, MivoHalSerialConfigStopBits_1);
         },
         "Serial: Invalid data bits"},
        {"second rx start",
         [] {
             MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
             mivo_hal_serial_init(handle, 115200);
             // A second start without a stop in between is a failed check.
             mivo_hal_serial_async_rx_start(handle, false);
             mivo_hal_serial_async_rx_start(handle, false);
         },
         "mivo_check failed"},
        {"unsupported rate",
         [] {
             MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
             // 20000001 is one above 20 MHz, the highest rate in the baud table.
             mivo_hal_serial_init(handle, 20000001);
         },
         "mivo_check failed"},
        {"second control init", [] { mivo_hal_serial_control_init(); }, "mivo_check failed"},
        {"release of a null handle", [] { mivo_hal_serial_control_release(nullptr); }, "mivo_check failed"},
        {"pin mask with two bits",
         [] {
             // Mask 0x0003 selects pins 0 and 1, but a pin must be exactly one bit.
             const GpioPin two = {GPIOA, 0x0003};
             mivo_hal_gpio_init_ex(&two, GpioModeAnalog, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
         },
         "Invalid argument"},
        {"deinit of an invalid id",
         [] {
             // Id 7 is past MivoHalSerialIdMax, so deinit has no port to act on.
             MivoHalSerialHandle bogus = {static_cast<MivoHalSerialId>(7), false};
             mivo_hal_serial_deinit(&bogus);
         },
         "Invalid serial id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.body);
        EXPECT_EQ(result.reason, VcpuStopHalt);
        const std::string report = hal_test::crash_report(result.log);
        EXPECT_NE(report.find(c.message), std::string::npos) << report;
    }
}

// ---- pins and flow control ---------------------------------------------------------

uint32_t field2(uint32_t reg, unsigned pin) {
    // Reads the 2-bit field for `pin`; for example, pin 3 is bits 6 and 7. In MODER, 2 is
    // alternate function and 3 is analog; in PUPDR, 1 is pull-up and 0 is none.
    return (reg >> (pin * 2)) & 3U;
}

TEST_F(SerialTest, PinsFollowDirectionAndFlowControl) {
    const auto result = run([&] {
        MivoHalSerialHandle* usart2 = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(usart2, 115200);
        // PA2 TX and PA3 RX on alternate function 7, RX pulled up.
        EXPECT_EQ(field2(GPIOA->MODER, 2), 2U);
        EXPECT_EQ(field2(GPIOA->MODER, 3), 2U);
        // AFR[0] has 4 bits per pin: pin 2 is bits 8 to 11 and pin 3 is bits 12 to 15.
        EXPECT_EQ((GPIOA->AFR[0] >> 8) & 0xFU, 7U);
        EXPECT_EQ((GPIOA->AFR[0] >> 12) & 0xFU, 7U);
        EXPECT_EQ(field2(GPIOA->PUPDR, 3), 1U);
        EXPECT_EQ(field2(GPIOA->PUPDR, 2), 0U);

        mivo_hal_serial_set_transfer_direction(usart2, MivoHalSerialDirectionTx);
        EXPECT_EQ(field2(GPIOA->MODER, 2), 2U);
        // With transmit only, the unused RX pin goes back to analog.
        EXPECT_EQ(field2(GPIOA->MODER, 3), 3U);
        // Only TE stays set in CR1.
        EXPECT_EQ(READ_BIT(USART2->CR1, USART_CR1_TE | USART_CR1_RE), USART_CR1_TE);
        mivo_hal_serial_set_transfer_direction(usart2, MivoHalSerialDirectionTxRx);

        // No RTS/CTS pins on USART2: the call changes nothing.
        const uint32_t cr3 = USART2->CR3;
        mivo_hal_serial_set_hw_flow_control(usart2, MivoHalSerialHwFlowControlRtsCts);
        EXPECT_EQ(static_cast<uint32_t>(USART2->CR3), cr3);
        // The unsupported flow-control request leaves the port running.
        EXPECT_TRUE(mivo_hal_serial_is_enabled(usart2));

        mivo_hal_serial_deinit(usart2);
        // Deinit returns both pins to analog and turns off the USART2 clock.
        EXPECT_EQ(field2(GPIOA->MODER, 2), 3U);
        EXPECT_EQ(field2(GPIOA->MODER, 3), 3U);
        EXPECT_FALSE(READ_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART2EN));
        mivo_hal_serial_control_release(usart2);

        MivoHalSerialHandle* usart1 = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart1);
        mivo_hal_serial_init(usart1, 115200);
        mivo_hal_serial_set_hw_flow_control(usart1, MivoHalSerialHwFlowControlRtsCts);
        EXPECT_EQ(READ_BIT(USART1->CR3, USART_CR3_RTSE | USART_CR3_CTSE), USART_CR3_RTSE | USART_CR3_CTSE);
        // Turning flow control on puts PB3 and PB4 in alternate mode, with PB4 pulled up.
        EXPECT_EQ(field2(GPIOB->MODER, 3), 2U);
        EXPECT_EQ(field2(GPIOB->MODER, 4), 2U);
        EXPECT_EQ(field2(GPIOB->PUPDR, 4), 1U);
        EXPECT_TRUE(mivo_hal_serial_is_enabled(usart1));
        mivo_hal_serial_set_hw_flow_control(usart1, MivoHalSerialHwFlowControlNone);
        EXPECT_EQ(READ_BIT(USART1->CR3, USART_CR3_RTSE | USART_CR3_CTSE), 0U);
        // Turning flow control off returns both pins to analog.
        EXPECT_EQ(field2(GPIOB->MODER, 3), 3U);
        EXPECT_EQ(field2(GPIOB->MODER, 4), 3U);
        mivo_hal_serial_control_release(usart1);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
}

}  // namespace
