// Register dispatch: a cell's address names its block slot and its offset.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "chip_state.h"

extern "C" {
// Backing storage whose addresses act as register cells; each slot spans VANTREL_BLOCK_SIZE bytes.
alignas(4096) unsigned char vantrel_chip_space[VANTREL_BLOCK_COUNT * VANTREL_BLOCK_SIZE];
}

namespace vantrel_chip {
namespace {
// One model per slot; nullptr marks an empty slot.
std::array<Peripheral*, VANTREL_BLOCK_COUNT> g_models{};

// Splits an address into slot and offset. base + 2 * VANTREL_BLOCK_SIZE + 0x14 gives slot 2,
// offset 0x14. Addresses outside the array give false.
bool locate(const volatile void* cell, unsigned* slot, uint32_t* offset) {
    auto a = reinterpret_cast<uintptr_t>(cell);
    auto base = reinterpret_cast<uintptr_t>(vantrel_chip_space);
    if (a < base || a >= base + sizeof(vantrel_chip_space)) return false;
    *slot = static_cast<unsigned>((a - base) / VANTREL_BLOCK_SIZE);
    *offset = static_cast<uint32_t>((a - base) % VANTREL_BLOCK_SIZE);
    return true;
}

Peripheral* model_for(const volatile void* cell, uint32_t* offset) {
    unsigned slot;
    // An access outside the array or to an empty slot is reported and halts a running virtual CPU.
    // The callers then return 0 or drop the write.
    if (!locate(cell, &slot, offset) || g_models[slot] == nullptr) {
        report("register access at %p outside any modelled block", const_cast<const void*>(cell));
        if (vcpu_is_running()) vcpu_request_stop(VcpuStopHalt);
        return nullptr;
    }
    return g_models[slot];
}
}  // namespace

void report(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("chip: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// Overwrites whatever model the slot held.
void set_block(int slot, Peripheral* model) { g_models[slot] = model; }

bool in_block_space(uint64_t address) {
    auto base = reinterpret_cast<uintptr_t>(vantrel_chip_space);
    return address >= base && address < base + sizeof(vantrel_chip_space);
}

Peripheral* model_at(uint64_t address, uint32_t* offset) {
    unsigned slot;
    // Returns nullptr both outside the array and for an empty slot.
    if (!in_block_space(address) || !locate(reinterpret_cast<const volatile void*>(address), &slot, offset)) return nullptr;
    return g_models[slot];
}

namespace {
// Counts only when a chip object exists.
void note_run() {
    if (Chip* c = chip_or_null()) {
        c->run_seen = true;
        c->cpu_accesses++;
    }
}
}  // namespace

uint32_t reg_read(const volatile void* cell, unsigned size) {
    uint32_t offset;
    Peripheral* m = model_for(cell, &offset);
    if (m == nullptr) return 0;
    // The model's access time is charged to the virtual CPU before the model acts, and only while
    // it runs.
    if (vcpu_is_running()) note_run(), vcpu_charge_ns(m->access_ns());
    return m->read(offset, size);
}

void reg_write(volatile void* cell, unsigned size, uint32_t value) {
    uint32_t offset;
    Peripheral* m = model_for(cell, &offset);
    if (m == nullptr) return;
    if (vcpu_is_running()) note_run(), vcpu_charge_ns(m->access_ns());
    m->write(offset, size, value);
}

uint64_t reg_read_address(const volatile void* cell) {
    uint32_t offset;
    Peripheral* m = model_for(cell, &offset);
    if (m == nullptr) return 0;
    if (vcpu_is_running()) note_run(), vcpu_charge_ns(m->access_ns());
    return m->read_address(offset);
}

void reg_write_address(volatile void* cell, uint64_t value) {
    uint32_t offset;
    Peripheral* m = model_for(cell, &offset);
    if (m == nullptr) return;
    if (vcpu_is_running()) note_run(), vcpu_charge_ns(m->access_ns());
    m->write_address(offset, value);
}

uint32_t WordPeripheral::read(uint32_t offset, unsigned size) {
    uint32_t word = read32(offset & ~3U);
    if (size >= 4) return word;
    // Narrow reads slice the full word. A 1-byte read at offset 0x15 returns bits 8..15 of word
    // 0x14.
    uint32_t shift = (offset & 3U) * 8;
    return (word >> shift) & ((1U << (size * 8)) - 1U);
}

void WordPeripheral::write(uint32_t offset, unsigned size, uint32_t value) {
    if (size >= 4) {
        write32(offset & ~3U, value);
        return;
    }
    uint32_t shift = (offset & 3U) * 8;
    uint32_t mask = ((1U << (size * 8)) - 1U) << shift;
    // Narrow writes merge into peek32's value and write the whole word. A 1-byte write at 0x15
    // passes the other three bytes back unchanged to write32.
    uint32_t word = peek32(offset & ~3U);
    write32(offset & ~3U, (word & ~mask) | ((value << shift) & mask));
}

uintptr_t chip_block_attach(Peripheral* model) {
    // Takes the first free slot from VANTREL_BLOCK_FIRST_EXTERNAL up and returns its address, or 0
    // when all slots are taken.
    for (int slot = VANTREL_BLOCK_FIRST_EXTERNAL; slot < VANTREL_BLOCK_COUNT; slot++) {
        if (g_models[slot] == nullptr) {
            g_models[slot] = model;
            return VANTREL_BLOCK_ADDR(slot);
        }
    }
    return 0;
}

void chip_block_detach(uintptr_t block) {
    unsigned slot;
    uint32_t offset;
    // Any address inside the block detaches it, but only external slots can be emptied this way.
    if (locate(reinterpret_cast<const void*>(block), &slot, &offset) && slot >= VANTREL_BLOCK_FIRST_EXTERNAL)
        g_models[slot] = nullptr;
}

}  // namespace vantrel_chip
