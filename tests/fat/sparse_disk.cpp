/*
 * Serves the diskio.h driver interface for drive 0 from a map of sector number to 512-byte sector,
 * so memory grows only with the sectors an input names or the engine writes. sparse_disk_load must
 * run first; before that, and after sparse_disk_unload, every driver call reports not ready.
 * Sectors never stored read back as zeros.
 */
#include "sparse_disk.h"

#include <cstring>
#include <unordered_map>

#include "diskio.h"

namespace {

struct Sector {
    uint8_t b[512];
};
std::unordered_map<uint32_t, Sector> g_disk;
uint32_t g_sectors;
bool g_attached;

}  // namespace

void sparse_disk_load(uint32_t sectors, const uint8_t* in, size_t size) {
    g_disk.clear();
    g_sectors = sectors;
    // Each record is a 3-byte little-endian sector number, reduced modulo sectors, followed by up
    // to 512 data bytes. A short last record is zero-padded, and a later record for the same
    // sector replaces an earlier one. Fewer than 3 trailing bytes are ignored.
    for (size_t p = 0; p + 3 <= size;) {
        uint32_t s = (in[p] | (in[p + 1] << 8) | (in[p + 2] << 16)) % sectors;
        p += 3;
        size_t n = size - p < 512 ? size - p : 512;
        Sector& sec = g_disk[s];
        std::memset(sec.b, 0, 512);
        std::memcpy(sec.b, in + p, n);
        p += n;
    }
    g_attached = true;
}

void sparse_disk_unload() {
    g_attached = false;
    g_disk.clear();
}

void sparse_disk_read(uint32_t sector, uint8_t out[512]) {
    auto it = g_disk.find(sector);
    if (it == g_disk.end()) std::memset(out, 0, 512);
    else std::memcpy(out, it->second.b, 512);
}

extern "C" {

DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }
DSTATUS disk_status(BYTE pdrv) { return pdrv == 0 && g_attached ? 0 : STA_NOINIT; }

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    if (pdrv != 0 || !g_attached) return RES_NOTRDY;
    // Testing sector first and then count against g_sectors − sector rejects out-of-range requests
    // without computing sector + count, which could overflow.
    if (sector >= g_sectors || count > g_sectors - sector) return RES_PARERR;
    for (UINT i = 0; i < count; ++i) sparse_disk_read(sector + i, buff + i * 512);
    return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    if (pdrv != 0 || !g_attached) return RES_NOTRDY;
    if (sector >= g_sectors || count > g_sectors - sector) return RES_PARERR;
    // operator[] creates a sector on its first write.
    for (UINT i = 0; i < count; ++i) std::memcpy(g_disk[sector + i].b, buff + i * 512, 512);
    return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    if (pdrv != 0 || !g_attached) return RES_NOTRDY;
    switch (cmd) {
        case CTRL_SYNC: return RES_OK;
        case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buff) = g_sectors; return RES_OK;
        case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = 1; return RES_OK;
        default: return RES_PARERR;
    }
}

}  // extern "C"
