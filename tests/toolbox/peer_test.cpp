// Our package formats against the real tools: GNU tar reads the archives we
// write and our reader extracts GNU tar's archives as GNU tar does; gzip's
// output decodes; dfu-suffix accepts our DfuSe files and dfuse-pack's files
// walk to the same pages.
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <storage/storage.h>
#include <toolbox/tar/tar_archive.h>
#include <update_lib/dfu_file.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core_machine.h"
#include "package_fixtures.h"
#include "storage_harness.h"
#include "update_lib/dfu_file_i.h"

using namespace pkg_test;
namespace fs = std::filesystem;

namespace {

// Relative path -> content ("/" suffix for folders) of a host tree.
std::map<std::string, Bytes> host_tree(const fs::path& root) {
    std::map<std::string, Bytes> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            tree[rel + "/"] = {};
        } else {
            tree[rel] = read_host_file(e.path().string());
        }
    }
    return tree;
}

// The same for a folder on the card, through the storage API.
void card_tree(Storage* storage, const std::string& root, const std::string& rel,
               std::map<std::string, Bytes>* tree) {
    // The directory listing is collected and the handle is closed before descending, so the
    // recursion never holds a parent's handle open while it opens a child's.
    File* dir = storage_file_alloc(storage);
    // An empty rel means the root folder itself; deeper levels append the relative path collected
    // so far.
    std::string path = rel.empty() ? root : root + "/" + rel;
    if (!storage_dir_open(dir, path.c_str())) {
        storage_file_free(dir);
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    char name[256];
    FileInfo info;
    while (storage_dir_read(dir, &info, name, sizeof name)) entries.push_back({name, file_info_is_dir(&info)});
    storage_dir_close(dir);
    storage_file_free(dir);
    for (const auto& [entry, is_dir] : entries) {
        // Child keys are relative to root with "/" separators, the same shape host_tree produces,
        // so the two maps can be compared directly.
        std::string child = rel.empty() ? entry : rel + "/" + entry;
        if (is_dir) {
            (*tree)[child + "/"] = {};
            card_tree(storage, root, child, tree);
        } else {
            (*tree)[child] = storage_test::read_file(storage, (root + "/" + child).c_str());
        }
    }
}

class PackagePeerTest : public ::testing::Test {
protected:
    // Each test gets a fresh host temp folder and a freshly created card image, so archives and
    // extracted trees never leak between tests.
    void SetUp() override {
        dir_ = make_temp_dir();
        card_.create_product();
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
    storage_test::CardImage card_;
};

TEST_F(PackagePeerTest, GnuTarArchivesExtractAsGnuTarDoes) {
    const fs::path src = dir_ + "/src";
    fs::create_directories(src / "sub/deeper");
    fs::create_directories(src / "empty_dir");
    write_host_file((src / "a.txt").string(), bytes_of("alpha\n"));
    write_host_file((src / "sub/b.bin").string(), pattern(70000, 1));
    write_host_file((src / "sub/deeper/c").string(), pattern(512, 2));
    write_host_file((src / "zero").string(), {});
    write_host_file((src / "with space.txt").string(), bytes_of("spaced"));
    // Fixed owner, group and mtime keep the archives independent of the account and clock running
    // the test; gzip -n likewise leaves out name and timestamp.
    const std::string tar = "tar --owner=0 --group=0 --mtime=@1700000000 ";
    struct {
        const char* name;
        std::string command;
    } archives[] = {
        {"ustar.tar", tar + "--format=ustar -C " + src.string() + " -cf ARCHIVE ."},
        {"gnu.tar", tar + "--format=gnu -C " + src.string() + " -cf ARCHIVE ."},
        {"default.tar", tar + "-C " + src.string() + " -cf ARCHIVE a.txt sub empty_dir zero 'with space.txt'"},
        {"ustar.tar.gz", tar + "--format=ustar -C " + src.string() + " -cf - . | gzip -n > ARCHIVE"},
        {"gnu.tar.gz", tar + "-C " + src.string() + " -cf - a.txt sub | gzip -n -9 > ARCHIVE"},
    };
    std::vector<std::map<std::string, Bytes>> expected;
    std::vector<Bytes> contents;
    for (const auto& a : archives) {
        std::string archive = dir_ + "/" + a.name;
        std::string command = a.command;
        // Only the first "ARCHIVE" placeholder is replaced (7 is its length); every command has
        // exactly one.
        command.replace(command.find("ARCHIVE"), 7, archive);
        run_command(command);
        std::string ref = dir_ + "/ref_" + a.name;
        fs::create_directories(ref);
        // GNU tar's own extraction of the same archive is the expected tree our reader must
        // reproduce.
        run_command("tar -xf " + archive + " -C " + ref);
        expected.push_back(host_tree(ref));
        contents.push_back(read_host_file(archive));
    }
    std::vector<std::map<std::string, Bytes>> got(std::size(archives));
    // The archive bytes were read on the host beforehand; inside the run each is copied to the
    // card and unpacked into its own folder /ext/x0, /ext/x1 and so on.
    auto r = storage_test::run(&card_, [&](Storage* storage) {
        for (size_t i = 0; i < std::size(archives); i++) {
            std::string file = std::string("/ext/") + archives[i].name;
            std::string dest = "/ext/x" + std::to_string(i);
            ASSERT_TRUE(storage_test::write_file(storage, file.c_str(), contents[i]));
            ASSERT_TRUE(storage_simply_mkdir(storage, dest.c_str()));
            TarArchive* archive = tar_archive_alloc(storage);
            // The same open mode is used for both the plain and the gzip-compressed archives.
            ASSERT_TRUE(tar_archive_open(archive, file.c_str(), TarOpenModeReadAuto));
            EXPECT_TRUE(tar_archive_unpack_to(archive, dest.c_str(), nullptr)) << archives[i].name;
            tar_archive_free(archive);
            card_tree(storage, dest, "", &got[i]);
        }
    });
    // The run must stop normally; any other stop reason fails here with the emulator log attached.
    ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;
    for (size_t i = 0; i < std::size(archives); i++) {
        // Guards against a silent pass where both trees are empty because extraction produced
        // nothing on either side.
        EXPECT_FALSE(expected[i].empty());
        EXPECT_EQ(got[i], expected[i]) << archives[i].name;
    }
}

TEST_F(PackagePeerTest, GnuTarReadsOurArchives) {
    // The path is 215 characters, longer than the 100-byte tar name field, so the writer has to
    // encode it in a form GNU tar still reads back in full.
    const std::string long_name = std::string(120, 'p') + "/" + std::string(90, 'n') + ".bin";
    const Bytes big = pattern(33000, 4);
    Bytes archive;
    auto r = storage_test::run(&card_, [&](Storage* storage) {
        TarArchive* tar = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(tar, "/ext/ours.tar", TarOpenModeWrite));
        // An archive opened for writing reports no read progress.
        EXPECT_FALSE(tar_archive_get_read_progress(tar, nullptr, nullptr));
        ASSERT_TRUE(tar_archive_add_dir(tar, "d"));
        ASSERT_TRUE(tar_archive_add_file_from_memory(tar, "d/x.bin", big.data(), big.size()));
        // A null pointer with zero length must produce a valid empty member.
        ASSERT_TRUE(tar_archive_add_file_from_memory(tar, "d/empty", nullptr, 0));
        ASSERT_TRUE(tar_archive_add_file_from_memory(tar, long_name.c_str(), "L", 1));
        ASSERT_TRUE(tar_archive_finalize(tar));
        tar_archive_free(tar);
        archive = storage_test::read_file(storage, "/ext/ours.tar");
    });
    ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;
    const std::string file = dir_ + "/ours.tar";
    write_host_file(file, archive);
    std::string listing = run_command("tar -tvf " + file);
    for (const std::string& name : {std::string("d/"), std::string("d/x.bin"), std::string("d/empty"), long_name}) {
        // tar -tv ends each line with the member name after a space, and directories appear with a
        // trailing slash.
        EXPECT_NE(listing.find(" " + name + "\n"), std::string::npos) << name << "\n" << listing;
    }
    // The verbose listing's size column must show the full 33000 bytes of d/x.bin.
    EXPECT_NE(listing.find(" 33000 "), std::string::npos) << listing;
    fs::create_directories(dir_ + "/out");
    run_command("tar -xf " + file + " -C " + dir_ + "/out");
    EXPECT_EQ(read_host_file(dir_ + "/out/d/x.bin"), big);
    EXPECT_EQ(read_host_file(dir_ + "/out/" + long_name), bytes_of("L"));
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/out/d/empty"));
}

// ---- DfuSe -------------------------------------------------------------------------------

struct MemFile {
    // In-memory backing for the DfuSource read, seek and tell callbacks; pos is the next byte to
    // read.
    Bytes data;
    size_t pos = 0;
};
size_t mf_read(void* c, void* b, size_t n) {
    auto* f = static_cast<MemFile*>(c);
    // Reads are clamped to the bytes left, so a read at the end returns 0 rather than overrunning.
    n = std::min(n, f->data.size() - f->pos);
    memcpy(b, f->data.data() + f->pos, n);
    f->pos += n;
    return n;
}
bool mf_seek(void* c, uint64_t p) {
    auto* f = static_cast<MemFile*>(c);
    // Seeking exactly to the end is allowed; only positions past the end are rejected.
    if (p > f->data.size()) return false;
    f->pos = p;
    return true;
}
uint64_t mf_tell(void* c) {
    return static_cast<MemFile*>(c)->pos;
}
// Global because the page callback receives no context pointer; walk points it at its local vector
// before each run.
std::vector<std::pair<int, Bytes>>* g_pages;
// Records the page number with a copy of its bytes; returning true lets processing continue.
bool keep_page(uint8_t page, const uint8_t* data, uint16_t length) {
    g_pages->push_back({page, Bytes(data, data + length)});
    return true;
}

// Pages our reader hands over for a DfuSe file, or nothing if it refuses it.
std::vector<std::pair<int, Bytes>> walk(const Bytes& file) {
    std::vector<std::pair<int, Bytes>> pages;
    core_test::RunOptions options;
    options.stack_size = 32768;
    auto r = core_test::run(
        [&] {
            g_pages = &pages;
            MemFile f{file};
            DfuSource s{&f, mf_read, mf_seek, mf_tell, f.data.size()};
            // Yields the number of targets; 0 means the headers were rejected.
            uint8_t targets = dfu_source_validate_headers(&s, &wox_dfu_params);
            DfuUpdateTask task = {keep_page, nullptr, nullptr, nullptr};
            // Any failure clears what was collected, so an empty result always means the file was
            // refused.
            if (!targets || !dfu_source_process_targets(&task, &s, targets, nullptr)) pages.clear();
        },
        options);
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    return pages;
}

TEST_F(PackagePeerTest, DfuSuffixAcceptsOurFilesAndDfusePackDumpsTheSameElements) {
    const Bytes a = pattern(20000, 1), b = pattern(300, 2);
    // One target holding two elements at different addresses: 20000 bytes, then 300.
    Bytes ours = make_dfuse({{{{0x08002000, a}, {0x08010000, b}}}});
    const std::string file = dir_ + "/ours.dfu";
    write_host_file(file, ours);
    std::string out = run_command("dfu-suffix -c " + file);
    // dfu-suffix -c prints the suffix fields it found; vendor and device are checked against what
    // make_dfuse writes.
    EXPECT_NE(out.find("Vendor ID:\t0x0483"), std::string::npos) << out;
    EXPECT_NE(out.find("BCD device:\t0xFFFF"), std::string::npos) << out;
    Bytes broken = ours;
    // Flipping a byte inside the element data leaves the layout intact but invalidates the CRC.
    broken[100] ^= 0xFF;
    write_host_file(dir_ + "/broken.dfu", broken);
    int status = 0;
    run_command("dfu-suffix -c " + dir_ + "/broken.dfu", &status);
    EXPECT_NE(status, 0) << "the peer must notice a wrong CRC";

    // dfuse-pack -d writes each image to a file in the working directory, hence the cd into the
    // temp folder.
    std::string dump = run_command("cd " + dir_ + " && dfuse-pack -d ours.dfu");
    EXPECT_NE(dump.find("address: 0x08002000, size: 20000"), std::string::npos) << dump;
    EXPECT_NE(dump.find("address: 0x08010000, size: 300"), std::string::npos) << dump;
    EXPECT_EQ(read_host_file(dir_ + "/ours.dfu.target0.image0.bin"), a);
    EXPECT_EQ(read_host_file(dir_ + "/ours.dfu.target0.image1.bin"), b);
}

TEST_F(PackagePeerTest, DfusePackFilesWalkToTheSamePagesOnceFixedToOurImageSizeRule) {
    const Bytes a = pattern(20000, 3);
    write_host_file(dir_ + "/a.bin", a);
    run_command("cd " + dir_ + " && dfuse-pack -b 0x08002000:a.bin packed.dfu");
    Bytes packed = read_host_file(dir_ + "/packed.dfu");
    ASSERT_GT(packed.size(), a.size());
    // The untouched dfuse-pack output must be refused by our reader.
    EXPECT_TRUE(walk(packed).empty()) << "as packed, the image size counts the suffix and the device is 0";

    // Image size = file size - 16, device 0xFFFF, CRC again.
    uint32_t image = static_cast<uint32_t>(packed.size() - 16);
    // The DfuSe image size sits little-endian at offset 6, after the 5-byte signature and 1-byte
    // version.
    for (int i = 0; i < 4; i++) packed[6 + i] = (image >> (8 * i)) & 0xFF;
    // The suffix's first two bytes are the device field, low byte first.
    packed[packed.size() - 16] = 0xFF;
    packed[packed.size() - 15] = 0xFF;
    // The CRC covers the bytes edited above, so it must be recomputed or the file would be refused
    // again.
    fix_dfu_crc(packed);
    write_host_file(dir_ + "/fixed.dfu", packed);
    // The peer tool checks that the patched file is still a well-formed DFU file.
    run_command("dfu-suffix -c " + dir_ + "/fixed.dfu");

    auto pages = walk(packed);
    // The 20000-byte element arrives as three pages, numbered consecutively from 1 and in order,
    // and their concatenation must equal a exactly.
    ASSERT_EQ(pages.size(), 3u);
    Bytes joined;
    for (size_t i = 0; i < pages.size(); i++) {
        EXPECT_EQ(pages[i].first, static_cast<int>(1 + i));
        joined.insert(joined.end(), pages[i].second.begin(), pages[i].second.end());
    }
    EXPECT_EQ(joined, a);
}

}  // namespace
