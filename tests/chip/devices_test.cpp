// Hooks for device models: peers answering from device context, the log
// sink's file and rate check, GPIO pins, extra register blocks.
#include <fstream>
#include <sstream>

#include "chip_test.h"

using namespace chiptest;
namespace vc = vantrel_chip;

namespace {
// Answers every byte with its upper-case form, like a device on the wire.
struct EchoPeer : vc::SerialPeer {
    // Replies from inside on_frame, on the same port and at the frame's baud rate. The reply
    // therefore comes from device context while the firmware is still transmitting.
    void on_frame(int port, const vc::SerialFrame& f) override {
        uint8_t b = static_cast<uint8_t>(toupper(f.data & 0xFF));
        vc::chip_serial_send(port, &b, 1, f.baud);
    }
};

// Every read returns the last value written, whatever the offset. last_offset records which cell
// was touched.
struct CounterBlock : vc::Peripheral {
    uint32_t reads = 0, last_offset = 0, value = 0;
    uint32_t read(uint32_t offset, unsigned) override {
        reads++;
        last_offset = offset;
        return value;
    }
    void write(uint32_t offset, unsigned, uint32_t v) override {
        last_offset = offset;
        value = v;
    }
};
// Overlays the block: CTRL at offset 0 and DATA at offset 4, as the test checks through
// last_offset.
struct CounterRegs {
    Reg32 CTRL;
    Reg32 DATA;
};
}  // namespace

class DevicesTest : public ChipTest {};

TEST_F(DevicesTest, PeerAnswersFromDeviceContext) {
    EchoPeer echo;
    // In these tests port 1 carries USART2 and port 5 carries USART6.
    vc::chip_serial_attach(1, &echo);
    std::string got;
    run([&] {
        clock_to_160mhz();
        usart_init(USART2, 460800);
        const uint8_t msg[] = "boot";
        usart_tx(USART2, msg, 4);
        // Reads until all four echoed bytes are in. Each echo comes back only after its byte has
        // gone out.
        while (got.size() < 4) {
            while (!(USART2->ISR & USART_ISR_RXNE_RXFNE)) {
            }
            got.push_back(static_cast<char>(USART2->RDR));
        }
    });
    EXPECT_EQ(got, "BOOT");
}

TEST_F(DevicesTest, LogSinkWritesItsFileAndDecodesAtItsRate) {
    std::string path = dir_ + "/log.txt";
    // Decodes the wire at 230400 baud and gets no other output stream.
    vc::LogSink sink(nullptr, 230400);
    std::string err;
    ASSERT_TRUE(sink.open_file(path, &err)) << err;
    sink.set_capture(true);
    vc::chip_serial_attach(5, &sink);
    run([] {
        clock_to_160mhz();
        usart_init(USART6, 230400);
        usart_tx(USART6, reinterpret_cast<const uint8_t*>("ok\r\n"), 4);
        while (!(USART6->ISR & USART_ISR_TC)) {
        }
        usart_set_baud(USART6, 115200);  // a terminal at 230400 sees garbage now
        usart_tx(USART6, reinterpret_cast<const uint8_t*>("ok\r\n"), 4);
        while (!(USART6->ISR & USART_ISR_TC)) {
        }
    });
    // Detaches before reading, so the capture and the file are no longer being written.
    vc::chip_serial_attach(5, nullptr);
    std::string captured = sink.captured();
    ASSERT_GE(captured.size(), 4U);
    EXPECT_EQ(captured.substr(0, 4), "ok\r\n");
    // The bytes sent at 115200 decode at 230400 as something other than the text.
    EXPECT_NE(captured.substr(4), "ok\r\n");
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().substr(0, 4), "ok\r\n");
}

TEST_F(DevicesTest, GpioOutputsAndInputsMeetDeviceModels) {
    run([] {
        SET_BIT(RCC->AHB2ENR1, RCC_AHB2ENR1_GPIOAEN);
        MODIFY_REG(GPIOA->MODER, GPIO_MODER_MODE4, GPIO_MODER_MODE4_0);  // PA4 output
        GPIOA->BSRR = GPIO_BSRR_BS4;
        // Port 0 is GPIOA. Pin 4's output also shows up in IDR.
        EXPECT_TRUE(vc::chip_gpio_output(0, 4));
        EXPECT_TRUE(GPIOA->IDR & GPIO_IDR_ID4);
        GPIOA->BSRR = GPIO_BSRR_BR4;
        EXPECT_FALSE(vc::chip_gpio_output(0, 4));
        MODIFY_REG(GPIOA->MODER, GPIO_MODER_MODE5, 0U);  // PA5 input with pull-up
        MODIFY_REG(GPIOA->PUPDR, GPIO_PUPDR_PUPD5, GPIO_PUPDR_PUPD5_0);
        // The pull-up reads high while no model drives the pin. chip_gpio_set_input then drives it
        // low.
        EXPECT_TRUE(GPIOA->IDR & GPIO_IDR_ID5);
        vc::chip_gpio_set_input(0, 5, false);
        EXPECT_FALSE(GPIOA->IDR & GPIO_IDR_ID5);
    });
}

TEST_F(DevicesTest, ExtraBlocksAreServedByTheirModel) {
    CounterBlock model;
    // Returns the base address of a free block slot, or 0 if none is available.
    uintptr_t base = vc::chip_block_attach(&model);
    ASSERT_NE(base, 0U);
    auto* regs = reinterpret_cast<CounterRegs*>(base);
    run([&] {
        regs->DATA = 77;
        EXPECT_EQ(model.last_offset, 4U);
        EXPECT_EQ((uint32_t)regs->CTRL, 77U);
        EXPECT_EQ(model.last_offset, 0U);
    });
    // Reading this address afterwards halts the run rather than reaching the model.
    vc::chip_block_detach(base);
    // A detached block halts the machine instead of touching freed state.
    EXPECT_EQ(run([&] { (void)(uint32_t)regs->CTRL; }), VcpuStopHalt);
}
