// GPDMA1: sixteen channels moving data between memory and peripheral
// registers, in block mode or from linked-list items in memory.
//
// Principle of operation
// ----------------------
// A channel runs from CCR.EN until its last block ends (TCF, EN cleared,
// IDLEF set) or CCR.RESET. What paces it:
//  - software request (CTR2.SWREQ): a memory-to-memory block runs on its own;
//    it ends kMemoryNsPerByte per byte after it started;
//  - a hardware request line (CTR2.REQSEL): peripheral models drive their
//    line's level through request(); while it is up, the channel moves data
//    units (one source beat, packed or unpacked to the destination width).
//    The peripheral drops its line from inside the register write that fills
//    it, so a unit moves exactly when the peripheral has room or data;
//  - a trigger (CTR2.TRIGPOL not 0): trigger() events of CTR2.TRIGSEL give the
//    channel leave for one burst (TRIGM 3), one linked-list item (TRIGM 2) or
//    one block (TRIGM 0/1); a trigger arriving while the previous one is
//    still unserved sets TOF.
// At the end of a block with CLLR not 0 the next item is loaded from memory
// at CLBAR's 64 KiB segment + CLLR.LA: the registers named by the update bits
// UT1, UT2, UB1, USA, UDA, (UT3, UB2 on channels 12-15), ULL, in that order.
// TCF rises per CTR2.TCEM (each block, each item, or the last item); HTF at
// half of a block. A source or destination without memory behind it (or a
// register slot without a model) ends the channel with DTEF, a broken item
// with ULEF. Each channel's interrupt line is (CSR flags & CCR enables).
// Data moves in device context (or in the register write that started it)
// and costs the CPU no time.
#pragma once

#include <array>

#include "dma_request.h"
#include "model_base.h"

namespace vantrel_chip {

class Gpdma : public WordPeripheral {
public:
    static constexpr int kChannels = 16;
    static constexpr uint32_t kMemoryNsPerByte = kGpdmaMemoryNsPerByte;

    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    uint64_t read_address(uint32_t offset) override;
    void write_address(uint32_t offset, uint64_t value) override;
    void reset(bool cancel_events);
    void reset_if_held();

    // Peripheral side: the level of a request line, and one trigger event.
    void request(unsigned reqsel, bool active);
    bool request_active(unsigned reqsel) const { return reqsel < kGpdmaRequests && req_[reqsel]; }
    void trigger(unsigned trigsel);
    // Whether some enabled channel waits on this trigger input (a source that
    // is not watched need not produce its events one by one).
    bool trigger_used(unsigned trigsel) const;

    // Observation: bytes written to destinations by a channel since reset.
    uint64_t bytes_moved(int channel) const { return ch_[static_cast<size_t>(channel)].moved; }

private:
    struct Channel {
        uint32_t ccr = 0, flags = 0, ctr1 = 0, ctr2 = 0, cbr1 = 0, ctr3 = 0, cbr2 = 0, cllr = 0;
        uint64_t clbar = 0, csar = 0, cdar = 0;
        bool running = false;    // EN and not ended
        uint32_t block_bytes = 0;  // BNDT when the block started (half-transfer mark)
        bool half_seen = false;
        bool trigger_leave = false;
        uint32_t burst_left = 0;  // units left of the burst a trigger allowed
        bool checked = false;     // the block's memory ranges were checked
        bool line = false;
        VcpuEventId ev = 0;
        uint64_t moved = 0;
    };
    bool clocked() const;
    uint32_t csr(const Channel& c) const;
    void update_irq(int n);
    void channel_write(int n, uint32_t reg, uint32_t value);
    uint32_t channel_read(int n, uint32_t reg) const;
    void enable(int n);
    void stop(int n, uint32_t flag);
    void service(int n);
    void service_all_on_request(unsigned reqsel);
    bool may_move(Channel& c) const;
    bool move_unit(int n);
    void end_of_block(int n);
    bool load_item(int n);
    bool check_block(Channel& c);
    uint64_t item_address(const Channel& c, uint32_t word) const;
    bool bus_read(uint64_t addr, unsigned size, uint32_t* value);
    bool bus_write(uint64_t addr, unsigned size, uint32_t value);
    static void on_memory_block(void* self);

    std::array<Channel, kChannels> ch_{};
    std::array<bool, kGpdmaRequests> req_{};
    uint32_t seccfgr_ = 0, privcfgr_ = 0, rcfglockr_ = 0;
    int depth_ = 0;  // service() nesting through peripheral callbacks
    uint32_t pending_ = 0;  // channels asked for while nested
};

}  // namespace vantrel_chip
