// SPI1 and SPI2: the STM32U5 SPI block as a master, in front of the device
// models on its bus (spi_bus.h). One class serves both instances.
//
// Principle of operation
// ----------------------
// Configuration (CFG1, CFG2) is taken only while SPE is clear, as on the
// chip. With SPE set, frames written to TXDR queue in a 16-byte FIFO (an
// access of N bytes pushes N bytes of frames: data packing); once CSTART is
// set the master shifts them out one by one, each taking DSIZE+1 clocks of
// the kernel clock (RCC_CCIPR1.SPIxSEL) divided by 2^(MBR+1) (or 1 with
// BPASS), plus MIDI idle clocks between frames. At the end of a frame every
// device on the bus gets it; in full duplex the answer goes to the RX FIFO
// (OVR when it is full). TXP shows room for a packet (FTHLV+1 frames), TXC an
// empty FIFO with nothing on the wire, EOT and TXTF the end of a TSIZE
// transfer. Clearing SPE flushes both FIFOs and cuts a frame in flight.
// A master with software slave select whose SSI is at the active level gets a
// mode fault (MODF): SPE and MASTER are cleared. Polling SR while a frame is
// on the wire jumps to its end; polling it while nothing can move (no CSTART)
// is a hang with the bit named. With TXDMAEN the transmit DMA request (GPDMA
// request 7 for SPI1, 9 for SPI2) is up while TXP is.
#pragma once

#include <deque>
#include <vector>

#include "model_base.h"
#include "spi_bus.h"

namespace vantrel_chip {

class Spi : public WordPeripheral {
public:
    // index 1 or 2: selects the clock gate, kernel clock mux and vector.
    explicit Spi(int index);
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    uint32_t read32(uint32_t offset) override { return read(offset, 4); }
    void write32(uint32_t offset, uint32_t value) override { write(offset, 4, value); }
    uint32_t access_ns() const override { return kBusAccessNs; }
    uint32_t peek32(uint32_t offset) override;
    void reset(bool cancel_events);
    void reset_if_held();

    std::vector<SpiBusDevice*> devices;
    ChipSpiStats stats;
    uint32_t kernel_hz() const;

private:
    bool clocked() const;
    bool enabled() const;
    unsigned frame_bits() const;
    unsigned frame_bytes() const;
    unsigned fifo_bytes_used(const std::deque<uint32_t>& q) const { return static_cast<unsigned>(q.size()) * frame_bytes(); }
    uint32_t sr() const;
    void update_irq();
    void push_tx(uint32_t value, unsigned size);
    uint32_t pop_rx(unsigned size);
    void write_reg(uint32_t offset, uint32_t value);
    void kick();
    void disable();
    void check_mode_fault();
    static void on_event(void* self);
    void frame_end();
    uint64_t frame_ns(unsigned bits) const;

    int index_;
    int irqn_;
    uint32_t enr_, rstr_, bit_;
    const char* stuck_name_;
    uint32_t cr1_ = 0, cr2_ = 0, cfg1_ = 0, cfg2_ = 0, ier_ = 0, autocr_ = 0, crcpoly_ = 0, udrdr_ = 0;
    uint32_t flags_ = 0;  // EOT, TXTF, UDR, OVR, CRCE, TIFRE, MODF, SUSP
    std::deque<uint32_t> tx_, rx_;
    bool shifting_ = false;
    uint32_t shift_value_ = 0;
    unsigned shift_bits_ = 8;
    uint32_t pushed_ = 0, sent_ = 0;  // frames of the current TSIZE transfer
    VcpuEventId ev_ = 0;
    uint64_t ev_at_ = kNever;
    bool line_ = false;
    bool dma_tx_ = false;  // transmit DMA request line up
    PollWatch poll_;
};

}  // namespace vantrel_chip
