// USART/UART ports with a wire-level receive line.
#pragma once

#include <deque>
#include "model_base.h"

namespace vantrel_chip {

struct WireSegment {
    double start_ns;
    double bit_ns;
    uint32_t bits;  // LSB first: start, data/parity, stop
    int nbits;      // whole bits on the wire (a half stop bit counts as one sample-wise)
    double end_ns;
};

class Usart : public WordPeripheral {
public:
    Usart(int port, int irqn, uint32_t enr_offset, uint32_t enr_bit, uint32_t rstr_offset);
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset(bool cancel_events);
    void reset_if_held();
    double baud() const;
    void peer_send(const uint8_t* data, size_t size, double baud, const SerialFormat& format);
    uint64_t line_idle_ns() const;
    SerialPeer* peer = nullptr;

private:
    bool clocked() const;
    SerialFormat format() const;
    uint32_t isr() const;
    void update_irq();
    void start_tx(uint64_t start_ns);
    static void tx_event(void* self);
    void rx_schedule();
    static void rx_event(void* self);
    void rx_complete();
    int level_at(double t) const;
    bool next_falling_edge(double from, double* edge) const;
    bool next_edge(double from, bool falling, double* edge) const;
    bool measure_auto_baud(double edge, double* bit_ns);
    void prune_wire(double before);
    uint32_t fifo_depth() const;

    int port_, irqn_;
    uint32_t enr_offset_, enr_bit_, rstr_offset_;
    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0, presc_ = 0, autocr_ = 0;
    std::deque<uint16_t> txq_;
    bool tx_busy_ = false;
    uint16_t tx_word_ = 0;
    uint64_t tx_start_ns_ = 0, tx_end_ns_ = 0;
    double tx_baud_ = 0;
    SerialFormat tx_format_{};
    VcpuEventId tx_ev_ = 0;
    bool tc_ = true;
    std::deque<uint16_t> rxq_;
    uint16_t last_rdr_ = 0;
    bool pe_ = false, fe_ = false, ne_ = false, ore_ = false, abrf_ = false, abre_ = false;
    std::deque<WireSegment> wire_;
    double line_free_ns_ = 0;
    double rx_from_ns_ = 0;
    VcpuEventId rx_ev_ = 0;
    double rx_edge_ = 0, rx_done_ = 0, rx_bit_ns_ = 0;
    bool rx_abr_ = false, abr_error_ = false;
    uint32_t abr_brr_ = 0;
    bool line_level_ = false;
    PollWatch poll_;
};

}  // namespace vantrel_chip
