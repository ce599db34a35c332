// Fuzz target: a mutated small disk image is mounted, walked, read and
// written through the engine. Any outcome is fine except a crash, a hang or
// a sanitizer report.
//
// Input: bytes 0..3 = disk size in sectors (LE, clamped to 64..2^20), then
// records of a 3-byte sector number (LE, taken modulo the size) followed by
// up to 512 bytes of that sector; unnamed sectors are zero. The disk is
// sparse (only sectors named or written exist), so seeds of whole volumes,
// FAT32 included, stay a few KiB and every run costs what it touches.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ff.h"
#include "sparse_disk.h"

namespace {

constexpr uint32_t kMaxSectors = 1u << 20;
FATFS g_fs;
FILINFO g_fi;
int g_budget;

void walk(const std::string& path, int depth, std::string* first_file, std::string* first_dir) {
    if (depth > 6) return;
    DIR d;
    if (f_opendir(&d, path.c_str()) != FR_OK) return;
    std::vector<std::pair<std::string, bool>> kids;
    for (int i = 0; i < 64 && g_budget-- > 0; ++i) {
        if (f_readdir(&d, &g_fi) != FR_OK || !g_fi.fname[0]) break;
        kids.emplace_back(g_fi.fname, (g_fi.fattrib & AM_DIR) != 0);
    }
    f_closedir(&d);
    for (const auto& k : kids) {
        std::string child = path + "/" + k.first;
        f_stat(child.c_str(), &g_fi);
        if (k.second) {
            if (first_dir->empty()) *first_dir = child;
            walk(child, depth + 1, first_file, first_dir);
            continue;
        }
        if (first_file->empty()) *first_file = child;
        FIL f;
        if (f_open(&f, child.c_str(), FA_READ) != FR_OK) continue;
        static uint8_t buf[8192];
        UINT br;
        f_read(&f, buf, sizeof buf, &br);
        f_lseek(&f, f_size(&f) / 2);
        f_read(&f, buf, 1000, &br);
        f_close(&f);
    }
}

void exercise() {
    g_budget = 512;
    std::string file, dir;
    DWORD nfree;
    FATFS* fs;
    char label[40];
    DWORD vsn;
    f_getfree("0:", &nfree, &fs);
    f_getlabel("0:", label, &vsn);
    walk("0:", 0, &file, &dir);

    static uint8_t data[3000];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 7);
    FIL f;
    UINT bw;
    if (f_open(&f, "0:/fuzz new file.bin", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
        f_write(&f, data, sizeof data, &bw);
        f_close(&f);
    }
    f_mkdir("0:/fuzzdir");
    if (!file.empty()) {
        if (f_open(&f, file.c_str(), FA_READ | FA_WRITE) == FR_OK) {
            f_lseek(&f, 100);
            f_truncate(&f);
            f_lseek(&f, f_size(&f));
            f_write(&f, data, 700, &bw);
            f_close(&f);
        }
        f_rename(file.c_str(), "0:/fuzzdir/moved");
        f_unlink("0:/fuzzdir/moved");
    }
    if (!dir.empty()) f_unlink(dir.c_str());
    f_setlabel("0:FUZZ");
    f_unlink("0:/fuzz new file.bin");
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 4) return 0;
    uint32_t sectors = in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
    if (sectors < 64) sectors = 64;
    if (sectors > kMaxSectors) sectors = kMaxSectors;
    sparse_disk_load(sectors, in + 4, size - 4);
    VolToPart[0] = {0, 0};  // sector 0 is either a volume or an MBR
    if (f_mount(&g_fs, "0:", 1) == FR_OK) {
        exercise();
        // Whatever the session left behind must mount and walk again.
        f_mount(nullptr, "0:", 0);
        if (f_mount(&g_fs, "0:", 1) == FR_OK) {
            std::string a, b;
            g_budget = 512;
            walk("0:", 0, &a, &b);
        }
    }
    f_mount(nullptr, "0:", 0);
    sparse_disk_unload();
    return 0;
}
