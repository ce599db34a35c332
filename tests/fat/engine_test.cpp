// Engine tests on RAM disks: the FatFs call contract, formatting decisions,
// name handling, damage and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "diskio.h"
#include "fat_test_util.h"
#include "ff.h"
#include "filedisk.h"

using namespace fattest;

// The test binary's clock: files get this time stamp.
static DWORD g_fattime = (44u << 25) | (1u << 21) | (1u << 16);
extern "C" DWORD get_fattime(void) { return g_fattime; }

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Names in a folder, in listing order.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR d;
    if (f_opendir(&d, path.c_str()) != FR_OK) return {"<opendir failed>"};
    FILINFO fi;
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) names.push_back(fi.fname);
    f_closedir(&d);
    return names;
}

// exFAT entry-set arithmetic, as a checker computes it.
uint16_t set_sum(const uint8_t* set) {
    uint16_t sum = 0;
    for (int k = 0; k < (set[1] + 1) * 32; ++k) {
        if (k == 2 || k == 3) continue;
        sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[k]);
    }
    return sum;
}
void fix_set_sum(uint8_t* set) { put16(set + 2, set_sum(set)); }
uint16_t name_hash(const std::vector<uint16_t>& upper) {
    uint16_t h = 0;
    for (uint16_t c : upper) {
        h = static_cast<uint16_t>(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c & 0xFF));
        h = static_cast<uint16_t>(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c >> 8));
    }
    return h;
}
uint32_t sum32(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + p[i];
    return sum;
}

// A RAM disk on drive 0 with an MBR; partition 1 (volume "0:") formatted.
class Vol : public ::testing::Test {
protected:
    void SetUp() override {}
    void TearDown() override {
        f_mount(nullptr, "0:", 0);
        f_mount(nullptr, "1:", 0);
        filedisk_detach(0);
    }
    void make(uint32_t part_sectors, BYTE fmt, DWORD au = 0) {
        disk_.assign((63ull + part_sectors) * 512, 0);
        ASSERT_EQ(filedisk_attach_ram(0, disk_.data(), disk_.size(), 0), 0);
        BYTE work[1024];
        LBA_t plist[] = {part_sectors, 0};
        ASSERT_EQ(f_fdisk(0, plist, work), FR_OK);
        MKFS_PARM opt = {fmt, 0, 0, 0, au};
        ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    }
    void remount() {
        ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    }
    uint8_t* sector(LBA_t s) { return disk_.data() + static_cast<size_t>(s) * 512; }
    uint8_t* cluster(DWORD c) { return sector(fs_.database + (c - 2) * fs_.csize); }
    // exFAT: the File entry of the set named `name` (ASCII) in the folder
    // whose first cluster is dir (contiguous), or nullptr.
    uint8_t* find_set(DWORD dir, const std::string& name) {
        uint8_t* d = cluster(dir);
        for (size_t i = 0; i < fs_.csize * 512u; i += 32) {
            uint8_t* e = d + i;
            if (e[0] != 0x85 || e[32 + 3] != name.size()) continue;
            bool same = true;
            for (size_t k = 0; k < name.size() && same; ++k) same = le16(e + 64 + (k / 15) * 32 + 2 + (k % 15) * 2) == static_cast<uint8_t>(name[k]);
            if (same) return e;
        }
        return nullptr;
    }
    // exFAT: the root entry of the given type (0x81 bitmap, 0x82 up-case).
    uint8_t* root_entry(uint8_t type) {
        uint8_t* d = cluster(static_cast<DWORD>(fs_.dirbase));
        for (size_t i = 0; i < fs_.csize * 512u; i += 32) {
            if (d[i] == type) return d + i;
        }
        return nullptr;
    }

    std::vector<uint8_t> disk_;
    FATFS fs_{};
};

class EachType : public Vol, public ::testing::WithParamInterface<BYTE> {
protected:
    void SetUp() override {
        BYTE t = GetParam();
        if (t == FS_EXFAT) make(20000, FM_EXFAT);
        else if (t == FS_FAT32) make(70000, FM_FAT32);
        else if (t == FS_FAT16) make(20000, FM_FAT, 1024);
        else make(4000, FM_FAT);
        ASSERT_EQ(fs_.fs_type, t);
    }
};

std::string type_name(const ::testing::TestParamInfo<BYTE>& i) {
    static const char* const n[] = {"", "Fat12", "Fat16", "Fat32", "Exfat"};
    return n[i.param];
}

// --- Open modes and the call contract ---------------------------------------

TEST_P(EachType, OpenModesFollowTheFatFsContract) {
    EXPECT_EQ(write_file("0:/ten.txt", "0123456789"), FR_OK);
    FIL f;
    EXPECT_EQ(f_open(&f, "0:/ten.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    EXPECT_EQ(f_open(&f, "0:/missing.txt", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "0:/nodir/x.txt", FA_READ), FR_NO_PATH);
    EXPECT_EQ(f_open(&f, "0:/nodir/x.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_PATH);

    ASSERT_EQ(f_open(&f, "0:/ten.txt", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    EXPECT_EQ(f_tell(&f), 10u);
    UINT bw;
    ASSERT_EQ(f_write(&f, "abc", 3, &bw), FR_OK);
    EXPECT_EQ(f_size(&f), 13u);
    EXPECT_EQ(f_tell(&f), 13u);
    EXPECT_TRUE(f_eof(&f));
    ASSERT_EQ(f_close(&f), FR_OK);

    ASSERT_EQ(f_open(&f, "0:/ten.txt", FA_READ), FR_OK);
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_DENIED);
    EXPECT_EQ(f_truncate(&f), FR_DENIED);
    char buf[32];
    UINT br;
    ASSERT_EQ(f_read(&f, buf, sizeof buf, &br), FR_OK);
    EXPECT_EQ(std::string(buf, br), "0123456789abc");
    ASSERT_EQ(f_lseek(&f, 1000), FR_OK);  // a reader cannot move past the end
    EXPECT_EQ(f_tell(&f), 13u);
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(f_read(&f, buf, 1, &br), FR_INVALID_OBJECT);

    // Create-always empties; open-always keeps.
    ASSERT_EQ(f_open(&f, "0:/ten.txt", FA_WRITE | FA_OPEN_ALWAYS), FR_OK);
    EXPECT_EQ(f_size(&f), 13u);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_open(&f, "0:/ten.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    EXPECT_EQ(f_size(&f), 0u);
    ASSERT_EQ(f_close(&f), FR_OK);

    // Folders are not files.
    ASSERT_EQ(f_mkdir("0:/folder"), FR_OK);
    EXPECT_EQ(f_mkdir("0:/folder"), FR_EXIST);
    EXPECT_EQ(f_open(&f, "0:/folder", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "0:/folder", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(f_open(&f, "0:/", FA_READ), FR_INVALID_NAME);
    DIR d;
    EXPECT_EQ(f_opendir(&d, "0:/ten.txt"), FR_NO_PATH);
    EXPECT_EQ(f_opendir(&d, "0:/none"), FR_NO_PATH);
}

TEST_P(EachType, ReaddirEndsWithAnEmptyNameAndRewinds) {
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    ASSERT_EQ(write_file("0:/d/one.txt", "1"), FR_OK);
    ASSERT_EQ(write_file("0:/d/Two Long Name.txt", "22"), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, "0:/d"), FR_OK);
    FILINFO fi;
    for (int pass = 0; pass < 2; ++pass) {
        std::set<std::string> names;
        for (;;) {
            ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
            if (!fi.fname[0]) break;
            names.insert(fi.fname);
        }
        EXPECT_EQ(names, (std::set<std::string>{"one.txt", "Two Long Name.txt"}));  // no "." or ".."
        ASSERT_EQ(f_readdir(&d, &fi), FR_OK);  // past the end stays at the end
        EXPECT_EQ(fi.fname[0], 0);
        ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);  // rewind
    }
    ASSERT_EQ(f_closedir(&d), FR_OK);
    EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);
}

TEST_P(EachType, StatAndTimeStamps) {
    g_fattime = (static_cast<DWORD>(0x58B1) << 16) | 0x645C;  // 2024-05-17 12:34:56
    ASSERT_EQ(write_file("0:/Stamped.Bin", std::string(1234, 'x')), FR_OK);
    g_fattime = (44u << 25) | (1u << 21) | (1u << 16);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/stamped.bin", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "Stamped.Bin");  // the stored name, not the one asked for
    EXPECT_EQ(fi.fsize, 1234u);
    EXPECT_EQ(fi.fdate, 0x58B1);
    EXPECT_EQ(fi.ftime, 0x645C);
    EXPECT_EQ(fi.fattrib, AM_ARC);
    EXPECT_EQ(f_stat("0:/", &fi), FR_INVALID_NAME);
    EXPECT_EQ(f_stat("0:/nope", &fi), FR_NO_FILE);
}

TEST_P(EachType, SeekPastTheEndExtendsAndTruncateFrees) {
    DWORD free0;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &free0, &fs), FR_OK);
    const UINT cl = fs->csize * 512u;
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/sparse.bin", FA_READ | FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_lseek(&f, 3 * cl + 5), FR_OK);
    EXPECT_EQ(f_size(&f), 3u * cl + 5);
    UINT bw;
    ASSERT_EQ(f_write(&f, "end", 3, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    DWORD free1;
    ASSERT_EQ(f_getfree("0:", &free1, &fs), FR_OK);
    EXPECT_EQ(free0 - free1, 4u);
    ASSERT_EQ(f_open(&f, "0:/sparse.bin", FA_READ | FA_WRITE), FR_OK);
    ASSERT_EQ(f_lseek(&f, cl), FR_OK);  // at a cluster boundary: one cluster stays
    ASSERT_EQ(f_truncate(&f), FR_OK);
    EXPECT_EQ(f_size(&f), cl);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_getfree("0:", &free1, &fs), FR_OK);
    EXPECT_EQ(free0 - free1, 1u);
    remount();  // the count must come from the volume, not from memory
    ASSERT_EQ(f_getfree("0:", &free1, &fs), FR_OK);
    EXPECT_EQ(free0 - free1, 1u);
    ASSERT_EQ(f_open(&f, "0:/sparse.bin", FA_WRITE), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);  // at 0: everything goes
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_getfree("0:", &free1, &fs), FR_OK);
    EXPECT_EQ(free1, free0);
}

TEST_P(EachType, UnlinkAndRenameRules) {
    ASSERT_EQ(f_mkdir("0:/a"), FR_OK);
    ASSERT_EQ(f_mkdir("0:/a/b"), FR_OK);
    ASSERT_EQ(write_file("0:/a/b/f.txt", "data"), FR_OK);
    ASSERT_EQ(write_file("0:/other.txt", "other"), FR_OK);
    EXPECT_EQ(f_unlink("0:/a/b"), FR_DENIED);  // not empty
    EXPECT_EQ(f_unlink("0:/"), FR_INVALID_NAME);
    EXPECT_EQ(f_unlink("0:/nothing"), FR_NO_FILE);
    EXPECT_EQ(f_rename("0:/a", "0:/a/b/inside"), FR_DENIED);  // a folder into itself
    EXPECT_EQ(f_rename("0:/a/b/f.txt", "0:/other.txt"), FR_EXIST);
    EXPECT_EQ(f_rename("0:/missing", "0:/x"), FR_NO_FILE);
    ASSERT_EQ(f_rename("0:/a/b", "0:/moved"), FR_OK);  // a folder with contents, to the root
    std::string data;
    ASSERT_EQ(read_file("0:/moved/f.txt", &data), FR_OK);
    EXPECT_EQ(data, "data");
    ASSERT_EQ(f_rename("0:/other.txt", "0:/OTHER.txt"), FR_OK);  // letter case only
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/other.txt", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "OTHER.txt");
    ASSERT_EQ(f_unlink("0:/moved/f.txt"), FR_OK);
    ASSERT_EQ(f_unlink("0:/moved"), FR_OK);
    EXPECT_EQ(f_stat("0:/moved", &fi), FR_NO_FILE);
    if (fs_.fs_type != FS_EXFAT) {
        // The moved folder's ".." names its new parent (the root: cluster 0).
        ASSERT_EQ(f_mkdir("0:/p"), FR_OK);
        ASSERT_EQ(f_mkdir("0:/a/q"), FR_OK);
        ASSERT_EQ(f_rename("0:/a/q", "0:/p/q"), FR_OK);
        DIR d;
        ASSERT_EQ(f_opendir(&d, "0:/p/q"), FR_OK);
        const uint8_t* dot = cluster(d.obj.sclust);
        DIR pd;
        ASSERT_EQ(f_opendir(&pd, "0:/p"), FR_OK);
        uint32_t parent = le16(dot + 32 + 26) | (static_cast<uint32_t>(le16(dot + 32 + 20)) << 16);
        EXPECT_EQ(parent, pd.obj.sclust);
    }
}

TEST_P(EachType, NamesValidatedAndMatchedWithoutCase) {
    std::string n255(255, 'n');
    std::string n256(256, 'n');
    FILINFO fi;
    EXPECT_EQ(write_file("0:/" + n255, "x"), FR_OK);
    EXPECT_EQ(write_file("0:/" + n256, "x"), FR_INVALID_NAME);
    // A name of exactly 255 units is found again (its terminator takes the
    // slot after the last unit) and writing it again reuses the file.
    ASSERT_EQ(f_stat(("0:/" + n255).c_str(), &fi), FR_OK);
    EXPECT_EQ(fi.fname, n255);
    EXPECT_EQ(write_file("0:/" + std::string(255, 'N'), "y"), FR_OK);
    EXPECT_EQ(list_dir("0:/"), std::vector<std::string>{n255});
    ASSERT_EQ(f_unlink(("0:/" + n255).c_str()), FR_OK);
    for (const char* bad : {"0:/a*b", "0:/a?b", "0:/a:b", "0:/a<b", "0:/a|b", "0:/a\"b", "0:/\x01", "0:/...",
                            "0:/bad\xC3(utf8"}) {
        EXPECT_EQ(write_file(bad, "x"), FR_INVALID_NAME) << bad;
    }
    EXPECT_EQ(write_file("2:/x", "x"), FR_INVALID_DRIVE);
    EXPECT_EQ(write_file("0:/Straße Ωμέγα Ёлка.txt", "u"), FR_OK);
    std::string data;
    EXPECT_EQ(read_file("0:/STRASSE", &data), FR_NO_FILE);
    EXPECT_EQ(read_file("0:/STRAßE ΩΜΈΓΑ ЁЛКА.TXT", &data), FR_OK);
    EXPECT_EQ(read_file("0:////straße ωμέγα ёлка.txt", &data), FR_OK);  // repeated separators
    EXPECT_EQ(write_file("0:/trailing dots...", "t"), FR_OK);
    EXPECT_EQ(read_file("0:/trailing dots", &data), FR_OK);
}

// The open-object table: a file open for writing is not opened again, a
// file open at all is not removed or renamed, whatever the letter case.
TEST_P(EachType, OpenObjectsAreLocked) {
    ASSERT_EQ(write_file("0:/shared.txt", "0123456789"), FR_OK);
    FIL r1, r2, w;
    ASSERT_EQ(f_open(&r1, "0:/shared.txt", FA_READ), FR_OK);
    ASSERT_EQ(f_open(&r2, "0:/SHARED.TXT", FA_READ), FR_OK);  // readers share
    const BYTE writes[] = {FA_WRITE, FA_READ | FA_WRITE, FA_READ | FA_OPEN_ALWAYS, FA_WRITE | FA_CREATE_ALWAYS,
                           FA_WRITE | FA_OPEN_APPEND, FA_WRITE | FA_CREATE_NEW};
    for (BYTE m : writes) EXPECT_EQ(f_open(&w, "0:/Shared.txt", m), FR_LOCKED) << int(m);
    EXPECT_EQ(f_unlink("0:/shared.txt"), FR_LOCKED);
    EXPECT_EQ(f_rename("0:/shared.txt", "0:/other.txt"), FR_LOCKED);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/shared.txt", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, 10u);  // CREATE_ALWAYS did not empty it
    ASSERT_EQ(f_close(&r1), FR_OK);
    EXPECT_EQ(f_open(&w, "0:/shared.txt", FA_WRITE), FR_LOCKED);  // one reader left
    ASSERT_EQ(f_close(&r2), FR_OK);
    ASSERT_EQ(f_open(&w, "0:/sHaReD.tXt", FA_WRITE), FR_OK);
    EXPECT_EQ(f_open(&r1, "0:/shared.txt", FA_READ), FR_LOCKED);  // a writer has it alone
    EXPECT_EQ(f_open(&r1, "0:/shared.txt", FA_WRITE), FR_LOCKED);
    ASSERT_EQ(f_close(&w), FR_OK);
    ASSERT_EQ(f_rename("0:/shared.txt", "0:/renamed.txt"), FR_OK);

    // A folder open for listing is not removed or renamed.
    ASSERT_EQ(f_mkdir("0:/dir"), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, "0:/DIR"), FR_OK);
    EXPECT_EQ(f_unlink("0:/dir"), FR_LOCKED);
    EXPECT_EQ(f_rename("0:/dir", "0:/dir2"), FR_LOCKED);
    ASSERT_EQ(f_closedir(&d), FR_OK);
    ASSERT_EQ(f_unlink("0:/dir"), FR_OK);

    // A full table: no further object opens (nor is created), an open one can.
    std::vector<FIL> open(FF_FS_LOCK);
    for (int i = 0; i < FF_FS_LOCK; ++i) {
        std::string n = "0:/f" + std::to_string(i);
        ASSERT_EQ(f_open(&open[i], n.c_str(), FA_WRITE | FA_CREATE_NEW), FR_OK) << i;
    }
    EXPECT_EQ(f_open(&r1, "0:/renamed.txt", FA_READ), FR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(f_open(&w, "0:/new.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(f_stat("0:/new.txt", &fi), FR_NO_FILE);
    EXPECT_EQ(f_opendir(&d, "0:/"), FR_OK);  // the root takes no entry
    EXPECT_EQ(f_closedir(&d), FR_OK);
    ASSERT_EQ(f_close(&open[0]), FR_OK);
    ASSERT_EQ(f_open(&r1, "0:/renamed.txt", FA_READ), FR_OK);
    // A remount makes every handle stale and frees the table.
    remount();
    ASSERT_EQ(f_open(&w, "0:/f1", FA_WRITE), FR_OK);
    EXPECT_EQ(f_close(&open[1]), FR_INVALID_OBJECT);
    EXPECT_EQ(f_open(&r2, "0:/f1", FA_READ), FR_LOCKED);  // the stale close freed nothing
    ASSERT_EQ(f_close(&w), FR_OK);
}

// The rest of a file's last sector is zero on the medium, never what the
// handle's buffer held before (another file's data, stack contents).
TEST_P(EachType, BytesPastTheEndOfAFileAreZeroOnDisk) {
    FIL f;
    std::memset(&f, 0xA5, sizeof f);
    ASSERT_EQ(f_open(&f, "0:/tail", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, "0123456789", 10, &bw), FR_OK);
    DWORD first = f.obj.sclust;
    ASSERT_EQ(f_close(&f), FR_OK);
    const uint8_t* s = cluster(first);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s), 10), "0123456789");
    EXPECT_EQ(std::count(s + 10, s + 512, 0), 502);
}

TEST_P(EachType, FullVolumeGivesShortWritesAndStaysUsable) {
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/filler", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::string chunk = pattern(65536, 3);
    UINT bw = 0;
    size_t total = 0;
    do {
        ASSERT_EQ(f_write(&f, chunk.data(), static_cast<UINT>(chunk.size()), &bw), FR_OK);
        total += bw;
    } while (bw == chunk.size());
    ASSERT_EQ(f_close(&f), FR_OK);
    DWORD nfree;
    FATFS* fs;
    ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
    EXPECT_EQ(nfree, 0u);
    EXPECT_EQ(f_mkdir("0:/no room"), FR_DENIED);
    FILINFO fi;
    ASSERT_EQ(f_stat("0:/filler", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, total);
    ASSERT_EQ(f_unlink("0:/filler"), FR_OK);
    EXPECT_EQ(f_mkdir("0:/room again"), FR_OK);
}

TEST_P(EachType, StaleHandlesAfterRemountAreRejected) {
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/x", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, "0:/"), FR_OK);
    remount();
    UINT bw;
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_INVALID_OBJECT);
    FILINFO fi;
    EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);
    EXPECT_EQ(f_close(nullptr), FR_INVALID_OBJECT);
}

TEST_P(EachType, LabelsRoundTrip) {
    char label[40];
    DWORD vsn = 0;
    ASSERT_EQ(f_getlabel("0:", label, &vsn), FR_OK);
    EXPECT_STREQ(label, "");
    EXPECT_NE(vsn, 0u);
    if (fs_.fs_type == FS_EXFAT) {
        ASSERT_EQ(f_setlabel("0:Vantrel SD"), FR_OK);
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "Vantrel SD");
        ASSERT_EQ(f_setlabel("0:Ünï Карта"), FR_OK);  // case kept, UTF-16 on the volume
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "Ünï Карта");
        EXPECT_EQ(f_setlabel("0:twelve chars"), FR_INVALID_NAME);
    } else {
        ASSERT_EQ(f_setlabel("0:Vantrel SD"), FR_OK);
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "VANTREL SD");
        EXPECT_EQ(f_setlabel("0:a.b"), FR_INVALID_NAME);
        EXPECT_EQ(f_setlabel("0:twelve chars"), FR_INVALID_NAME);
    }
    remount();
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_NE(label[0], 0);
    ASSERT_EQ(f_setlabel("0:"), FR_OK);  // empty removes
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");
    // The label is not a file.
    DIR d;
    FILINFO fi;
    ASSERT_EQ(f_setlabel("0:LBL"), FR_OK);
    ASSERT_EQ(f_opendir(&d, "0:/"), FR_OK);
    ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
    EXPECT_EQ(fi.fname[0], 0);
}

TEST_P(EachType, WriteProtectedMediaRefusesChanges) {
    ASSERT_EQ(write_file("0:/keep.txt", "kept"), FR_OK);
    f_mount(nullptr, "0:", 0);
    ASSERT_EQ(filedisk_attach_ram(0, disk_.data(), disk_.size(), 1), 0);
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    std::string data;
    EXPECT_EQ(read_file("0:/keep.txt", &data), FR_OK);
    EXPECT_EQ(data, "kept");
    EXPECT_EQ(write_file("0:/new.txt", "x"), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_mkdir("0:/d"), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_unlink("0:/keep.txt"), FR_WRITE_PROTECTED);
}

TEST_P(EachType, NoMediaAndNoFilesystem) {
    f_mount(nullptr, "0:", 0);
    filedisk_detach(0);
    ASSERT_EQ(f_mount(&fs_, "0:", 0), FR_OK);  // registering never fails
    FIL f;
    EXPECT_EQ(f_open(&f, "0:/x", FA_READ), FR_NOT_READY);
    EXPECT_EQ(f_mount(&fs_, "0:", 1), FR_NOT_READY);
    ASSERT_EQ(filedisk_attach_ram(0, disk_.data(), disk_.size(), 0), 0);
    std::memset(sector(63), 0, 512);  // wipe the volume boot record
    EXPECT_EQ(f_mount(&fs_, "0:", 1), FR_NO_FILESYSTEM);
    EXPECT_EQ(f_open(&f, "1:/x", FA_READ), FR_NOT_ENABLED);
}

INSTANTIATE_TEST_SUITE_P(Types, EachType, ::testing::Values(FS_FAT12, FS_FAT16, FS_FAT32, FS_EXFAT), type_name);

// --- Formatting and partitioning ------------------------------------------

// f_mkfs FM_ANY picks the type by size, as FatFs does (sparse image files).
TEST(Mkfs, AnyPicksTheTypeBySize) {
    struct Row {
        uint64_t bytes;
        BYTE type;
        WORD csize;  // 0 = not checked
    };
    const Row rows[] = {
        {1ull << 20, FS_FAT12, 0},        {16ull << 20, FS_FAT16, 0}, {1ull << 30, FS_FAT16, 64},
        {4ull << 30, FS_FAT32, 64},       {64ull << 30, FS_EXFAT, 256},
    };
    TempDir t;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bytes);
        std::string img = t.file("any.img");
        std::filesystem::remove(img);
        { std::ofstream(img, std::ios::binary); }
        std::filesystem::resize_file(img, r.bytes);
        ASSERT_EQ(filedisk_attach_file(0, img.c_str(), 0), 0);
        PARTITION saved = VolToPart[0];
        VolToPart[0] = {0, 0};  // the whole drive is the volume
        BYTE work[8192];
        MKFS_PARM opt = {FM_ANY | FM_SFD, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
        FATFS fs{};
        ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
        EXPECT_EQ(fs.fs_type, r.type);
        if (r.csize) {
            EXPECT_EQ(fs.csize, r.csize);
        }
        EXPECT_EQ(fs.volbase, 0u);
        // Free space right after formatting: all but the system clusters.
        DWORD nfree;
        FATFS* pfs;
        ASSERT_EQ(f_getfree("0:", &nfree, &pfs), FR_OK);
        DWORD system = r.type == FS_FAT32 ? 1 : 0;
        if (r.type == FS_EXFAT) {
            DWORD bcs = fs.csize * 512u;
            DWORD bitmap = ((fs.n_fatent - 2 + 7) / 8 + bcs - 1) / bcs;
            system = bitmap + 1 /* up-case */ + 1 /* root */;
        }
        EXPECT_EQ(nfree, fs.n_fatent - 2 - system);
        f_mount(nullptr, "0:", 0);
        VolToPart[0] = saved;
        filedisk_detach(0);
    }
}

TEST(Mkfs, RejectsImpossibleRequests) {
    std::vector<uint8_t> disk(8u << 20);
    ASSERT_EQ(filedisk_attach_ram(0, disk.data(), disk.size(), 0), 0);
    PARTITION saved = VolToPart[0];
    VolToPart[0] = {0, 0};
    BYTE work[512];
    MKFS_PARM fat32 = {FM_FAT32, 0, 0, 0, 0};
    EXPECT_EQ(f_mkfs("0:", &fat32, work, sizeof work), FR_MKFS_ABORTED);  // too few clusters
    MKFS_PARM bad_au = {FM_ANY, 0, 0, 0, 3000};
    EXPECT_EQ(f_mkfs("0:", &bad_au, work, sizeof work), FR_INVALID_PARAMETER);
    EXPECT_EQ(f_mkfs("0:", nullptr, nullptr, 0), FR_NOT_ENOUGH_CORE);
    EXPECT_EQ(f_mkfs("5:", nullptr, work, sizeof work), FR_INVALID_DRIVE);
    VolToPart[0] = saved;
    EXPECT_EQ(f_mkfs("0:", nullptr, work, sizeof work), FR_MKFS_ABORTED);  // no partition table
    filedisk_detach(0);
}

TEST(Fdisk, CardLayoutOnAMillionSectors) {
    TempDir t;
    std::string img = t.file("card.img");
    { std::ofstream(img, std::ios::binary); }
    std::filesystem::resize_file(img, 1000000ull * 512);
    ASSERT_EQ(filedisk_attach_file(0, img.c_str(), 0), 0);
    // The storage backend's calls, in the older f_mkfs form.
    BYTE work[512];
    LBA_t plist[4] = {0x80000, 1000000 - 0x80000, 0, 0};
    ASSERT_EQ(f_fdisk(0, plist, work), FR_OK);
    ASSERT_EQ(f_mkfs("0:/", FM_EXFAT, 0, work, sizeof work), FR_OK);
    ASSERT_EQ(f_mkfs("1:/", FM_EXFAT, 0, work, sizeof work), FR_OK);
    BYTE mbr[512];
    ASSERT_EQ(disk_read(0, mbr, 0, 1), RES_OK);
    const uint8_t* e1 = mbr + 446;
    const uint8_t* e2 = mbr + 462;
    EXPECT_EQ(le32(e1 + 12), 524288u);
    EXPECT_EQ(e1[4], 0x07);
    EXPECT_EQ(e2[4], 0x07);
    EXPECT_EQ(le32(e2 + 8), le32(e1 + 8) + 524288u);  // right after partition 1
    EXPECT_EQ(le32(e2 + 8) + le32(e2 + 12), 1000000u);  // to the last sector, not past it
    EXPECT_LT(le32(e2 + 12), 475712u);
    FATFS fs0{}, fs1{};
    ASSERT_EQ(f_mount(&fs0, "0:", 1), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:", 1), FR_OK);
    EXPECT_EQ(fs0.fs_type, FS_EXFAT);
    EXPECT_EQ(fs1.fs_type, FS_EXFAT);
    EXPECT_EQ(fs0.volsize, 524288u);
    // Both volumes at once on one drive.
    ASSERT_EQ(write_file("0:/on bkp", "b"), FR_OK);
    ASSERT_EQ(write_file("1:/on ext", "e"), FR_OK);
    std::string d;
    EXPECT_EQ(read_file("1:/on bkp", &d), FR_NO_FILE);
    EXPECT_EQ(read_file("0:/on bkp", &d), FR_OK);
    // Formatting one volume as the storage service does: FM_ANY, then the label.
    ASSERT_EQ(f_mkfs("1:", FM_ANY, 0, work, sizeof work), FR_OK);
    ASSERT_EQ(f_setlabel("1:Vantrel SD"), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    EXPECT_EQ(fs1.fs_type, FS_FAT16);  // 232 MiB: FAT16, as FatFs chooses
    char label[40];
    ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "VANTREL SD");
    EXPECT_EQ(read_file("0:/on bkp", &d), FR_OK);  // the neighbour is untouched
    ASSERT_EQ(disk_read(0, mbr, 0, 1), RES_OK);
    EXPECT_EQ(mbr[462 + 4], 0x06);  // its partition id follows the new type
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    // A list that asks for more than the drive holds is clipped.
    LBA_t over[4] = {600000, 600000, 0, 0};
    ASSERT_EQ(f_fdisk(0, over, work), FR_OK);
    ASSERT_EQ(disk_read(0, mbr, 0, 1), RES_OK);
    EXPECT_EQ(le32(mbr + 462 + 8) + le32(mbr + 462 + 12), 1000000u);
    filedisk_detach(0);
}

// --- FAT type by cluster count at mount ----------------------------------

TEST(Mount, FatTypeFollowsTheClusterCount) {
    struct Row {
        DWORD clusters;
        BYTE type;
    };
    for (Row r : {Row{4084, FS_FAT12}, Row{4085, FS_FAT12}, Row{4086, FS_FAT16}, Row{65525, FS_FAT16},
                  Row{65526, FS_FAT32}}) {
        SCOPED_TRACE(r.clusters);
        bool fat32 = r.type == FS_FAT32;
        DWORD fatsz = fat32 ? ((r.clusters + 2) * 4 + 511) / 512 : ((r.clusters + 2) * 2 + 511) / 512;
        DWORD rsvd = fat32 ? 32 : 1, rootsec = fat32 ? 0 : 32;
        DWORD total = rsvd + fatsz + rootsec + r.clusters;
        std::vector<uint8_t> disk(static_cast<size_t>(total) * 512);
        uint8_t* b = disk.data();
        b[0] = 0xEB;
        b[1] = 0x3C;
        b[2] = 0x90;
        b[11] = 0x00;
        b[12] = 0x02;
        b[13] = 1;
        b[14] = static_cast<uint8_t>(rsvd);
        b[16] = 1;
        if (!fat32) b[18] = 0x02;  // 512 root entries
        b[21] = 0xF8;
        if (total < 0x10000) {
            b[19] = static_cast<uint8_t>(total);
            b[20] = static_cast<uint8_t>(total >> 8);
        } else {
            std::memcpy(b + 32, &total, 4);
        }
        if (fat32) {
            std::memcpy(b + 36, &fatsz, 4);
            b[44] = 2;
            std::memcpy(b + 82, "FAT32   ", 8);
        } else {
            b[22] = static_cast<uint8_t>(fatsz);
            b[23] = static_cast<uint8_t>(fatsz >> 8);
        }
        b[510] = 0x55;
        b[511] = 0xAA;
        ASSERT_EQ(filedisk_attach_ram(0, disk.data(), disk.size(), 0), 0);
        PARTITION saved = VolToPart[0];
        VolToPart[0] = {0, 0};
        FATFS fs{};
        EXPECT_EQ(f_mount(&fs, "0:", 1), FR_OK);
        EXPECT_EQ(fs.fs_type, r.type);
        EXPECT_EQ(fs.n_fatent, r.clusters + 2);
        f_mount(nullptr, "0:", 0);
        VolToPart[0] = saved;
        filedisk_detach(0);
    }
}

TEST_F(Vol, Fat32FsinfoIsTrustedOnlyWithItsSignatures) {
    make(70000, FM_FAT32);
    DWORD truth;
    FATFS* fs;
    ASSERT_EQ(write_file("0:/f", std::string(5000, 'f')), FR_OK);
    ASSERT_EQ(f_getfree("0:", &truth, &fs), FR_OK);
    f_mount(nullptr, "0:", 0);
    uint8_t* fsi = sector(63 + 1);
    EXPECT_EQ(le32(fsi + 488), truth);  // kept up to date on the volume
    uint32_t bogus = 12;
    std::memcpy(fsi + 488, &bogus, 4);
    fsi[0] ^= 0xFF;  // a bad lead signature: the count must be ignored
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    DWORD counted;
    ASSERT_EQ(f_getfree("0:", &counted, &fs), FR_OK);
    EXPECT_EQ(counted, truth);
}

// --- Short names on FAT ------------------------------------------------------

TEST_F(Vol, ShortNameAliases) {
    make(4000, FM_FAT);
    FILINFO fi;
    ASSERT_EQ(write_file("0:/update-package.bin", "u"), FR_OK);
    ASSERT_EQ(f_stat("0:/update-package.bin", &fi), FR_OK);
    EXPECT_STREQ(fi.altname, "UPDATE~1.BIN");
    EXPECT_STREQ(fi.fname, "update-package.bin");
    std::string d;
    EXPECT_EQ(read_file("0:/UPDATE~1.BIN", &d), FR_OK);  // the alias opens the file too

    // A name that fits 8.3 in one case needs no long-name entries.
    ASSERT_EQ(write_file("0:/readme.txt", "r"), FR_OK);
    ASSERT_EQ(f_stat("0:/README.TXT", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "readme.txt");
    EXPECT_STREQ(fi.altname, "README.TXT");

    std::set<std::string> aliases;
    for (int i = 1; i <= 7; ++i) {
        std::string n = "0:/longfilename" + std::to_string(i) + ".txt";
        ASSERT_EQ(write_file(n, "c"), FR_OK);
        ASSERT_EQ(f_stat(n.c_str(), &fi), FR_OK);
        aliases.insert(fi.altname);
        if (i <= 5) {
            EXPECT_EQ(std::string(fi.altname), "LONGFI~" + std::to_string(i) + ".TXT");
        } else {  // past five collisions the tail is a hash in hex
            EXPECT_EQ(std::string(fi.altname).find("LONGFI~"), std::string::npos) << fi.altname;
            EXPECT_NE(std::string(fi.altname).find('~'), std::string::npos);
        }
    }
    EXPECT_EQ(aliases.size(), 7u);
}

// --- exFAT on-disk details ---------------------------------------------------

TEST_F(Vol, ExfatEntrySetMatchesReferenceValues) {
    g_fattime = 0;
    make(20000, FM_EXFAT);
    ASSERT_EQ(write_file("0:/A", ""), FR_OK);
    ASSERT_EQ(write_file("0:/foo.txt", ""), FR_OK);
    ASSERT_EQ(write_file("0:/Update.bin", ""), FR_OK);
    g_fattime = (44u << 25) | (1u << 21) | (1u << 16);
    // Find each File entry in the root's first cluster.
    const uint8_t* root = cluster(static_cast<DWORD>(fs_.dirbase));
    std::map<uint16_t, uint16_t> hash_to_sum;
    for (int i = 0; i < 128; ++i) {
        const uint8_t* e = root + i * 32;
        if (e[0] == 0x85) hash_to_sum[le16(e + 32 + 4)] = le16(e + 2);
    }
    ASSERT_EQ(hash_to_sum.size(), 3u);
    ASSERT_TRUE(hash_to_sum.count(0x8020));  // NameHash of "A"
    EXPECT_EQ(hash_to_sum[0x8020], 0x3166);  // SetChecksum of that set with zero times
    EXPECT_TRUE(hash_to_sum.count(0x2FC8));  // "FOO.TXT"
    EXPECT_TRUE(hash_to_sum.count(0x5BF5));  // "UPDATE.BIN"
}

TEST_F(Vol, ExfatContiguousFilesAvoidTheFatUntilTheyFragment) {
    make(20000, FM_EXFAT);
    const UINT cl = fs_.csize * 512u;
    FIL a, b;
    ASSERT_EQ(f_open(&a, "0:/a", FA_WRITE | FA_CREATE_NEW), FR_OK);
    std::string data = pattern(3 * cl, 9);
    UINT bw;
    ASSERT_EQ(f_write(&a, data.data(), static_cast<UINT>(data.size()), &bw), FR_OK);
    ASSERT_EQ(f_sync(&a), FR_OK);
    EXPECT_EQ(a.obj.stat & 3, 2);  // NoFatChain
    DWORD first = a.obj.sclust;
    const uint8_t* fat = sector(fs_.fatbase);
    EXPECT_EQ(le32(fat + first * 4), 0u);  // no FAT entries written
    ASSERT_EQ(f_open(&b, "0:/b", FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_write(&b, "x", 1, &bw), FR_OK);  // takes the cluster right after a
    ASSERT_EQ(f_close(&b), FR_OK);
    ASSERT_EQ(f_write(&a, data.data(), cl, &bw), FR_OK);  // a must jump: now a chain
    ASSERT_EQ(f_close(&a), FR_OK);
    EXPECT_EQ(le32(fat + first * 4), first + 1);
    EXPECT_EQ(le32(fat + (first + 1) * 4), first + 2);
    DWORD jump = le32(fat + (first + 2) * 4);  // over b's cluster
    EXPECT_GT(jump, first + 3);
    ASSERT_LT(jump, fs_.n_fatent);
    EXPECT_EQ(le32(fat + jump * 4), 0xFFFFFFFFu);
    std::string back;
    ASSERT_EQ(read_file("0:/a", &back), FR_OK);
    EXPECT_TRUE(back == data + data.substr(0, cl));
}

TEST_F(Vol, ExfatUnlinkOfAFragmentedChainWritesTheBitmapPerRun) {
    make(20000, FM_EXFAT);
    const UINT cl = fs_.csize * 512u;
    DWORD free_before;
    ASSERT_EQ(f_getfree("0:", &free_before, nullptr), FR_OK);
    ASSERT_EQ(write_file("0:/a", pattern(cl, 1)), FR_OK);
    ASSERT_EQ(write_file("0:/b", "x"), FR_OK);  // after a: a's growth must jump over it
    ASSERT_EQ(write_file("0:/a", pattern(40 * cl, 2), FA_WRITE | FA_OPEN_APPEND), FR_OK);
    filedisk_reset_stats(0);
    ASSERT_EQ(f_unlink("0:/a"), FR_OK);
    // Two runs of clusters: the entry, two bitmap updates at most and no
    // write-back per cluster.
    EXPECT_LE(filedisk_stats(0).sectors_written, 4u);
    ASSERT_EQ(f_unlink("0:/b"), FR_OK);
    DWORD free_after;
    ASSERT_EQ(f_getfree("0:", &free_after, nullptr), FR_OK);
    EXPECT_EQ(free_after, free_before);
    remount();
    ASSERT_EQ(f_getfree("0:", &free_after, nullptr), FR_OK);
    EXPECT_EQ(free_after, free_before);
}

TEST_F(Vol, UpcaseTableWrittenAtFormatMapsKnownValues) {
    make(20000, FM_EXFAT);
    std::vector<uint16_t> full;
    uint32_t sum = 0;
    ASSERT_TRUE(exfat_upcase_table(sector(fs_.volbase), 20000ull * 512, &full, &sum));
    ASSERT_EQ(full.size(), 65536u);
    const std::pair<uint16_t, uint16_t> known[] = {{0x61, 0x41}, {0x7A, 0x5A}, {0xE0, 0xC0}, {0xFF, 0x178},
                                                   {0x101, 0x100}, {0x100, 0x100}, {0x44F, 0x42F}, {0x3C9, 0x3A9},
                                                   {0x41, 0x41}, {0xFFFF, 0xFFFF}};
    for (const auto& k : known) EXPECT_EQ(full[k.first], k.second) << std::hex << k.first;
    // The engine compares names with that mapping.
    ASSERT_EQ(write_file("0:/\xC3\xBF\xD1\x8F.txt", "y"), FR_OK);  // "ÿя.txt"
    std::string d;
    EXPECT_EQ(read_file("0:/\xC5\xB8\xD0\xAF.TXT", &d), FR_OK);  // "ŸЯ.TXT"
}

// --- Damage and faults -----------------------------------------------------

// A bitmap that shows the system clusters (bitmap, up-case table, root) as
// free passes fsck.exfat; allocating there would destroy the volume.
TEST_F(Vol, ExfatSystemClustersFreeInTheBitmapAreNeverAllocated) {
    for (bool zero_all : {false, true}) {
        SCOPED_TRACE(zero_all ? "whole bitmap zero" : "system bits clear");
        make(20000, FM_EXFAT);
        ASSERT_EQ(write_file("0:/kept", pattern(5000, 4)), FR_OK);
        DWORD free_before;
        ASSERT_EQ(f_getfree("0:", &free_before, nullptr), FR_OK);
        const DWORD cl = fs_.csize * 512u;
        const uint8_t* be = root_entry(0x81);
        const uint8_t* ue = root_entry(0x82);
        ASSERT_TRUE(be && ue);
        const DWORD bcl = le32(be + 20), bitsize = le32(be + 24), ucl = le32(ue + 20);
        const DWORD ucls = (le32(ue + 24) + cl - 1) / cl;
        std::vector<DWORD> sys;
        for (DWORD c = bcl; c < bcl + (bitsize + cl - 1) / cl; ++c) sys.push_back(c);
        for (DWORD c = ucl; c < ucl + ucls; ++c) sys.push_back(c);
        sys.push_back(static_cast<DWORD>(fs_.dirbase));
        uint8_t* bitmap = cluster(bcl);
        std::vector<uint8_t> upcase(cluster(ucl), cluster(ucl) + ucls * cl);
        f_mount(nullptr, "0:", 0);
        if (zero_all) {
            std::memset(bitmap, 0, bitsize);
        } else {
            for (DWORD c : sys) bitmap[(c - 2) / 8] &= static_cast<uint8_t>(~(1u << ((c - 2) % 8)));
        }
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        DWORD free_now;
        ASSERT_EQ(f_getfree("0:", &free_now, nullptr), FR_OK);
        if (!zero_all) {
            EXPECT_EQ(free_now, free_before);
        }
        ASSERT_EQ(f_mkdir("0:/made"), FR_OK);
        ASSERT_EQ(write_file("0:/made/new.bin", pattern(6 * cl, 5)), FR_OK);
        FIL f;
        ASSERT_EQ(f_open(&f, "0:/made/new.bin", FA_READ), FR_OK);
        for (DWORD c : sys) EXPECT_FALSE(c >= f.obj.sclust && c < f.obj.sclust + 6) << c;
        f_close(&f);
        for (DWORD c : sys) EXPECT_TRUE(bitmap[(c - 2) / 8] & (1u << ((c - 2) % 8))) << c;  // marked
        EXPECT_TRUE(std::equal(upcase.begin(), upcase.end(), cluster(ucl)));
        remount();
        std::string data;
        ASSERT_EQ(read_file("0:/made/new.bin", &data), FR_OK);
        EXPECT_TRUE(data == pattern(6 * cl, 5));
        if (!zero_all) {
            ASSERT_EQ(read_file("0:/kept", &data), FR_OK);
            EXPECT_TRUE(data == pattern(5000, 4));
        }
        f_mount(nullptr, "0:", 0);
        filedisk_detach(0);
    }
}

// The bitmap, the up-case table and the root never share a cluster: if they
// did, the first allocation would rewrite the table or the root.
TEST_F(Vol, ExfatSystemStructuresSharingAClusterAreRefused) {
    struct Case {
        const char* what;
        bool onto_root;  // else onto the up-case table
    };
    for (const Case& c : {Case{"bitmap on the up-case table", false}, Case{"bitmap on the root", true}}) {
        SCOPED_TRACE(c.what);
        make(20000, FM_EXFAT);
        const DWORD ucl = le32(root_entry(0x82) + 20);
        const DWORD root = static_cast<DWORD>(fs_.dirbase);
        uint8_t* be = root_entry(0x81);
        ASSERT_NE(be, nullptr);
        f_mount(nullptr, "0:", 0);
        put32(be + 20, c.onto_root ? root : ucl);
        EXPECT_EQ(f_mount(&fs_, "0:", 1), FR_NO_FILESYSTEM);
    }
}

// One damaged entry set hides only itself: the folder's other files are
// listed and opened, and the folder is not taken for empty.
TEST_F(Vol, ExfatDamagedEntrySetIsSkipped) {
    struct Damage {
        const char* what;
        void (*apply)(uint8_t* set);
    };
    const Damage damages[] = {
        {"bad checksum", [](uint8_t* e) { e[2] ^= 0x5A; }},
        {"name length 0", [](uint8_t* e) { e[32 + 3] = 0; fix_set_sum(e); }},
        {"name length 255", [](uint8_t* e) { e[32 + 3] = 255; fix_set_sum(e); }},
        {"no stream entry", [](uint8_t* e) { e[32] = 0xC1; fix_set_sum(e); }},
        {"too many secondary entries", [](uint8_t* e) { e[1] = 40; }},
        {"name unit 0", [](uint8_t* e) { put16(e + 64 + 2, 0); fix_set_sum(e); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        make(20000, FM_EXFAT);
        ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
        for (const char* n : {"0:/d/first.txt", "0:/d/victim.txt", "0:/d/last.txt"}) ASSERT_EQ(write_file(n, n), FR_OK);
        DIR dd;
        ASSERT_EQ(f_opendir(&dd, "0:/d"), FR_OK);
        DWORD dcl = dd.obj.sclust;
        f_closedir(&dd);
        f_mount(nullptr, "0:", 0);
        uint8_t* set = find_set(dcl, "victim.txt");
        ASSERT_NE(set, nullptr);
        d.apply(set);
        ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
        std::string data;
        EXPECT_EQ(read_file("0:/d/first.txt", &data), FR_OK);
        EXPECT_EQ(read_file("0:/d/last.txt", &data), FR_OK);
        EXPECT_EQ(data, "0:/d/last.txt");
        EXPECT_EQ(read_file("0:/d/victim.txt", &data), FR_NO_FILE);
        EXPECT_EQ(list_dir("0:/d"), (std::vector<std::string>{"first.txt", "last.txt"}));
        EXPECT_EQ(write_file("0:/d/more.txt", "m"), FR_OK);
        ASSERT_EQ(f_unlink("0:/d/first.txt"), FR_OK);
        ASSERT_EQ(f_unlink("0:/d/last.txt"), FR_OK);
        ASSERT_EQ(f_unlink("0:/d/more.txt"), FR_OK);
        EXPECT_EQ(f_unlink("0:/d"), FR_DENIED);  // the damaged set still holds its clusters
        f_mount(nullptr, "0:", 0);
        filedisk_detach(0);
    }
}

// An entry of type 0 ends a folder; what follows it is free space whatever
// it holds. New entries written there are found, and nothing stale after
// them comes to light.
TEST_F(Vol, EntriesWrittenAtTheFoldersEndAreFoundAndEndItAgain) {
    make(20000, FM_EXFAT);
    ASSERT_EQ(f_mkdir("0:/d"), FR_OK);
    ASSERT_EQ(write_file("0:/d/aaa", "a"), FR_OK);
    ASSERT_EQ(write_file("0:/d/bbb", "b"), FR_OK);
    DIR dd;
    ASSERT_EQ(f_opendir(&dd, "0:/d"), FR_OK);
    DWORD dcl = dd.obj.sclust;
    f_closedir(&dd);
    f_mount(nullptr, "0:", 0);
    uint8_t* a = find_set(dcl, "aaa");
    ASSERT_NE(a, nullptr);
    a[0] = 0;  // the folder ends at its first entry; "aaa"'s other entries and "bbb" are free space now
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    EXPECT_EQ(list_dir("0:/d"), std::vector<std::string>{});
    ASSERT_EQ(write_file("0:/d/new", "n"), FR_OK);
    std::string data;
    EXPECT_EQ(read_file("0:/d/new", &data), FR_OK);
    EXPECT_EQ(list_dir("0:/d"), std::vector<std::string>{"new"});
    remount();
    EXPECT_EQ(list_dir("0:/d"), std::vector<std::string>{"new"});
}

// Names on an exFAT volume are hashed and compared with the volume's own
// up-case table, not with the engine's built-in one.
TEST_F(Vol, ExfatUsesTheVolumesUpcaseTable) {
    make(20000, FM_EXFAT);
    ASSERT_EQ(write_file("0:/caf\xC3\xA9", "coffee"), FR_OK);  // "café"
    f_mount(nullptr, "0:", 0);
    uint8_t* ue = root_entry(0x82);
    ASSERT_NE(ue, nullptr);
    // Rewrite the table: uncompressed ASCII part (0x00..0x7F), then 'é' maps
    // to 'E' instead of 'É'; everything after it maps to itself.
    uint8_t* table = cluster(le32(ue + 20));
    std::vector<uint8_t> t;
    for (uint32_t c = 0; c < 0xE9; ++c) {
        uint32_t u = (c >= 'a' && c <= 'z') ? c - 32 : c;
        t.push_back(static_cast<uint8_t>(u));
        t.push_back(static_cast<uint8_t>(u >> 8));
    }
    t.push_back('E');
    t.push_back(0);
    ASSERT_LE(t.size(), fs_.csize * 512u);
    std::memcpy(table, t.data(), t.size());
    put32(ue + 4, sum32(t.data(), t.size()));
    put32(ue + 24, static_cast<uint32_t>(t.size()));
    std::memset(ue + 28, 0, 4);
    uint8_t* set = find_set(static_cast<DWORD>(fs_.dirbase), "caf\xE9");
    ASSERT_NE(set, nullptr);
    put16(set + 32 + 4, name_hash({'C', 'A', 'F', 'E'}));  // as a writer using that table hashes it
    fix_set_sum(set);
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    std::string data;
    EXPECT_EQ(read_file("0:/caf\xC3\xA9", &data), FR_OK);
    EXPECT_EQ(read_file("0:/CAFE", &data), FR_OK);  // the same name under this table
    EXPECT_EQ(data, "coffee");
    ASSERT_EQ(write_file("0:/caf\xC3\xA9", "tea"), FR_OK);
    EXPECT_EQ(list_dir("0:/"), std::vector<std::string>{"caf\xC3\xA9"});  // no second entry
    // Past the table's end units map to themselves: "ä" and "Ä" differ here.
    ASSERT_EQ(write_file("0:/\xC3\xA4", "lower"), FR_OK);
    ASSERT_EQ(write_file("0:/\xC3\x84", "upper"), FR_OK);
    ASSERT_EQ(read_file("0:/\xC3\xA4", &data), FR_OK);
    EXPECT_EQ(data, "lower");
    remount();
    ASSERT_EQ(read_file("0:/caf\xC3\xA9", &data), FR_OK);
    EXPECT_EQ(data, "tea");

    // A table that does not match its checksum is not trusted.
    f_mount(nullptr, "0:", 0);
    table[0] ^= 1;
    EXPECT_EQ(f_mount(&fs_, "0:", 1), FR_NO_FILESYSTEM);
}

// A partition that overlaps another or reaches past the disk is refused.
TEST_F(Vol, InsanePartitionTablesAreRefused) {
    struct Case {
        const char* what;
        uint32_t p2_start, p2_len;  // partition 2 (partition 1: sector 63, 20000 sectors)
        uint32_t p1_len;
        FRESULT vol0;
    };
    const Case cases[] = {
        {"sane", 20063, 5000, 20000, FR_OK},
        {"partition 2 inside partition 1", 10063, 5000, 20000, FR_NO_FILESYSTEM},
        {"partition 2 over partition 1's end", 20000, 5000, 20000, FR_NO_FILESYSTEM},
        {"partition 1 past the disk", 0, 0, 30000, FR_NO_FILESYSTEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make(25000, FM_EXFAT);  // disk: 63 + 25000 sectors
        f_mount(nullptr, "0:", 0);
        BYTE work[1024];
        MKFS_PARM opt = {FM_EXFAT, 0, 0, 0, 0};
        LBA_t plist[] = {20000, 5000, 0};
        ASSERT_EQ(f_fdisk(0, plist, work), FR_OK);
        ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
        uint8_t* mbr = sector(0);
        put32(mbr + 446 + 12, c.p1_len);
        put32(mbr + 446 + 16 + 8, c.p2_start);
        put32(mbr + 446 + 16 + 12, c.p2_len);
        if (c.p2_len) mbr[446 + 16 + 4] = 0x07;
        EXPECT_EQ(f_mount(&fs_, "0:", 1), c.vol0);
        FATFS fs1{};
        if (c.vol0 != FR_OK) {
            EXPECT_EQ(f_mount(&fs1, "1:", 1), FR_NO_FILESYSTEM);
        }
        f_mount(nullptr, "0:", 0);
        f_mount(nullptr, "1:", 0);
        filedisk_detach(0);
    }
}

TEST_P(EachType, LoopedAndOutOfRangeChainsAreErrorsNotHangs) {
    const UINT cl = fs_.csize * 512u;
    ASSERT_EQ(write_file("0:/victim", pattern(4 * cl, 2)), FR_OK);
    ASSERT_EQ(write_file("0:/ranged", pattern(4 * cl, 3)), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/victim", FA_READ), FR_OK);
    DWORD c0 = f.obj.sclust;
    f_close(&f);
    ASSERT_EQ(f_open(&f, "0:/ranged", FA_READ), FR_OK);
    DWORD r0 = f.obj.sclust;
    f_close(&f);
    const BYTE type = fs_.fs_type;  // unmounting clears it
    f_mount(nullptr, "0:", 0);
    // Force a FAT chain (exFAT: clear NoFatChain) whose second link points back.
    auto put_fat = [&](DWORD c, DWORD v) {
        uint8_t* fat = sector(fs_.fatbase);
        switch (type) {
            case FS_FAT12: {
                uint8_t* p = fat + c + c / 2;
                if (c & 1) {
                    p[0] = static_cast<uint8_t>((p[0] & 0x0F) | (v << 4));
                    p[1] = static_cast<uint8_t>(v >> 4);
                } else {
                    p[0] = static_cast<uint8_t>(v);
                    p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((v >> 8) & 0x0F));
                }
                break;
            }
            case FS_FAT16: fat[c * 2] = static_cast<uint8_t>(v); fat[c * 2 + 1] = static_cast<uint8_t>(v >> 8); break;
            default: std::memcpy(fat + c * 4, &v, 4);
        }
    };
    if (type == FS_EXFAT) {
        const uint8_t* root = cluster(static_cast<DWORD>(fs_.dirbase));
        for (int i = 0; i < 128; ++i) {
            uint8_t* e = const_cast<uint8_t*>(root) + i * 32;
            if (e[0] == 0x85 && (le32(e + 32 + 20) == c0 || le32(e + 32 + 20) == r0)) {
                e[32 + 1] = 0x01;  // FAT chain from now on
                uint16_t sum = 0;
                int n = (e[1] + 1) * 32;
                for (int k = 0; k < n; ++k) {
                    if (k == 2 || k == 3) continue;
                    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + e[k]);
                }
                e[2] = static_cast<uint8_t>(sum);
                e[3] = static_cast<uint8_t>(sum >> 8);
            }
        }
    }
    put_fat(c0, c0 + 1);
    put_fat(c0 + 1, c0);  // loop
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    std::string data;
    EXPECT_EQ(read_file("0:/victim", &data), FR_INT_ERR);
    EXPECT_EQ(f_unlink("0:/victim"), FR_INT_ERR);
    // Out of range.
    for (DWORD i = 0; i < 3; ++i) put_fat(r0 + i, r0 + i + 1);
    put_fat(r0 + 1, fs_.n_fatent + 5);
    remount();
    EXPECT_EQ(read_file("0:/ranged", &data), FR_INT_ERR);
    FIL g;
    ASSERT_EQ(f_open(&g, "0:/ranged", FA_READ), FR_OK);
    EXPECT_EQ(f_lseek(&g, 3 * cl), FR_INT_ERR);
}

TEST_P(EachType, DiskErrorsSurfaceAsDiskErr) {
    ASSERT_EQ(write_file("0:/f", pattern(3000, 1)), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/f", FA_READ), FR_OK);
    LBA_t data_sect = fs_.database + (f.obj.sclust - 2) * fs_.csize;
    filedisk_fail_read_at(0, data_sect);
    char buf[4096];
    UINT br;
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &br), FR_DISK_ERR);
    EXPECT_EQ(f_error(&f), FR_DISK_ERR);
    EXPECT_EQ(f_read(&f, buf, 1, &br), FR_DISK_ERR);  // the handle stays failed
    f_close(&f);
    filedisk_clear_faults(0);

    // A write that fails while the directory entry is updated.
    ASSERT_EQ(f_open(&f, "0:/f", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, "more", 4, &bw), FR_OK);
    filedisk_fail_writes_after(0, 0);
    EXPECT_EQ(f_close(&f), FR_DISK_ERR);
    filedisk_clear_faults(0);
    EXPECT_EQ(f_close(&f), FR_OK);  // a retry once the medium works again

    // Mount with an unreadable boot sector.
    f_mount(nullptr, "0:", 0);
    filedisk_fail_read_at(0, 0);
    EXPECT_EQ(f_mount(&fs_, "0:", 1), FR_DISK_ERR);
    filedisk_clear_faults(0);
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    std::string d;
    ASSERT_EQ(read_file("0:/f", &d), FR_OK);
    EXPECT_EQ(d, pattern(3000, 1) + "more");
}

}  // namespace
