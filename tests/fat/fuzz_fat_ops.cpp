// Fuzz target: a small disk image and a script of operations (create, write,
// append, truncate, mkdir, rename, remove, read, list, remount, label) run
// through the engine. Beyond "no crash, no hang, no sanitizer report" it
// checks what the engine promises about allocation: when the volume it was
// given is consistent, it is still consistent after the script and after a
// remount —
// - every cluster of every reachable file and folder is in range and belongs
//   to one chain only (no cross-links);
// - exFAT: the allocation bitmap, the up-case table and the root keep their
//   clusters (nothing reachable lands there), and every reachable cluster is
//   marked in the bitmap;
// - a file's chain has exactly the clusters its size needs.
// A violation aborts, which the fuzzer reports.
//
// Input: bytes 0..3 = disk size in sectors (LE, clamped to 64..2^18), byte 4 =
// script length L, bytes 5..5+L = the script, then sector records as in
// fuzz_fat (3-byte sector number, up to 512 bytes of data).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ff.h"
#include "sparse_disk.h"

namespace {

FATFS g_fs;
FILINFO g_fi;
uint8_t g_data[6000];

const char* const kPaths[] = {
    "0:/a.txt", "0:/A.TXT", "0:/dir", "0:/dir/x", "0:/dir/Long name \xC3\xBC.bin", "0:/d2", "0:/d2/sub",
    "0:/d2/sub/deep file", "0:/dir/sub", "0:/b",
};
constexpr int kNumPaths = sizeof kPaths / sizeof kPaths[0];

// --- Reading the volume's structures straight from the disk --------------

uint32_t fat_entry(uint32_t c) {
    uint8_t s[512];
    const FATFS& fs = g_fs;
    switch (fs.fs_type) {
        case FS_FAT12: {
            uint32_t bc = c + c / 2;
            sparse_disk_read(fs.fatbase + bc / 512, s);
            uint32_t v = s[bc % 512];
            sparse_disk_read(fs.fatbase + (bc + 1) / 512, s);
            v |= static_cast<uint32_t>(s[(bc + 1) % 512]) << 8;
            return (c & 1) ? v >> 4 : v & 0xFFF;
        }
        case FS_FAT16:
            sparse_disk_read(fs.fatbase + c / 256, s);
            return s[c * 2 % 512] | (s[c * 2 % 512 + 1] << 8);
        default: {
            sparse_disk_read(fs.fatbase + c / 128, s);
            const uint8_t* p = s + c * 4 % 512;
            uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
            return fs.fs_type == FS_FAT32 ? v & 0x0FFFFFFF : v;
        }
    }
}

bool end_of_chain(uint32_t v) {
    switch (g_fs.fs_type) {
        case FS_FAT12: return v >= 0xFF8;
        case FS_FAT16: return v >= 0xFFF8;
        case FS_FAT32: return v >= 0x0FFFFFF8;
        default: return v >= 0xFFFFFFF8;
    }
}

bool bitmap_bit(uint32_t c) {
    uint8_t s[512];
    uint32_t bit = c - 2;
    sparse_disk_read(g_fs.bitbase + bit / 8 / 512, s);
    return (s[bit / 8 % 512] >> (bit % 8)) & 1;
}

struct Checker {
    std::set<uint32_t> owned;     // clusters of every chain seen
    std::set<uint32_t> system;    // exFAT bitmap and up-case table clusters
    bool ok = true;
    int budget = 400;             // objects visited at most

    uint32_t bcs() const { return g_fs.csize * 512u; }

    // Records a chain; ok = false when it is broken, shared, on a system
    // cluster or (marked) not marked in the exFAT bitmap.
    void chain(uint32_t start, bool contiguous, uint64_t bytes, bool exact, bool marked = true) {
        if (start == 0) {
            if (bytes != 0 && exact) ok = false;
            return;
        }
        uint64_t need = (bytes + bcs() - 1) / bcs();
        uint64_t n = 0;
        uint32_t c = start;
        for (;;) {
            if (c < 2 || c >= g_fs.n_fatent || !owned.insert(c).second || system.count(c)) {
                ok = false;
                return;
            }
            if (g_fs.fs_type == FS_EXFAT && marked && !bitmap_bit(c)) {
                ok = false;
                return;
            }
            ++n;
            if (contiguous) {
                if (n >= need) break;
                ++c;
                continue;
            }
            uint32_t v = fat_entry(c);
            if (end_of_chain(v)) break;
            if (n > g_fs.n_fatent) {
                ok = false;
                return;
            }
            c = v;
        }
        if (exact ? n != need : n < need) ok = false;
    }

    void folder(const std::string& path, int depth) {
        if (depth > 5 || --budget < 0) return;
        DIR d;
        // A listed entry that will not open hides its clusters from this
        // walk (a size beyond the volume, an 8.3 name no path can spell), so
        // the volume cannot be vouched for.
        if (f_opendir(&d, path.c_str()) != FR_OK) {
            ok = false;
            return;
        }
        if (depth > 0) {
            bool contig = g_fs.fs_type == FS_EXFAT && (d.obj.stat & 3) == 2;
            // exFAT folders are whole clusters; a FAT folder's chain has no recorded size
            chain(d.obj.sclust, contig, g_fs.fs_type == FS_EXFAT ? d.obj.objsize : 0,
                  g_fs.fs_type == FS_EXFAT);
        }
        std::vector<std::pair<std::string, bool>> kids;
        for (int i = 0; i < 64; ++i) {
            if (f_readdir(&d, &g_fi) != FR_OK || !g_fi.fname[0]) break;
            kids.emplace_back(g_fi.fname, (g_fi.fattrib & AM_DIR) != 0);
        }
        f_closedir(&d);
        for (const auto& k : kids) {
            if (k.first.find('?') != std::string::npos) {  // not a name that opens
                ok = false;
                return;
            }
            std::string child = path + "/" + k.first;
            if (k.second) {
                folder(child, depth + 1);
                continue;
            }
            if (--budget < 0) return;
            FIL f;
            if (f_open(&f, child.c_str(), FA_READ) != FR_OK) {
                ok = false;
                return;
            }
            bool contig = g_fs.fs_type == FS_EXFAT && (f.obj.stat & 3) == 2;
            chain(f.obj.sclust, contig, f.obj.objsize, true);
            f_close(&f);
        }
    }

    // Walks the mounted volume; ok stays true when it is consistent.
    void run() {
        if (g_fs.fs_type == FS_EXFAT) {
            for (uint32_t i = 0; i < (g_fs.bitsize + bcs() - 1) / bcs(); ++i) system.insert(g_fs.bitclst + i);
            for (uint32_t i = 0; i < g_fs.upclsts; ++i) system.insert(g_fs.upclst + i);
        }
        // The root is a system object too: checkers accept its clusters
        // unmarked in the bitmap, and the engine must not take them either.
        if (g_fs.fs_type >= FS_FAT32) chain(static_cast<uint32_t>(g_fs.dirbase), false, 0, false, false);
        folder("0:", 0);
    }
};

bool consistent() {
    Checker c;
    c.run();
    return c.ok && c.budget >= 0;  // a volume too big to walk is not judged
}

// A file the script never touches, written before it runs: it must read back
// unchanged afterwards (an allocation on the root or on another file's
// clusters would destroy it or its entry).
const char* const kSentinel = "0:/fuzz sentinel.bin";

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_fat_ops: %s\n", what);
    std::abort();
}

// On a consistent volume, writing a new file may find no room (or the name
// taken), but never breaks the engine's own structures (FR_INT_ERR).
bool write_sentinel() {
    FIL f;
    FRESULT res = f_open(&f, kSentinel, FA_WRITE | FA_CREATE_NEW);
    if (res == FR_INT_ERR) fail("creating a file on a consistent volume failed");
    if (res != FR_OK) return false;
    UINT bw = 0;
    res = f_write(&f, g_data, 3000, &bw);
    FRESULT closed = f_close(&f);
    if (res == FR_INT_ERR || closed == FR_INT_ERR) fail("writing a file on a consistent volume failed");
    return closed == FR_OK && res == FR_OK && bw == 3000;
}

bool sentinel_intact() {
    FIL f;
    if (f_open(&f, kSentinel, FA_READ) != FR_OK) return false;
    static uint8_t buf[3001];
    UINT br = 0;
    FRESULT res = f_read(&f, buf, sizeof buf, &br);
    f_close(&f);
    return res == FR_OK && br == 3000 && std::memcmp(buf, g_data, 3000) == 0;
}

// The exFAT up-case table never changes.
std::vector<uint8_t> upcase_bytes() {
    std::vector<uint8_t> out;
    if (g_fs.fs_type != FS_EXFAT) return out;
    uint8_t s[512];
    uint32_t first = static_cast<uint32_t>(g_fs.database + (g_fs.upclst - 2) * g_fs.csize);
    for (uint32_t i = 0; i < g_fs.upclsts * g_fs.csize; ++i) {
        sparse_disk_read(first + i, s);
        out.insert(out.end(), s, s + 512);
    }
    return out;
}


// --- The script ------------------------------------------------------------

struct Script {
    const uint8_t* p;
    size_t n;
    size_t i = 0;
    uint8_t next() { return i < n ? p[i++] : 0; }
    bool done() const { return i >= n; }
};

void write_to(const char* path, BYTE mode, size_t len, FSIZE_t seek) {
    FIL f;
    if (f_open(&f, path, mode) != FR_OK) return;
    if (seek) f_lseek(&f, seek);
    UINT bw;
    f_write(&f, g_data, static_cast<UINT>(len), &bw);
    f_close(&f);
}

void run_script(Script& s) {
    FIL held;
    bool holding = false;
    for (int step = 0; step < 48 && !s.done(); ++step) {
        uint8_t op = s.next() % 13;
        const char* a = kPaths[s.next() % kNumPaths];
        size_t len = static_cast<size_t>(s.next()) * 23;
        switch (op) {
            case 0: write_to(a, FA_WRITE | FA_CREATE_ALWAYS, len, 0); break;
            case 1: write_to(a, FA_WRITE | FA_OPEN_APPEND, len, 0); break;
            case 2: {  // truncate at len
                FIL f;
                if (f_open(&f, a, FA_WRITE) == FR_OK) {
                    f_lseek(&f, len);
                    f_truncate(&f);
                    f_close(&f);
                }
                break;
            }
            case 3: f_mkdir(a); break;
            case 4: f_unlink(a); break;
            case 5: f_rename(a, kPaths[len % kNumPaths]); break;
            case 6: {  // read it all
                FIL f;
                if (f_open(&f, a, FA_READ) == FR_OK) {
                    static uint8_t buf[4096];
                    UINT br;
                    while (f_read(&f, buf, sizeof buf, &br) == FR_OK && br == sizeof buf) {
                    }
                    f_close(&f);
                }
                break;
            }
            case 7: {  // list
                DIR d;
                if (f_opendir(&d, a) == FR_OK) {
                    while (f_readdir(&d, &g_fi) == FR_OK && g_fi.fname[0]) {
                    }
                    f_closedir(&d);
                }
                break;
            }
            case 8:  // hold a file open for writing across later steps, or let it go
                if (holding) {
                    UINT bw;
                    f_write(&held, g_data, static_cast<UINT>(len), &bw);
                    f_close(&held);
                    holding = false;
                } else {
                    holding = f_open(&held, a, FA_WRITE | FA_OPEN_ALWAYS) == FR_OK;
                }
                break;
            case 9: write_to(a, FA_WRITE | FA_OPEN_ALWAYS, len % 1000, static_cast<FSIZE_t>(len) * 7); break;
            case 10:
                if (holding) f_close(&held);
                holding = false;
                f_mount(nullptr, "0:", 0);
                f_mount(&g_fs, "0:", 1);
                break;
            case 11: f_setlabel(len & 1 ? "0:FUZZ OPS" : "0:"); break;
            default: {
                DWORD nfree;
                FATFS* fs;
                f_getfree("0:", &nfree, &fs);
                break;
            }
        }
    }
    if (holding) f_close(&held);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 5) return 0;
    uint32_t sectors = in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
    if (sectors < 64) sectors = 64;
    if (sectors > (1u << 18)) sectors = 1u << 18;
    size_t script_len = in[4];
    if (5 + script_len > size) script_len = size - 5;
    Script script{in + 5, script_len};
    sparse_disk_load(sectors, in + 5 + script_len, size - 5 - script_len);
    for (size_t i = 0; i < sizeof g_data; ++i) g_data[i] = static_cast<uint8_t>(i * 13 + 1);

    VolToPart[0] = {0, 0};  // sector 0 is either a volume or an MBR
    if (f_mount(&g_fs, "0:", 1) == FR_OK) {
        // Only a volume that is consistent to begin with is judged.
        bool judged = consistent();
        bool sentinel = judged && write_sentinel();
        std::vector<uint8_t> upcase = upcase_bytes();
        run_script(script);
        if (judged && g_fs.fs_type) {
            if (!consistent()) fail("the script left a consistent volume inconsistent");
            if (sentinel && !sentinel_intact()) fail("a file the script did not touch changed");
            if (upcase_bytes() != upcase) fail("the up-case table changed");
        }
        f_mount(nullptr, "0:", 0);
        if (f_mount(&g_fs, "0:", 1) == FR_OK && judged) {
            if (!consistent()) fail("inconsistent after a remount");
            if (sentinel && !sentinel_intact()) fail("a file the script did not touch changed (after a remount)");
        }
    }
    f_mount(nullptr, "0:", 0);
    sparse_disk_unload();
    return 0;
}
