// System control block and fault injection.
#include "chip_state.h"

namespace vantrel_chip {
void Scb::reset() {
    // After reset CCR holds 0x00000201 and every fault status and fault address register reads 0.
    vtor = 0, scr = 0, ccr = 0x00000201U, cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0, cpacr = 0;
}

uint32_t Scb::read32(uint32_t offset) {
    Nvic& n = chip().nvic;
    switch (offset) {
        case 0x00: return 0x410FD214U;  // Cortex-M33 r0p4
        case 0x04: {
            // The active exception number comes from the virtual CPU only while it runs; otherwise
            // it is 0. With 0, the "no other active" bit depends only on Nvic state.
            int cur = vcpu_is_running() ? vcpu_current_exception() : 0;
            uint32_t v = static_cast<uint32_t>(cur) & 0x1FFU;
            // The highest pending exception number fills bits 12..20: nine bits shifted up by 12.
            v |= (static_cast<uint32_t>(n.highest_pending()) & 0x1FFU) << 12;
            if (!n.any_active_except(cur)) v |= 1U << 11;
            // Bit 22 is set if any external interrupt (number 16 or above) is pending; the loop
            // stops at the first one it finds.
            for (int e = 16; e < kExceptions; e++)
                if (n.pending(e)) {
                    v |= 1U << 22;
                    break;
                }
            if (n.pending(15)) v |= 1U << 26;
            if (n.pending(14)) v |= 1U << 28;
            if (n.pending(2)) v |= 1U << 31;
            return v;
        }
        case 0x08: return vtor;
        // The upper half reads back as 0xFA05, not the 0x05FA key that writes must carry. The only
        // stored field is the priority grouping, taken from Nvic.
        case 0x0C: return (0xFA05U << 16) | (n.prigroup << 8);
        case 0x10: return scr;
        case 0x14: return ccr;
        case 0x18: case 0x1C: case 0x20: {
            // Word 0x18 packs priority bytes 0..3, 0x1C packs bytes 4..7 and 0x20 packs bytes
            // 8..11, lowest byte first. For example, a read at 0x1C gives shpr(4) in bits 0..7 and
            // shpr(7) in bits 24..31.
            int i = static_cast<int>(offset - 0x18);
            return n.shpr(i) | (n.shpr(i + 1) << 8) | (n.shpr(i + 2) << 16) | (static_cast<uint32_t>(n.shpr(i + 3)) << 24);
        }
        case 0x24: {
            // Only bits 16..19 are stored; the active and pending bits are rebuilt from Nvic state
            // on every read.
            uint32_t v = n.shcsr & (0xFU << 16);
            // Each pair is {exception number, bit}. For example, exception 4 active sets bit 0 and
            // exception 14 active sets bit 10.
            const int act[][2] = {{4, 0}, {5, 1}, {3, 2}, {6, 3}, {7, 4}, {2, 5}, {11, 7}, {12, 8}, {14, 10}, {15, 11}};
            for (auto& a : act)
                if (n.active(a[0])) v |= 1U << a[1];
            const int pend[][2] = {{6, 12}, {4, 13}, {5, 14}, {11, 15}, {7, 20}, {3, 21}};
            for (auto& p : pend)
                if (n.pending(p[0])) v |= 1U << p[1];
            return v;
        }
        case 0x28: return cfsr;
        case 0x2C: return hfsr;
        case 0x30: return dfsr;
        case 0x34: return mmfar;
        case 0x38: return bfar;
        case 0x88: return cpacr;
        case 0x240: return 0x10110021U;  // MVFR0: single-precision FPU
        case 0x244: return 0x11000011U;
        case 0x248: return 0x00000040U;
        default: return 0;
    }
}

void Scb::write32(uint32_t offset, uint32_t value) {
    Nvic& n = chip().nvic;
    switch (offset) {
        // Only the set-pending and clear-pending bits act; all other bits are ignored. Set is
        // applied before clear, so writing bits 28 and 27 together leaves exception 14 not
        // pending.
        case 0x04:
            if (value & (1U << 31)) n.set_pending(2);
            if (value & (1U << 28)) n.set_pending(14);
            if (value & (1U << 27)) n.clear_pending(14);
            if (value & (1U << 26)) n.set_pending(15);
            if (value & (1U << 25)) n.clear_pending(15);
            break;
        // The low seven bits are forced to 0, so the table base is always a multiple of 128 bytes.
        case 0x08: vtor = value & 0xFFFFFF80U; break;
        case 0x0C:
            if ((value >> 16) != 0x05FAU) break;  // without the key the write is ignored
            n.prigroup = (value >> 8) & 7U;
            // Bit 2 only asks a running virtual CPU to stop with a reset; when the CPU is not
            // running the bit has no effect.
            if (value & (1U << 2)) {
                if (vcpu_is_running()) vcpu_request_stop(VcpuStopReset);
            }
            break;
        case 0x10: scr = value & 0x1EU; break;
        case 0x14: ccr = value; break;
        case 0x18: case 0x1C: case 0x20:
            // Each byte goes through set_shpr separately, so Nvic applies its own handling to
            // every priority.
            for (int i = 0; i < 4; i++) n.set_shpr(static_cast<int>(offset - 0x18) + i, (value >> (8 * i)) & 0xFFU);
            break;
        case 0x24: {
            uint32_t before = n.shcsr;
            // Only bits 16..19 are kept, and written active or pending bits are discarded. Any
            // change kicks the virtual CPU so it re-evaluates interrupts.
            n.shcsr = value & (0xFU << 16);
            if (n.shcsr != before) vcpu_irq_kick();
            break;
        }
        // These status registers are write-one-to-clear. For example, writing 0x80 to CFSR clears
        // only bit 7 and leaves the rest.
        case 0x28: cfsr &= ~value; break;
        case 0x2C: hfsr &= ~value; break;
        case 0x30: dfsr &= ~value; break;
        case 0x34: mmfar = value; break;
        case 0x38: bfar = value; break;
        // Only bits 20..23 of CPACR are stored; every other bit reads back 0.
        case 0x88: cpacr = value & (0xFU << 20); break;
        default: break;  // ICIALLU and the cache operations have nothing to do
    }
}

// Records status and address for the given fault kind, then pends the fault exception and returns
// its number. That is 4, 5 or 6, or 3 for HardFault, or 3 when the fault's own handler is not
// enabled in Nvic.
int chip_fault_raise(ChipFault kind, uint32_t cfsr_bits, bool address_valid, uint32_t address) {
    Chip& c = chip();
    int e = 3;
    switch (kind) {
        case ChipFault::MemManage:
            // Each kind can only set bits in its own part of CFSR: the low byte for MemManage, the
            // second byte for BusFault and the upper half for UsageFault.
            c.scb.cfsr |= cfsr_bits & 0xFFU;
            // Bit 7 marks MMFAR as holding a valid address; BusFault uses bit 15 for BFAR in the
            // same way.
            if (address_valid) c.scb.cfsr |= 1U << 7, c.scb.mmfar = address;
            e = 4;
            break;
        case ChipFault::BusFault:
            c.scb.cfsr |= cfsr_bits & 0xFF00U;
            if (address_valid) c.scb.cfsr |= 1U << 15, c.scb.bfar = address;
            e = 5;
            break;
        case ChipFault::UsageFault:
            c.scb.cfsr |= cfsr_bits & 0xFFFF0000U;
            e = 6;
            break;
        case ChipFault::HardFault: break;
    }
    // Escalation example: a BusFault while exception 5 is disabled keeps its CFSR bits, sets HFSR
    // bit 30 and pends exception 3 instead of 5.
    if (e != 3 && !c.nvic.enabled(e)) {
        c.scb.hfsr |= 1U << 30;  // escalated
        e = 3;
    }
    c.nvic.set_pending(e);
    return e;
}

}  // namespace vantrel_chip
