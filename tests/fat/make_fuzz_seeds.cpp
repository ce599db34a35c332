// Writes the seed corpus of fuzz_fat: small volumes of each type with a few
// files and folders, in fuzz_fat's sparse input format. Sectors the engine
// never reads (extended boot sectors, the backup boot region) are left out
// to keep seeds small.
// Usage: make_fuzz_seeds OUTPUT_DIR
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

void save(const std::string& path, uint32_t sectors, const std::vector<bool>& skip) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(sectors), static_cast<uint8_t>(sectors >> 8),
                                static_cast<uint8_t>(sectors >> 16), static_cast<uint8_t>(sectors >> 24)};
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

void make(const std::string& dir, const char* name, uint32_t sectors, BYTE fmt, bool mbr) {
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
    f_mount(nullptr, "0:", 0);
    filedisk_detach(0);
    save(dir + "/" + name, sectors, skip);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string dir = argv[1];
    make(dir, "fat12_sfd.seed", 400, FM_FAT, false);
    make(dir, "fat12_mbr.seed", 600, FM_FAT, true);
    make(dir, "fat16_sfd.seed", 8400, FM_FAT, false);
    make(dir, "fat32_sfd.seed", 67000, FM_FAT32, false);
    make(dir, "exfat_sfd.seed", 4096, FM_EXFAT, false);
    return 0;
}
