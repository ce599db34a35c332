// Tamper block and its backup registers (backup domain).
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class Tamp : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void backup_domain_reset();
    void update_irq();
    std::array<uint32_t, 32> bkp{};
    uint32_t cr1 = 0, cr2 = 0, cr3 = 0, fltcr = 0, ier = 0, sr = 0, privcfgr = 0, seccfgr = 0;
};

}  // namespace vantrel_chip
