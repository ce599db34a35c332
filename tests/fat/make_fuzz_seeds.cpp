// Writes the seed corpora of fuzz_fat and fuzz_fat_ops: small volumes of each
// type with a few files and folders, in the targets' sparse input format
// (fuzz_fat_ops seeds also carry a script that uses every operation, and
// include an exFAT volume whose bitmap shows the system clusters as free and
// one with a damaged entry set). Sectors the engine never reads (extended
// boot sectors, the backup boot region) are left out to keep seeds small.
// Usage: make_fuzz_seeds FUZZ_FAT_DIR FUZZ_FAT_OPS_DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ff.h"
#include "filedisk.h"

namespace {

std::vector<uint8_t> g_disk;

void populate() {
    f_mkdir("0:/folder");
    f_mkdir("0:/folder/sub");
    const char* names[] = {"0:/a.txt", "0:/Long File Name.data", "0:/folder/ünï.bin", "0:/folder/sub/x"};
    for (int i = 0; i < 4; ++i) {
        FIL f;
        if (f_open(&f, names[i], FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) continue;
        std::string body(static_cast<size_t>(50 + i * 300), static_cast<char>('a' + i));
        UINT bw;
        f_write(&f, body.data(), static_cast<UINT>(body.size()), &bw);
        f_close(&f);
    }
    f_setlabel("0:SEED");
}

// One fuzz_fat_ops step: operation, path index, length.
const uint8_t kScript[] = {
    0, 0, 50,  3, 2, 0,   0, 3, 200, 0, 4, 10, 1, 0, 100, 3, 5, 0,  3, 6, 0,  0, 7, 255, 8, 3, 0,
    0, 3, 5,   4, 3, 0,   8, 0, 60,  2, 3, 20, 5, 0, 9,   6, 9, 0,  7, 2, 0,  9, 1, 40,  11, 0, 1,
    12, 0, 0,  10, 0, 0,  4, 4, 0,   4, 6, 0,  4, 7, 0,   4, 6, 0,  5, 2, 8,  5, 5, 8,   0, 1, 30,
};

void save(const std::string& path, uint32_t sectors, const std::vector<bool>& skip, bool script = false) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(sectors), static_cast<uint8_t>(sectors >> 8),
                                static_cast<uint8_t>(sectors >> 16), static_cast<uint8_t>(sectors >> 24)};
    if (script) {
        out.push_back(sizeof kScript);
        out.insert(out.end(), kScript, kScript + sizeof kScript);
    }
    for (uint32_t s = 0; s < sectors; ++s) {
        const uint8_t* p = g_disk.data() + static_cast<size_t>(s) * 512;
        bool zero = true;
        for (int i = 0; i < 512 && zero; ++i) zero = p[i] == 0;
        if (zero || skip[s]) continue;
        const int len = 512;  // only a final record may be short, so records stay whole
        out.push_back(static_cast<uint8_t>(s));
        out.push_back(static_cast<uint8_t>(s >> 8));
        out.push_back(static_cast<uint8_t>(s >> 16));
        out.insert(out.end(), p, p + len);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
    std::printf("%s: %zu bytes\n", path.c_str(), out.size());
}

enum class Damage { none, system_clusters_free, damaged_set };

void make(const std::string& dir, const char* name, uint32_t sectors, BYTE fmt, bool mbr, bool script = false,
          Damage damage = Damage::none) {
    g_disk.assign(static_cast<size_t>(sectors) * 512, 0);
    filedisk_attach_ram(0, g_disk.data(), g_disk.size(), 0);
    VolToPart[0] = {0, static_cast<BYTE>(mbr ? 1 : 0)};
    BYTE work[512];
    if (mbr) {
        LBA_t plist[] = {sectors, 0};
        f_fdisk(0, plist, work);
    }
    MKFS_PARM opt = {static_cast<BYTE>(fmt | (mbr ? 0 : FM_SFD)), 0, 0, 0, 0};
    if (f_mkfs("0:", &opt, work, sizeof work) != FR_OK) {
        std::printf("%s: mkfs failed\n", name);
        return;
    }
    FATFS fs{};
    f_mount(&fs, "0:", 1);
    populate();
    std::vector<bool> skip(sectors, false);
    if (fs.fs_type == FS_EXFAT) {
        for (uint32_t s = 1; s < 24; ++s) skip[fs.volbase + s] = true;  // extended boot, checksum, backup
    }
    if (damage != Damage::none && fs.fs_type == FS_EXFAT) {
        uint8_t* heap = g_disk.data() + static_cast<size_t>(fs.database) * 512;
        size_t bcs = fs.csize * 512u;
        if (damage == Damage::system_clusters_free) {
            uint8_t* bitmap = heap + (fs.bitclst - 2) * bcs;
            for (DWORD c : {fs.bitclst, fs.upclst, static_cast<DWORD>(fs.dirbase)})
                bitmap[(c - 2) / 8] &= static_cast<uint8_t>(~(1u << ((c - 2) % 8)));
        } else {
            uint8_t* root = heap + (fs.dirbase - 2) * bcs;
            for (size_t i = 0; i < bcs; i += 32) {
                if (root[i] == 0x85) {
                    root[i + 2] ^= 0xFF;  // the first file's set checksum
                    break;
                }
            }
        }
    }
    f_mount(nullptr, "0:", 0);
    filedisk_detach(0);
    save(dir + "/" + name, sectors, skip, script);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string dir = argv[1];
    std::string ops = argv[2];
    make(ops, "exfat.seed", 4096, FM_EXFAT, false, true);
    make(ops, "exfat_system_clusters_free.seed", 4096, FM_EXFAT, false, true, Damage::system_clusters_free);
    make(ops, "exfat_damaged_set.seed", 4096, FM_EXFAT, false, true, Damage::damaged_set);
    make(ops, "fat12_mbr.seed", 600, FM_FAT, true, true);
    make(ops, "fat32.seed", 67000, FM_FAT32, false, true);
    make(dir, "fat12_sfd.seed", 400, FM_FAT, false);
    make(dir, "fat12_mbr.seed", 600, FM_FAT, true);
    make(dir, "fat16_sfd.seed", 8400, FM_FAT, false);
    make(dir, "fat32_sfd.seed", 67000, FM_FAT32, false);
    make(dir, "exfat_sfd.seed", 4096, FM_EXFAT, false);
    return 0;
}
