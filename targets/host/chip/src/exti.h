// Extended interrupt and event controller, lines 0..15 (the GPIO lines).
// A GPIO port reports every change of a pin's input level; the line routed
// to that port (EXTICR) latches the edge in RPR1/FPR1 when its trigger is
// selected, and the line's vector is asserted while a pending flag is set
// and IMR1 unmasks it. Flags clear by writing 1.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class Exti : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t access_ns() const override { return kBusAccessNs; }
    void reset();
    // An input level change of pin `pin` of port `port` (0 = A .. 9 = J).
    void pin_edge(int port, int pin, bool rising);
    // Edges seen on routed lines with an event trigger (EMR1), for tests.
    uint32_t events(int line) const { return events_[line]; }

private:
    uint32_t rtsr1_ = 0, ftsr1_ = 0, rpr1_ = 0, fpr1_ = 0, seccfgr1_ = 0, privcfgr1_ = 0, exticr_[4] = {0, 0, 0, 0},
             lockr_ = 0, imr1_ = 0, emr1_ = 0;
    uint32_t rtsr2_ = 0, ftsr2_ = 0, imr2_ = 0, emr2_ = 0;
    uint32_t line_ = 0;  // lines whose vector is asserted
    uint32_t events_[16] = {};
    int routed_port(int line) const { return static_cast<int>((exticr_[line / 4] >> (8 * (line % 4))) & 0xFFU); }
    void update_lines();
};

}  // namespace vantrel_chip
