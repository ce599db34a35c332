// OCTOSPI1 in indirect write mode, and the OCTOSPI I/O manager (plain
// registers).
//
// Principle of operation
// ----------------------
// With EN set, FMODE 00 and a data phase (DMODE not 0), every byte written
// to DR enters a 32-byte FIFO and goes out back to back on the wire: 8 / lines
// clocks of (PRESCALER + 1) kernel clocks (the system clock) each. The FIFO
// level is derived from virtual time. FTF (room for FTHRES + 1 bytes) drives
// the GPDMA request line 40 while DMAEN is set; the block refills when half
// the FIFO has left, so a long stream costs one event per 16 bytes. A byte
// reaches the device on the wires (octospi_bus.h) as it enters the FIFO,
// stamped with the instant it goes out; the device hears octospi_idle when
// the last one has left. BUSY is up while bytes wait or are on the wire;
// TCF rises when DLR + 1 bytes have left (never with DLR all ones). ABORT
// empties the FIFO at once. Only indirect write is modelled; other modes
// send nothing.
#pragma once

#include "model_base.h"
#include "octospi_bus.h"

namespace vantrel_chip {

class Octospi : public Peripheral {
public:
    static constexpr uint32_t kFifoBytes = 32;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    uint32_t access_ns() const override { return kBusAccessNs; }
    void reset(bool cancel_events);
    void reset_if_held();

    OctospiBusDevice* device = nullptr;
    uint64_t bytes_sent = 0;

private:
    bool clocked() const;
    bool writing() const;
    uint64_t byte_ps() const;
    unsigned lines() const;
    uint32_t level(uint64_t t) const;
    uint32_t sr(uint64_t t) const;
    void push(uint8_t value);
    void update_request();
    void schedule();
    static void on_event(void* self);

    uint32_t cr_ = 0, dcr1_ = 0, dcr2_ = 0, dcr3_ = 0, dcr4_ = 0, dlr_ = 0, ar_ = 0, ccr_ = 0, tcr_ = 0, ir_ = 0,
             abr_ = 0, lptr_ = 0;
    uint32_t flags_ = 0;     // TEF, TCF, SMF, TOF
    uint64_t wire_end_ps_ = 0;  // when the last accepted byte has left (ps of virtual time)
    uint64_t accepted_ = 0;  // bytes of this transfer
    bool idle_told_ = true;
    bool request_ = false;
    VcpuEventId ev_ = 0;
};

}  // namespace vantrel_chip
