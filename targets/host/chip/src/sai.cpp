// Serial audio interface SAI1.
#include "chip_state.h"

namespace vantrel_chip {
namespace {
constexpr uint32_t kSaiEn = 1U << 16;
}

void Sai::reset() {
    blocks_[0] = Block{};
    blocks_[1] = Block{};
    gcr_ = pdmcr_ = pdmdly_ = 0;
}

void Sai::reset_if_held() {
    if (gate_in_reset(kGate)) reset();
}

bool Sai::enabled(int block) const {
    const Block& b = blocks_[block & 1];
    return (b.cr1 & kSaiEn) || now_ns() < b.stops_at;
}

double Sai::frame_rate(int block) const {
    const Block& b = blocks_[block & 1];
    if ((b.cr1 & 3U) > 1) return 0;  // slave modes take their clocks from outside
    const double ker = chip().rcc.sai1_kernel_hz();
    if (ker == 0) return 0;
    const uint32_t mckdiv = (b.cr1 >> 20) & 0x3FU;
    const double div = mckdiv == 0 ? 1 : mckdiv;
    if (b.cr1 & (1U << 19)) {
        // No master clock: the bit clock is the kernel clock over MCKDIV.
        return ker / div / ((b.frcr & 0xFFU) + 1);
    }
    // With the master clock, a frame is 256 (512 with OSR) master clock cycles.
    const double osr = (b.cr1 & (1U << 26)) ? 2 : 1;
    return ker / div / osr / 256.0;
}

uint32_t Sai::read32(uint32_t offset) {
    if (!gate_open(kGate)) return 0;
    switch (offset) {
        case 0x00: return gcr_;
        case 0x44: return pdmcr_;
        case 0x48: return pdmdly_;
        default: break;
    }
    if (offset < 0x04 || offset >= 0x44) return 0;
    Block& b = blocks_[(offset - 0x04) / 0x20];
    switch ((offset - 0x04) % 0x20) {
        case 0x00: return (b.cr1 & ~kSaiEn) | (enabled((offset - 0x04) / 0x20) ? kSaiEn : 0);
        case 0x04: return b.cr2;
        case 0x08: return b.frcr;
        case 0x0C: return b.slotr;
        case 0x10: return b.imr;
        case 0x14: return b.sr;
        default: return 0;
    }
}

void Sai::write32(uint32_t offset, uint32_t value) {
    if (!gate_open(kGate)) return;
    switch (offset) {
        case 0x00: gcr_ = value & 0x33U; return;
        case 0x44: pdmcr_ = value; return;
        case 0x48: pdmdly_ = value; return;
        default: break;
    }
    if (offset < 0x04 || offset >= 0x44) return;
    const int index = static_cast<int>((offset - 0x04) / 0x20);
    Block& b = blocks_[index];
    const bool running = enabled(index);
    switch ((offset - 0x04) % 0x20) {
        case 0x00:
            if (running && !(value & kSaiEn) && (b.cr1 & kSaiEn)) {
                // The block finishes the frame it is sending before it stops;
                // without a kernel clock it never gets there.
                const double fs = frame_rate(index);
                b.stops_at = fs > 0 ? now_ns() + static_cast<uint64_t>(1e9 / fs) : kNever;
            }
            // The configuration only changes while the block is stopped.
            if (running)
                b.cr1 = (b.cr1 & ~kSaiEn) | (value & kSaiEn);
            else
                b.cr1 = value & 0x0FFF3FEFU;
            break;
        case 0x04: b.cr2 = value & ~(1U << 3); break;  // FFLUSH reads 0
        case 0x08:
            if (!running) b.frcr = value & 0x0007FFFFU;
            break;
        case 0x0C:
            if (!running) b.slotr = value & 0xFFFF0FDFU;
            break;
        case 0x10: b.imr = value & 0x7FU; break;
        case 0x18: b.sr &= ~(value & 0x77U); break;
        default: break;
    }
}

ChipSaiBlock chip_sai1_block(int block) {
    Sai& s = chip().sai1;
    return ChipSaiBlock{s.enabled(block), s.frame_rate(block)};
}

}  // namespace vantrel_chip
