/*
 * Serves the SD host driver's block calls from a card image file, reading and writing whole
 * 512-byte blocks with pread and pwrite at address times 512. All state sits in one global slot:
 * the open image, its block count, whether the card answers, the fault switches and the transfer
 * counters. insert opens an image and sizes the card from the file, then mivo_hal_sdmmc_init_card
 * must run before alive turns true. Any failed transfer clears alive, so after a pulled card or a
 * hit fault the card reads as dead until it is initialised again.
 */
#include "sd_host_fake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mivo_hal/mivo_hal_sdmmc.h>

#include <cstring>
#include <stdexcept>

namespace sd_fake {
namespace {

constexpr uint32_t kBlock = 512;

// alive is set only by mivo_hal_sdmmc_init_card and cleared by every failed transfer. The other
// fields are set by insert and the fault switches.
struct Slot {
    int fd = -1;
    uint32_t blocks = 0;
    bool alive = false;
    bool pulled = false;
    uint64_t fail_write_at = UINT64_MAX;
    Stats stats;
} g_slot;

// The sum is done in 64 bits so it cannot wrap: address 0xFFFFFFFF with count 2 would give 1 in 32
// bits and pass the check.
bool in_range(uint32_t address, uint32_t count) {
    return static_cast<uint64_t>(address) + count <= g_slot.blocks;
}

}  // namespace

void insert(const std::string& image_path) {
    // Closes any image already in the slot first, so inserting twice does not leak the earlier
    // descriptor.
    remove();
    g_slot.fd = ::open(image_path.c_str(), O_RDWR);
    if (g_slot.fd < 0) throw std::runtime_error("cannot open card image " + image_path);
    struct stat st {};
    ::fstat(g_slot.fd, &st);
    // A trailing partial block is dropped: a 1000-byte file gives a 1-block card.
    g_slot.blocks = static_cast<uint32_t>(st.st_size / kBlock);
    clear_faults();
    reset_stats();
}

void remove() {
    if (g_slot.fd >= 0) ::close(g_slot.fd);
    // Resetting to a default Slot also clears the faults, the stats and alive.
    g_slot = Slot{};
}

void fail_write_at(uint64_t block) { g_slot.fail_write_at = block; }
void pull_out() { g_slot.pulled = true; }
void clear_faults() {
    g_slot.fail_write_at = UINT64_MAX;
    g_slot.pulled = false;
}
Stats stats() { return g_slot.stats; }
void reset_stats() { g_slot.stats = Stats{}; }

}  // namespace sd_fake

using sd_fake::g_slot;

extern "C" {

void mivo_hal_sdmmc_init(bool have_rtos) { (void)have_rtos; }

bool mivo_hal_sdmmc_init_card(void) {
    // The card answers only with an image open and not pulled out.
    g_slot.alive = g_slot.fd >= 0 && !g_slot.pulled;
    return g_slot.alive;
}

bool mivo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    (void)timeout_ms;
    // A zero-length transfer succeeds before the range check and is not counted.
    if (count == 0) return true;
    // An out-of-range request fails without counting a call and without marking the card dead.
    if (!sd_fake::in_range(address, count)) return false;
    // The call is counted before the pulled check, so failed transfers show in read_calls but
    // never in blocks_read.
    g_slot.stats.read_calls++;
    if (g_slot.pulled) {
        g_slot.alive = false;
        return false;
    }
    size_t bytes = static_cast<size_t>(count) * sd_fake::kBlock;
    if (::pread(g_slot.fd, buffer, bytes, static_cast<off_t>(address) * sd_fake::kBlock) != (ssize_t)bytes) {
        g_slot.alive = false;
        return false;
    }
    g_slot.stats.blocks_read += count;
    return true;
}

bool mivo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    (void)timeout_ms;
    if (count == 0) return true;
    if (!sd_fake::in_range(address, count)) return false;
    g_slot.stats.write_calls++;
    // The fault hits when the marked block lies in [address, address + count): with fail_write_at
    // 10, a write of 4 blocks at 8 covers 8 to 11 and fails whole, writing nothing. UINT64_MAX
    // never matches, because address + count is at most the 32-bit block count.
    bool hits_fault = g_slot.fail_write_at >= address && g_slot.fail_write_at < (uint64_t)address + count;
    if (g_slot.pulled || hits_fault) {
        g_slot.alive = false;
        return false;
    }
    size_t bytes = static_cast<size_t>(count) * sd_fake::kBlock;
    if (::pwrite(g_slot.fd, buffer, bytes, static_cast<off_t>(address) * sd_fake::kBlock) != (ssize_t)bytes) {
        g_slot.alive = false;
        return false;
    }
    g_slot.stats.blocks_written += count;
    return true;
}

bool mivo_hal_sdmmc_get_card_info(MivoHalSdInfo* info) {
    // Zeroed first so unset fields read as zero. Only the block count comes from the image; every
    // other field is fixed.
    std::memset(info, 0, sizeof(*info));
    info->logical_block_count = g_slot.blocks;
    info->logical_block_size = sd_fake::kBlock;
    info->version = MivoHalSdVersion2;
    info->type = MivoHalSdTypeHCXC;
    info->speed = MivoHalSdSpeedHigh;
    info->manufacturer_id = 0x1B;
    std::memcpy(info->oem_id, "SM", 3);
    std::memcpy(info->product_name, "VSD01", 6);
    info->product_revision_major = 1;
    info->product_revision_minor = 0;
    info->product_serial_number = 0x12345678;
    info->manufacturing_month = 6;
    info->manufacturing_year = 2025;
    return true;
}

bool mivo_hal_sd_alive(void) { return g_slot.alive; }
}
