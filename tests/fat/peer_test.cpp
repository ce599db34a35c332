// Peer tests: volumes written by the engine must satisfy the real tools
// (fsck.exfat, fsck.fat, mtools, sleuthkit, 7-Zip), and volumes made or
// written by those tools must work with the engine.
#include <gtest/gtest.h>

#include <sstream>

#include "diskio.h"
#include "fat_test_util.h"
#include "ff.h"
#include "filedisk.h"

using namespace fattest;

namespace {

// Sector at which these tests expect the data partition to start: expect_fsck_clean uses it as the
// default start for extraction, and mtools gets it as a byte offset (63 × 512 = 32256).
constexpr uint64_t kPartStart = 63;

// Mounts the image for the lifetime of a scope. It attaches the file as physical drive 0, then
// mounts "0:" at once (opt 1), so a volume the engine cannot recognise fails here. It uses EXPECT,
// so a failed attach still builds the object, and later checks on fs fail instead of the test
// stopping here.
struct Mounted {
    FATFS fs{};
    explicit Mounted(const std::string& image) {
        EXPECT_EQ(filedisk_attach_file(0, image.c_str(), 0), 0);
        EXPECT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    }
    // Unmounts before detaching, so the engine lets go of the drive before its backing file goes
    // away. This also runs when an ASSERT returns early from the enclosing scope.
    ~Mounted() {
        f_mount(nullptr, "0:", 0);
        filedisk_detach(0);
    }
};

// Both checkers run with -n, so they only report and never repair the extracted copy.
std::string fsck_cmd(BYTE type, const std::string& part) {
    return (type == FS_EXFAT ? "fsck.exfat -n " : "fsck.fat -n ") + quote(part);
}

// Copies the partition out of the whole image into part.img, overwriting any earlier copy, and
// runs the matching checker on it. A nonzero exit fails the test. For FAT the output is also
// searched for "differ", so a reported difference fails even when the exit status is 0.
void expect_fsck_clean(const TempDir& t, const std::string& image, BYTE type, uint64_t start = kPartStart,
                       uint64_t count = 0) {
    std::string part = t.file("part.img");
    extract_partition(image, part, start, count);
    std::string out;
    int rc = run(fsck_cmd(type, part), &out);
    EXPECT_EQ(rc, 0) << out;
    if (type != FS_EXFAT) {
        EXPECT_EQ(out.find("differ"), std::string::npos) << out;
    }
}

// Every file read back with sleuthkit (fls lists, icat extracts).
void expect_sleuthkit_reads(const TempDir& t, const std::string& image, const Model& m, uint64_t start) {
    std::string out;
    // -p prints each entry's full path, so the names match the model's path keys; -o gives the
    // partition start in sectors.
    ASSERT_EQ(run("fls -r -p -o " + std::to_string(start) + " " + quote(image), &out), 0) << out;
    std::istringstream in(out);
    std::string line;
    std::set<std::string> dirs;
    std::map<std::string, std::string> inode_of;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string head = line.substr(0, tab), name = line.substr(tab + 1);
        // Deleted entries carry a '*' in the type/inode field and are not part of the model.
        if (head.find('*') != std::string::npos) continue;  // deleted entries
        // Names starting with '$' and the volume label entry are entries the tool adds; they are
        // not model files or directories.
        if (name.empty() || name[0] == '$' || name.find("(Volume Label Entry)") != std::string::npos) continue;
        size_t sp = head.rfind(' ');
        // The head looks like "r/r 5:". The inode is the text after the last space, minus the
        // trailing ':'. For "r/r 5:" the size is 6 and sp = 3, so substr(4, 1) gives "5".
        std::string inode = head.substr(sp + 1, head.size() - sp - 2);
        if (head[0] == 'd') dirs.insert(name);
        else if (head[0] == 'r') inode_of[name] = inode;
    }
    EXPECT_EQ(dirs, m.dirs);
    // The count is checked before the per-file loop, so an extra or missing file aborts with the
    // full listing shown.
    ASSERT_EQ(inode_of.size(), m.files.size()) << out;
    for (const auto& f : m.files) {
        auto it = inode_of.find(f.first);
        ASSERT_NE(it, inode_of.end()) << f.first;
        std::string host = t.file("icat.out");
        ASSERT_EQ(run("icat -o " + std::to_string(start) + " " + quote(image) + " " + it->second + " > " + quote(host)),
                  0);
        EXPECT_TRUE(read_host_file(host) == f.second) << "sleuthkit reads different bytes: " << f.first;
    }
}

// Every file read back with mtools.
void expect_mtools_reads(const TempDir& t, const std::string& image, const Model& m) {
    // mtools' "file@@offset" syntax addresses the partition inside the whole image by its byte
    // offset.
    std::string img = quote(image + "@@" + std::to_string(kPartStart * 512));
    std::string dest = t.file("mcopy_out");
    // The destination is recreated empty because the entry count below counts everything found
    // under it.
    ASSERT_EQ(run("rm -rf " + quote(dest) + " && mkdir " + quote(dest)), 0);
    std::string out;
    // -s copies recursively and -n skips overwrite prompts. '::*' takes every entry of the volume
    // root.
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + img + " '::*' " + quote(dest), &out), 0) << out;
    // mtools keeps 16-bit characters only: a name beyond the BMP comes out
    // mangled there, so such files are checked by the engine and fsck alone.
    size_t skipped = 0;
    for (const auto& f : m.files) {
        // '\xF0' is the lead byte of a 4-byte UTF-8 sequence, so it marks the names beyond the BMP
        // that are skipped here.
        if (f.first.find('\xF0') != std::string::npos) {
            ++skipped;
            continue;
        }
        EXPECT_TRUE(read_host_file(dest + "/" + f.first) == f.second) << "mtools reads different bytes: " << f.first;
    }
    std::string listing;
    // Counts every entry mcopy produced. This must equal files plus dirs, so mangled or stray
    // entries are caught. A skipped file still counts, because it is copied under its mangled
    // name.
    ASSERT_EQ(run("cd " + quote(dest) + " && find . -mindepth 1 | wc -l", &listing), 0);
    EXPECT_EQ(std::stoul(listing), m.files.size() + m.dirs.size());
    EXPECT_LE(skipped, 1u);
}

// 7-Zip lists FAT volumes; its listing must name exactly the model's entries.
void expect_7z_listing(const TempDir& t, const std::string& image, const Model& m) {
    std::string part = t.file("part7z.img");
    // Uses extract_partition's default start and length, unlike the sleuthkit path, which passes
    // the start explicitly.
    extract_partition(image, part);
    std::string out;
    ASSERT_EQ(run("7z l -slt " + quote(part), &out), 0) << out;
    std::set<std::string> listed, expected;
    std::istringstream in(out);
    std::string line;
    bool in_list = false;
    while (std::getline(in, line)) {
        // The -slt header before the "----------" line also has a "Path = " line naming the
        // archive itself, so only lines after the separator are collected.
        if (line == "----------") in_list = true;
        if (in_list && line.compare(0, 7, "Path = ") == 0) listed.insert(line.substr(7));
    }
    for (const auto& d : m.dirs) expected.insert(d);
    for (const auto& f : m.files) expected.insert(f.first);
    EXPECT_EQ(listed, expected);
}

// Returns the number after the 14-character "Free Clusters:" label (stoul skips the leading
// spaces). The tool's exit status is ignored. A missing label yields 0xFFFFFFFF, so the caller's
// comparison with the engine's count fails.
DWORD dump_exfat_free(const std::string& part) {
    std::string out;
    run("dump.exfat " + quote(part), &out);
    size_t p = out.find("Free Clusters:");
    if (p == std::string::npos) return 0xFFFFFFFF;
    return static_cast<DWORD>(std::stoul(out.substr(p + 14)));
}

// --- The workload on each format ----------------------------------------

struct FormatCase {
    const char* name;
    BYTE fmt;        // FM_* for our formatter, 0 = made by the peer tool
    const char* peer_mkfs;  // command (with %s for the file) when fmt == 0
    // Size in sectors both of the partition made by make_partitioned_image and of the file a peer
    // tool formats.
    uint32_t sectors;
    // FS_* type the engine must detect on mount. The same size with FM_FAT gives FAT16 at 65536
    // sectors and FAT12 at 8000.
    BYTE expect_type;
    // Partition type byte; the test only uses it in the install_partition call for peer-made
    // volumes.
    BYTE sys_id;
};

class Workload : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Workload, StaysCleanAndReadableByPeers) {
    const FormatCase& c = GetParam();
    TempDir t;
    std::string image = t.file("card.img");
    make_partitioned_image(image, c.sectors);
    // Engine-formatted path: all MKFS_PARM fields other than the format are 0, letting f_mkfs
    // choose its defaults. The drive is detached before the checker reads the file.
    if (c.fmt) {
        ASSERT_EQ(filedisk_attach_file(0, image.c_str(), 0), 0);
        BYTE work[4096];
        MKFS_PARM opt = {c.fmt, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
        filedisk_detach(0);
    } else {
        std::string part = t.file("fresh.img");
        std::string cmd = c.peer_mkfs;
        // Substitutes the quoted partition file for the single %s in the peer command.
        cmd.replace(cmd.find("%s"), 2, quote(part));
        ASSERT_EQ(run("truncate -s " + std::to_string(uint64_t{c.sectors} * 512) + " " + quote(part)), 0);
        std::string out;
        ASSERT_EQ(run(cmd, &out), 0) << out;
        // The peer tool formats a standalone file sized to the partition; install_partition then
        // places it in the image under the case's type byte.
        install_partition(image, part, c.sys_id);
    }
    // Checking the fresh volume before any writes separates a formatting fault from a fault the
    // workload causes.
    expect_fsck_clean(t, image, c.expect_type);

    Model m;
    {
        Mounted mnt(image);
        ASSERT_EQ(mnt.fs.fs_type, c.expect_type);
        run_workload("0:", &m);
        // A fatal failure inside run_workload only returns from that helper, so the test must stop
        // explicitly here.
        if (HasFatalFailure()) return;
        verify_with_engine("0:", m);
    }
    expect_fsck_clean(t, image, c.expect_type);
    if (c.expect_type == FS_EXFAT) {
        expect_sleuthkit_reads(t, image, m, kPartStart);
    } else {
        expect_mtools_reads(t, image, m);
        expect_7z_listing(t, image, m);
    }
    // A second session on the same volume: remount, read everything back.
    Mounted again(image);
    verify_with_engine("0:", m);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Workload,
    ::testing::Values(FormatCase{"ExfatOurs", FM_EXFAT, nullptr, 131072, FS_EXFAT, 0x07},
                      FormatCase{"Fat32Ours", FM_FAT32, nullptr, 140000, FS_FAT32, 0x0C},
                      FormatCase{"Fat16Ours", FM_FAT, nullptr, 65536, FS_FAT16, 0x06},
                      FormatCase{"Fat12Ours", FM_FAT, nullptr, 8000, FS_FAT12, 0x01},
                      FormatCase{"ExfatMkfs", 0, "mkfs.exfat %s", 131072, FS_EXFAT, 0x07},
                      FormatCase{"Fat32Mkfs", 0, "mkfs.fat -F 32 -s 1 -h 63 %s", 140000, FS_FAT32, 0x0C},
                      FormatCase{"Fat16Mkfs", 0, "mkfs.fat -F 16 -h 63 %s", 65536, FS_FAT16, 0x06},
                      FormatCase{"Fat12Mkfs", 0, "mkfs.fat -F 12 -h 63 %s", 8000, FS_FAT12, 0x01}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// --- The card layout --------------------------------------------------------

TEST(CardImage, CreatedCardIsCleanBeforeAndAfterWork) {
    // The card tool lays out a 1000000-sector image. Partition 2 starts at 63 + 524288 = 524351
    // and runs for 1000000 − 524351 = 475649 sectors.
    TempDir t;
    std::string image = t.file("card.img");
    std::string out;
    ASSERT_EQ(run(std::string(VANTREL_CARD_BIN) + " create " + quote(image) + " --size 1000000", &out), 0) << out;
    // Partition 1: sector 63, exactly 524288 sectors; partition 2: the rest.
    const uint64_t p2 = 63 + 524288, p2_len = 1000000 - p2;
    expect_fsck_clean(t, image, FS_EXFAT, 63, 524288);
    expect_fsck_clean(t, image, FS_EXFAT, p2, p2_len);

    Model m1, m2;
    {
        ASSERT_EQ(filedisk_attach_file(0, image.c_str(), 0), 0);
        // Both logical drives are mounted while the single image is attached as physical drive 0,
        // and the workload runs on each volume.
        FATFS fs0{}, fs1{};
        ASSERT_EQ(f_mount(&fs0, "0:", 1), FR_OK);
        ASSERT_EQ(f_mount(&fs1, "1:", 1), FR_OK);
        run_workload("0:", &m1);
        run_workload("1:", &m2);
        // Free space and label as the exfatprogs tools see them.
        DWORD nfree;
        FATFS* fs;
        // The engine's free-cluster count for "1:" is taken before unmounting and later compared
        // with dump.exfat on the extracted partition.
        ASSERT_EQ(f_getfree("1:", &nfree, &fs), FR_OK);
        char label[40];
        ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "Vantrel SD");
        ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
        EXPECT_STREQ(label, "");
        // Both volumes are unmounted and the drive detached before the partition is extracted, so
        // the peer tools read what the engine wrote.
        f_mount(nullptr, "0:", 0);
        f_mount(nullptr, "1:", 0);
        filedisk_detach(0);
        std::string part = t.file("p2.img");
        extract_partition(image, part, p2, p2_len);
        EXPECT_EQ(dump_exfat_free(part), nfree);
        ASSERT_EQ(run("exfatlabel " + quote(part), &out), 0);
        EXPECT_NE(out.find("label: Vantrel SD"), std::string::npos) << out;
    }
    expect_fsck_clean(t, image, FS_EXFAT, 63, 524288);
    expect_fsck_clean(t, image, FS_EXFAT, p2, p2_len);
    expect_sleuthkit_reads(t, image, m1, 63);
    expect_sleuthkit_reads(t, image, m2, p2);
    ASSERT_EQ(run("7z l " + quote(image), &out), 0);
    // 524288 × 512 = 268435456 bytes, the size 7-Zip must list for partition 1.
    EXPECT_NE(out.find("268435456"), std::string::npos) << out;  // partition 1, 256 MiB
}

// --- Files written by a peer, read by the engine ---------------------------

TEST(PeerWrites, MtoolsFilesReadBack) {
    for (const char* fat : {"12", "16", "32"}) {
        SCOPED_TRACE(fat);
        TempDir t;
        std::string image = t.file("card.img"), part = t.file("p.img");
        // "32" maps to 140000 sectors, "16" to 65536 and "12" to 8000, the same sizes as the
        // matching Workload rows.
        uint32_t sectors = fat[0] == '3' ? 140000 : fat[0] == '1' && fat[1] == '6' ? 65536 : 8000;
        make_partitioned_image(image, sectors);
        ASSERT_EQ(run("truncate -s " + std::to_string(uint64_t{sectors} * 512) + " " + quote(part)), 0);
        // FAT32 also gets -s 1, as in the Fat32Mkfs row.
        ASSERT_EQ(run(std::string("mkfs.fat -F ") + fat + (fat[0] == '3' ? " -s 1 " : " ") + quote(part)), 0);
        std::string big = pattern(300000, 7), small = "hello from mtools\n";
        write_host_file(t.file("big file with long name.bin"), big);
        write_host_file(t.file("small.txt"), small);
        std::string out;
        ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mmd -i " + quote(part) + " ::/Folder_Ä && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                          quote(part) + " " + quote(t.file("big file with long name.bin")) + " " +
                          quote(t.file("small.txt")) + " ::/Folder_Ä/",
                      &out),
                  0)
            << out;
        install_partition(image, part, 0x0C);
        Mounted mnt(image);
        std::string data;
        // A 300000-byte file spans many clusters, so the engine must follow the chain mtools
        // wrote.
        ASSERT_EQ(read_file("0:/Folder_Ä/big file with long name.bin", &data), FR_OK);
        EXPECT_TRUE(data == big);
        // The lookup uses the lower-case "folder_ä" and the upper-case "SMALL.TXT", so case
        // folding must also cover the non-ASCII letter.
        ASSERT_EQ(read_file("0:/folder_ä/SMALL.TXT", &data), FR_OK);  // names compare without case
        EXPECT_EQ(data, small);
    }
}

// Names hash the same as checkers compute them only if the up-case table the
// formatter writes maps every unit as the one mkfs.exfat writes.
TEST(PeerUpcase, FormattedTableMapsAsMkfsExfatTable) {
    TempDir t;
    std::string theirs = t.file("theirs.img");
    std::string out;
    ASSERT_EQ(run("truncate -s 8M " + quote(theirs) + " && mkfs.exfat " + quote(theirs), &out), 0) << out;
    std::vector<uint8_t> ours(8u << 20);
    ASSERT_EQ(filedisk_attach_ram(0, ours.data(), ours.size(), 0), 0);
    PARTITION saved = VolToPart[0];
    // Maps volume 0 to the whole of drive 0 so that, with FM_SFD, f_mkfs formats the RAM disk
    // without a partition table.
    VolToPart[0] = {0, 0};
    BYTE work[4096];
    MKFS_PARM opt = {FM_EXFAT | FM_SFD, 0, 0, 0, 0};
    FRESULT made = f_mkfs("0:", &opt, work, sizeof work);
    // The mapping is restored and the disk detached before the result is asserted, so a failed
    // format does not leave the changed mapping behind for later tests.
    VolToPart[0] = saved;
    filedisk_detach(0);
    ASSERT_EQ(made, FR_OK);
    std::string d = read_host_file(theirs);
    std::vector<uint16_t> want, got;
    uint32_t sum;
    // Both images' up-case tables are expanded into 65536-entry lists before comparison.
    ASSERT_TRUE(exfat_upcase_table(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &want, &sum));
    ASSERT_TRUE(exfat_upcase_table(ours.data(), ours.size(), &got, &sum));
    int differ = 0;
    // Every 16-bit unit is compared and mismatches are counted, so the failure reports how many
    // mappings differ.
    for (uint32_t c = 0; c < 65536; ++c) differ += want[c] != got[c];
    EXPECT_EQ(differ, 0);
}

}  // namespace
