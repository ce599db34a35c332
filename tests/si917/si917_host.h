// The host end of the Si917 link for tests and benchmarks: a body on the
// virtual CPU that drives the coprocessor's reset and boot lines and talks
// to it through USART2 the way the updater does (interrupt reception into a
// 512-byte stream buffer, blocking transmit, speed changes, automatic baud
// detection on 0x55), and one whole install attempt as a trace of steps.
#pragma once

#include <mivo/core.h>
#include <mivo_hal/mivo_hal.h>
#include <stm32u5xx.h>
#include <vcpu.h>

#include <random>
#include <string>
#include <vector>

#include "kermit_packets.h"

namespace si917_test {

using kermit_test::Bytes;

constexpr uint32_t kPromptWaitMs = 3000;  // the updater's idle watchdog

// The host end of the link, used from the test body on the virtual CPU.
class Host {
public:
    void open(uint32_t baud) {
        buffer_ = mivo_stream_buffer_alloc(512, 1);
        handle_ = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
        mivo_hal_serial_init(handle_, baud);
        mivo_hal_serial_set_rx_callback(handle_, &Host::on_rx, this);
        mivo_hal_serial_async_rx_start(handle_, false);
    }
    void close() {
        mivo_hal_serial_async_rx_stop(handle_);
        mivo_hal_serial_set_rx_callback(handle_, nullptr, nullptr);
        mivo_hal_serial_control_release(handle_);
        mivo_stream_buffer_free(buffer_);
    }

    // The coprocessor reset sequence on PA4 (reset) and PC7 (boot strap).
    static void reset(bool bootloader) {
        const GpioPin rst = {GPIOA, 1U << 4}, boot = {GPIOC, 1U << 7};
        GPIOA->BSRR = 1U << 4;
        GPIOC->BSRR = 1U << 7;
        mivo_hal_gpio_init_simple(&rst, GpioModeOutputPushPull);
        mivo_hal_gpio_init_simple(&boot, GpioModeOutputPushPull);
        if (bootloader) GPIOC->BRR = 1U << 7;
        GPIOA->BRR = 1U << 4;
        mivo_delay_ms(20);
        GPIOA->BSRR = 1U << 4;
        if (bootloader) mivo_delay_ms(150);
        mivo_hal_gpio_init_simple(&rst, GpioModeAnalog);
        mivo_hal_gpio_init_simple(&boot, GpioModeAnalog);
    }

    // Sends and waits until the last bit has left, so that a speed change
    // right after does not cut it.
    void send(const std::string& text) {
        mivo_hal_serial_tx(handle_, reinterpret_cast<const uint8_t*>(text.data()), text.size(), MivoWaitForever);
        while (!(USART2->ISR & USART_ISR_TC)) {
        }
    }
    void send(const Bytes& bytes) { send(std::string(bytes.begin(), bytes.end())); }
    void set_baud(uint32_t baud) { mivo_hal_serial_set_baud_rate(handle_, baud); }
    uint32_t auto_baud() {
        return mivo_hal_serial_set_auto_baud_rate(handle_, MivoHalSerialAutoBaudRateMode0x55Frame, 13000)
                   ? mivo_hal_serial_get_baud_rate(handle_)
                   : 0;
    }

    // Waits until `text` has arrived after what was matched before.
    bool wait_for(const std::string& text, uint32_t timeout_ms = kPromptWaitMs) {
        const uint32_t deadline = mivo_get_tick() + timeout_ms;
        for (;;) {
            size_t at = rx.find(text, mark_);
            if (at != std::string::npos) {
                mark_ = at + text.size();
                return true;
            }
            int32_t left = static_cast<int32_t>(deadline - mivo_get_tick());
            if (left <= 0) return false;
            pull(static_cast<uint32_t>(left));
        }
    }
    // One whole Kermit packet after what was matched before.
    bool wait_packet(kermit_test::Reply* reply, uint32_t timeout_ms = kPromptWaitMs) {
        const uint32_t deadline = mivo_get_tick() + timeout_ms;
        for (;;) {
            Bytes bytes(rx.begin() + static_cast<std::ptrdiff_t>(mark_), rx.end());
            size_t pos = 0;
            if (kermit_test::parse_reply(bytes, &pos, reply)) {
                mark_ += pos;
                return true;
            }
            int32_t left = static_cast<int32_t>(deadline - mivo_get_tick());
            if (left <= 0) return false;
            pull(static_cast<uint32_t>(left));
        }
    }
    // Whatever arrives within `ms`.
    void drain(uint32_t ms) {
        const uint32_t deadline = mivo_get_tick() + ms;
        for (int32_t left; (left = static_cast<int32_t>(deadline - mivo_get_tick())) > 0;)
            pull(static_cast<uint32_t>(left));
    }
    void skip_all() { mark_ = rx.size(); }

    std::string rx;  // every byte received

private:
    void pull(uint32_t timeout_ms) {
        char chunk[64];
        size_t n = mivo_stream_buffer_receive(buffer_, chunk, sizeof chunk, timeout_ms);
        rx.append(chunk, n);
    }
    static void on_rx(MivoHalSerialHandle* handle, MivoHalSerialRxEvent, void* context) {
        auto* self = static_cast<Host*>(context);
        while (mivo_hal_serial_rx_available(handle)) {
            uint8_t b = mivo_hal_serial_rx(handle);
            mivo_stream_buffer_send(self->buffer_, &b, 1, 0);
        }
    }
    MivoHalSerialHandle* handle_ = nullptr;
    MivoStreamBuffer* buffer_ = nullptr;
    size_t mark_ = 0;
};

struct Plan {
    bool radio = false;
    char speed_key = '4';
    uint32_t baud = 921600;
    Bytes file;
    uint32_t verdict_wait_ms = 60000;
};

// One attempt as the updater makes it, stopping at the first thing that
// does not come. The trace names each step that succeeded.
struct Attempt {
    std::string trace;
    uint32_t detected_baud = 0;
    std::string after_speed_key;  // everything received after the speed key
    uint64_t kermit_start_ns = 0, transfer_end_ns = 0, verdict_ns = 0;
    size_t kermit_bytes = 0;  // both directions, packets only
};

inline Attempt attempt(Host& host, const Plan& plan) {
    Attempt a;
    auto step = [&](const std::string& name) { a.trace += a.trace.empty() ? name : " " + name; };
    host.set_baud(115200);
    host.skip_all();
    Host::reset(true);
    host.send(std::string(1, '\0'));
    if (!host.wait_for("Enter 'U'")) return a;
    step("banner");
    host.send("U");
    if (!host.wait_for("Change UART Baud Rate\r\n")) return a;
    step("menu");
    host.send("b");
    if (!host.wait_for("5 115200\r\n")) return a;
    step("speeds");
    host.send(std::string(1, plan.speed_key));
    const size_t speed_at = host.rx.size();
    host.set_baud(plan.baud);
    host.send("U");
    a.detected_baud = host.auto_baud();
    bool answered = host.wait_for("\x55");
    if (answered) step("0x55");
    if (answered) {
        host.send("U");
        answered = host.wait_for("Baud Rate was updated successfully!");
    }
    if (!answered) {
        host.drain(200);
        a.after_speed_key = host.rx.substr(speed_at);
        return a;
    }
    step("done");
    host.send("U");
    if (!host.wait_for("Enter Next Command")) return a;
    step("next");
    mivo_delay_ms(10);
    host.send(plan.radio ? "B" : "4");
    if (!host.wait_for(plan.radio ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)")) return a;
    step("slot");
    host.send(plan.radio ? "0" : "1");
    if (!host.wait_for(plan.radio ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)")) return a;
    step("send");
    std::vector<Bytes> packets = kermit_test::transfer(plan.file);
    a.kermit_start_ns = vcpu_time_ns();
    for (size_t i = 0; i < packets.size(); i++) {
        host.send(packets[i]);
        a.kermit_bytes += packets[i].size();
        kermit_test::Reply r;
        if (!host.wait_packet(&r)) {
            step("-");
            return a;
        }
        a.kermit_bytes += 6 + r.data.size();
        step(std::string(1, r.type) + std::to_string(r.seq) + (r.check_ok ? "" : "!"));
        if (r.type != 'Y' || r.seq != i % 64 || !r.check_ok) return a;
    }
    a.transfer_end_ns = vcpu_time_ns();
    if (!host.wait_for("Upgradation ", plan.verdict_wait_ms) || !host.wait_for("\r\n")) return a;
    a.verdict_ns = vcpu_time_ns();
    size_t end = host.rx.rfind("\r\n");
    size_t start = host.rx.rfind("Upgradation ", end);
    step("verdict:" + host.rx.substr(start + 12, end - start - 12));
    return a;
}

inline Bytes test_image(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes f(size);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    const uint8_t special[] = {0x0D, 0x7F, 0x23, 0x9B, 0xFF, 0x00, 0x01, 0x80};
    for (size_t i = 0; i < sizeof special && i < size; i++) f[i] = special[i];
    for (size_t i = 1000; i < 6000 && i < size; i++) f[i] = 0;  // a run of padding
    return f;
}

}  // namespace si917_test
