/*
 * Support code for FAT and exFAT tests: host temp folders and shell commands, reproducible test
 * data, building MBR-partitioned disk images through a file-backed drive, and a model-checked
 * workload. run_workload drives the engine through f_* calls and mirrors each accepted change into
 * a Model, which is a set of folder paths and a map of file paths to contents. verify_with_engine
 * then walks the volume and compares what it finds with that Model. The *_m helpers update the
 * model only after their ASSERT passes, because a failed ASSERT returns from the helper first.
 * exfat_upcase_table reads a raw exFAT image directly and expands its compressed up-case table.
 */
#include "fat_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "diskio.h"
#include "filedisk.h"

namespace fattest {

// Uses TMPDIR when it is set and non-empty, otherwise /tmp. mkdtemp rewrites the XXXXXX in place,
// so it needs a mutable NUL-terminated buffer. A constructor cannot return an error, so failure
// aborts.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fat_test_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; removal errors are ignored.
    std::filesystem::remove_all(path_, ec);
}

// Runs cmd through the shell with stderr merged into stdout. Returns the exit status, or -1 if
// popen fails or the child did not exit normally (for example, it was killed by a signal). *out is
// filled only after pclose.
int run(const std::string& cmd, std::string* out) {
    std::string full = cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Makes s a single shell word. Each embedded quote closes the quoting, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_host_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A xorshift32 stream keeps the low byte of each state. The seed is scrambled first so
// neighbouring seeds diverge, and the +12345 makes seed 0 start nonzero, since a zero xorshift
// state stays zero.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// Assumes 512-byte sectors. It reads the boot-sector fields for the cluster heap offset (88), the
// root cluster (96) and log2 of sectors per cluster (109). It then scans only the root's first
// cluster for the up-case entry (type 0x82), taking its checksum (4), first cluster (20) and
// length (24). It returns false for a tiny image, a bad root, a missing entry or a table running
// past the end.
bool exfat_upcase_table(const uint8_t* vol, size_t bytes, std::vector<uint16_t>* full, uint32_t* checksum) {
    auto u32 = [&](size_t o) {
        return static_cast<uint32_t>(vol[o] | (vol[o + 1] << 8) | (vol[o + 2] << 16) |
                                     (static_cast<uint32_t>(vol[o + 3]) << 24));
    };
    if (bytes < 512) return false;
    const uint32_t heap = u32(88), root = u32(96), spc = 1u << vol[109];
    // Data clusters are numbered from 2. With heap=2048 and spc=8, cluster 5 lies at
    // (2048+3*8)*512 = 1060864.
    auto cluster_ofs = [&](uint32_t c) { return (static_cast<size_t>(heap) + (c - 2) * spc) * 512; };
    size_t r = cluster_ofs(root);
    // r was computed before this check, but an underflowed value for root<2 is rejected here
    // before it is used.
    if (root < 2 || r + spc * 512 > bytes) return false;
    size_t table = 0, len = 0;
    for (size_t i = 0; i < spc * 512; i += 32) {
        if (vol[r + i] == 0x82) {
            table = cluster_ofs(u32(r + i + 20));
            len = u32(r + i + 24);
            *checksum = u32(r + i + 4);
            break;
        }
    }
    if (len == 0 || table + len > bytes) return false;
    full->clear();
    // Reading stops at 65536 mappings, and an odd trailing byte is ignored.
    for (size_t i = 0; i + 1 < len && full->size() < 65536; i += 2) {
        uint16_t v = static_cast<uint16_t>(vol[table + i] | (vol[table + i + 1] << 8));
        // 0xFFFF followed by n stands for n identity mappings. If 97 entries exist and n=5, this
        // pushes 97..101. The i+=2 here plus the loop's step skip both words. A 0xFFFF in the last
        // word is kept literally.
        if (v == 0xFFFF && i + 3 < len) {
            uint16_t n = static_cast<uint16_t>(vol[table + i + 2] | (vol[table + i + 3] << 8));
            for (uint16_t k = 0; k < n; ++k) full->push_back(static_cast<uint16_t>(full->size()));
            i += 2;
        } else {
            full->push_back(v);
        }
    }
    while (full->size() < 65536) full->push_back(static_cast<uint16_t>(full->size()));
    return true;
}

// Sizes the image to 63 leading sectors plus the partition. It attaches the image as drive 3 and
// lets f_fdisk write an MBR with one partition; the 0 ends the size list. install_partition and
// extract_partition both rely on that partition starting at sector 63.
void make_partitioned_image(const std::string& path, uint32_t part_sectors) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
    }
    std::filesystem::resize_file(path, (63ull + part_sectors) * 512);
    ASSERT_EQ(filedisk_attach_file(3, path.c_str(), 0), 0);
    BYTE work[512];
    // f_fdisk works on a physical drive; drive 3 keeps the volumes' drive free.
    LBA_t plist[] = {part_sectors, 0};
    ASSERT_EQ(f_fdisk(3, plist, work), FR_OK);
    filedisk_detach(3);
}

// conv=notrunc keeps the rest of the image intact. The MBR partition table starts at 446, and byte
// 4 of the first 16-byte entry is its system ID.
void install_partition(const std::string& image, const std::string& part_file, uint8_t sys_id) {
    ASSERT_EQ(run("dd if=" + quote(part_file) + " of=" + quote(image) +
                  " bs=512 seek=63 conv=notrunc status=none"),
              0);
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(446 + 4);
    f.put(static_cast<char>(sys_id));
}

void extract_partition(const std::string& image, const std::string& part_file, uint64_t start, uint64_t count) {
    // A count of 0 omits count=, so everything from start to the end of the image is copied.
    std::string cmd = "dd if=" + quote(image) + " of=" + quote(part_file) + " bs=512 skip=" + std::to_string(start) +
                      (count ? " count=" + std::to_string(count) : "") + " status=none";
    ASSERT_EQ(run(cmd), 0);
}

// Writes in 70000-byte pieces, which is not a multiple of the sector size. A short write, such as
// on a full volume, is reported as FR_DENIED. The close is always attempted, and the first error
// wins over its result.
FRESULT write_file(const std::string& path, const std::string& data, BYTE mode) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), mode);
    if (r != FR_OK) return r;
    size_t off = 0;
    while (off < data.size()) {
        UINT chunk = static_cast<UINT>(std::min<size_t>(data.size() - off, 70000));
        UINT bw;
        r = f_write(&f, data.data() + off, chunk, &bw);
        if (r != FR_OK) break;
        if (bw != chunk) {
            r = FR_DENIED;
            break;
        }
        off += chunk;
    }
    FRESULT rc = f_close(&f);
    return r != FR_OK ? r : rc;
}

// *data is cleared only after the open succeeds, so an open failure leaves it untouched. Reading
// ends at the first zero-byte read or error, and the close result is ignored.
FRESULT read_file(const std::string& path, std::string* data) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), FA_READ);
    if (r != FR_OK) return r;
    data->clear();
    char buf[5000];  // not a sector multiple on purpose
    for (;;) {
        UINT br;
        r = f_read(&f, buf, sizeof buf, &br);
        if (r != FR_OK || br == 0) break;
        data->append(buf, br);
    }
    f_close(&f);
    return r;
}

namespace {

std::string J(const std::string& vol, const std::string& rel) { return vol + "/" + rel; }

void mkdir_m(const std::string& vol, Model* m, const std::string& rel) {
    ASSERT_EQ(f_mkdir(J(vol, rel).c_str()), FR_OK) << rel;
    m->dirs.insert(rel);
}

void put_m(const std::string& vol, Model* m, const std::string& rel, const std::string& data) {
    ASSERT_EQ(write_file(J(vol, rel), data), FR_OK) << rel;
    m->files[rel] = data;
}

// f_unlink removes files and empty folders alike, so the path is dropped from both sets.
void remove_m(const std::string& vol, Model* m, const std::string& rel) {
    ASSERT_EQ(f_unlink(J(vol, rel).c_str()), FR_OK) << rel;
    m->files.erase(rel);
    m->dirs.erase(rel);
}

// Rebuilds the model with the exact path and everything under from/ renamed. For example, "to be
// moved/inner/x" becomes "dir1/nested/moved folder/inner/x". The trailing "/" stops a sibling such
// as "to be movedX" from matching.
void rename_m(const std::string& vol, Model* m, const std::string& from, const std::string& to) {
    ASSERT_EQ(f_rename(J(vol, from).c_str(), J(vol, to).c_str()), FR_OK) << from << " -> " << to;
    Model next;
    auto moved = [&](const std::string& p) {
        if (p == from) return to;
        if (p.compare(0, from.size() + 1, from + "/") == 0) return to + p.substr(from.size());
        return p;
    };
    for (const auto& d : m->dirs) next.dirs.insert(moved(d));
    for (const auto& f : m->files) next.files[moved(f.first)] = f.second;
    *m = next;
}

}  // namespace

void run_workload(const std::string& vol, Model* m) {
    FATFS* fs;
    DWORD nfree;
    ASSERT_EQ(f_getfree(vol.c_str(), &nfree, &fs), FR_OK);
    // cl is the cluster size in bytes, assuming 512-byte sectors. The file sizes below sit just
    // under, on and over cluster boundaries.
    const size_t cl = static_cast<size_t>(fs->csize) * 512;

    // Folders, nested and with non-ASCII names.
    mkdir_m(vol, m, "dir1");
    mkdir_m(vol, m, "dir1/nested");
    mkdir_m(vol, m, "dir1/nested/deeper");
    mkdir_m(vol, m, "Ünïcödé папка");
    mkdir_m(vol, m, "to be moved");
    mkdir_m(vol, m, "to be moved/inner");

    // Files from 0 bytes to several clusters, names short, long and non-ASCII.
    struct Item {
        const char* name;
        size_t size;
    };
    const Item items[] = {
        {"empty.bin", 0},
        {"a.txt", 1},
        {"readme.txt", 511},
        {"MixedCase.Txt", 512},
        {"sector_plus_one.dat", 513},
        {"Grüße.txt", cl - 1},
        {"日本語ファイル.bin", cl},
        {"\xF0\x9F\x98\x80 smile.dat", cl + 1},
        {"my file.tar.gz", 3 * cl + 17},
        {".hidden", 100},
        {"Ünïcödé папка/вложенный файл с длинным именем.txt", 2 * cl + 5},
        {"dir1/nested/deeper/deep.bin", 5 * cl},
        {"to be moved/inner/carried along.txt", 700},
    };
    uint32_t seed = 1;
    for (const Item& it : items) put_m(vol, m, it.name, pattern(it.size, seed++));
    std::string long_name(200, 'x');
    // Letters at every tenth position ('a' through 't') vary the 200-character name. With ".long"
    // it has 205 characters.
    for (size_t i = 0; i < long_name.size(); i += 10) long_name[i] = static_cast<char>('a' + i / 10);
    put_m(vol, m, "dir1/" + long_name + ".long", pattern(cl * 2 + 99, seed++));

    // A folder big enough to outgrow its first cluster, with names whose
    // short forms collide (numbered aliases, then hashed ones).
    for (int i = 0; i < 48; ++i) {
        char n[80];
        std::snprintf(n, sizeof n, "dir1/collision test file number %02d.txt", i);
        put_m(vol, m, n, pattern(static_cast<size_t>(i * 37), seed++));
    }

    // Overwrite with different sizes (shrink and grow).
    put_m(vol, m, "my file.tar.gz", pattern(10, seed++));
    put_m(vol, m, "a.txt", pattern(4 * cl + 3, seed++));

    // Append.
    {
        std::string extra = pattern(cl + 7, seed++);
        FIL f;
        ASSERT_EQ(f_open(&f, J(vol, "readme.txt").c_str(), FA_WRITE | FA_OPEN_APPEND), FR_OK);
        // FA_OPEN_APPEND must position at the end, and readme.txt was written as 511 bytes.
        ASSERT_EQ(f_tell(&f), 511u);
        UINT bw;
        ASSERT_EQ(f_write(&f, extra.data(), static_cast<UINT>(extra.size()), &bw), FR_OK);
        ASSERT_EQ(bw, extra.size());
        ASSERT_EQ(f_close(&f), FR_OK);
        m->files["readme.txt"] += extra;
    }

    // Truncate in the middle of a cluster and at a cluster boundary.
    for (size_t keep : {cl + 100, cl}) {
        // keep=cl+100 cuts the long file (2*cl+99) mid-cluster. keep=cl cuts deep.bin (5*cl)
        // exactly on a boundary. The min leaves the model unchanged if keep exceeds the size.
        const std::string rel = keep == cl ? "dir1/nested/deeper/deep.bin" : "dir1/" + long_name + ".long";
        FIL f;
        ASSERT_EQ(f_open(&f, J(vol, rel).c_str(), FA_READ | FA_WRITE), FR_OK);
        ASSERT_EQ(f_lseek(&f, keep), FR_OK);
        ASSERT_EQ(f_truncate(&f), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        m->files[rel].resize(std::min(keep, m->files[rel].size()));
    }

    // Two files written in turns: their clusters interleave (fragmentation).
    {
        FIL f1, f2;
        ASSERT_EQ(f_open(&f1, J(vol, "frag one.bin").c_str(), FA_WRITE | FA_CREATE_NEW), FR_OK);
        ASSERT_EQ(f_open(&f2, J(vol, "frag two.bin").c_str(), FA_WRITE | FA_CREATE_NEW), FR_OK);
        std::string d1, d2;
        for (int i = 0; i < 6; ++i) {
            // Half a cluster plus one makes f2's writes drift across cluster boundaries, unlike
            // f1's.
            std::string c1 = pattern(cl, seed++), c2 = pattern(cl / 2 + 1, seed++);
            UINT bw;
            ASSERT_EQ(f_write(&f1, c1.data(), static_cast<UINT>(c1.size()), &bw), FR_OK);
            ASSERT_EQ(f_write(&f2, c2.data(), static_cast<UINT>(c2.size()), &bw), FR_OK);
            d1 += c1;
            d2 += c2;
        }
        ASSERT_EQ(f_close(&f1), FR_OK);
        ASSERT_EQ(f_close(&f2), FR_OK);
        m->files["frag one.bin"] = d1;
        m->files["frag two.bin"] = d2;
    }

    // Renames: in place, across folders, a folder with contents, letter case only.
    rename_m(vol, m, "MixedCase.Txt", "renamed in place.txt");
    rename_m(vol, m, "Grüße.txt", "dir1/nested/Grüße moved.txt");
    rename_m(vol, m, "to be moved", "dir1/nested/moved folder");
    // A case-only rename; the model treats "A.TXT" as a new key.
    rename_m(vol, m, "a.txt", "A.TXT");

    // Removals: files, an emptied folder.
    remove_m(vol, m, "empty.bin");
    // Removes files 00, 03, ... 45, which is 16 of the 48, leaving gaps in the folder.
    for (int i = 0; i < 48; i += 3) {
        char n[80];
        std::snprintf(n, sizeof n, "dir1/collision test file number %02d.txt", i);
        remove_m(vol, m, n);
    }
    remove_m(vol, m, "dir1/nested/deeper/deep.bin");
    // deeper is empty now because deep.bin was its only file.
    remove_m(vol, m, "dir1/nested/deeper");
    remove_m(vol, m, "frag one.bin");

    // Reuse of freed entries and clusters.
    put_m(vol, m, "dir1/after removal.bin", pattern(3 * cl, seed++));
    put_m(vol, m, "empty again.bin", "");
}

namespace {

// Recurses only after closing this folder, so one DIR is open at a time, and depth is capped at
// 16. An empty fname ends the listing. Each file is read back, and its length must match the size
// in its directory entry.
void walk(const std::string& vol, const std::string& rel, Model* seen, int depth) {
    ASSERT_LT(depth, 16);
    DIR d;
    std::string path = rel.empty() ? vol + "/" : vol + "/" + rel;
    ASSERT_EQ(f_opendir(&d, path.c_str()), FR_OK) << path;
    // The static FILINFO is shared by every recursion level. That works because each level
    // finishes reading before it descends.
    static FILINFO fi;
    std::vector<std::string> subdirs;
    for (;;) {
        ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
        if (!fi.fname[0]) break;
        std::string child = rel.empty() ? fi.fname : rel + "/" + fi.fname;
        if (fi.fattrib & AM_DIR) {
            seen->dirs.insert(child);
            subdirs.push_back(child);
        } else {
            std::string data;
            ASSERT_EQ(read_file(vol + "/" + child, &data), FR_OK) << child;
            EXPECT_EQ(data.size(), fi.fsize) << child;
            seen->files[child] = data;
        }
    }
    ASSERT_EQ(f_closedir(&d), FR_OK);
    for (const auto& s : subdirs) walk(vol, s, seen, depth + 1);
}

}  // namespace

// Folders are compared as whole sets. Files are compared by count and then one by one, using ==
// inside EXPECT_TRUE so a mismatch prints the name rather than the contents.
void verify_with_engine(const std::string& vol, const Model& model) {
    Model seen;
    walk(vol, "", &seen, 0);
    EXPECT_EQ(seen.dirs, model.dirs);
    ASSERT_EQ(seen.files.size(), model.files.size());
    for (const auto& f : model.files) {
        auto it = seen.files.find(f.first);
        ASSERT_NE(it, seen.files.end()) << f.first;
        EXPECT_TRUE(it->second == f.second) << "content differs: " << f.first;
    }
}

}  // namespace fattest
