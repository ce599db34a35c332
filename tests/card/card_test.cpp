// vantrel-card as a user drives it: commands, outputs, exit statuses, and as
// a careless or hostile user would: crafted card names, failing sources,
// special files, two commands at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "card.h"
#include "fat_test_util.h"

using namespace fattest;

namespace {

// The card tool's executable path, fixed at build time; each test runs it as a separate process,
// so the exit status and printed text are what a user would see.
const std::string kBin = VANTREL_CARD_BIN;
// Counted in 512-byte sectors: 63 before the first partition, 524288 for /bkp and 6000 for /ext,
// so /ext holds 6000 × 512 = 3,072,000 bytes and a 4 MiB file cannot fit.
constexpr uint64_t kSmallCard = 524288 + 63 + 6000;  // /ext of about 3 MiB

// The tests search out for error texts as well as listings, so it carries what the tool prints on
// failure; the return value is the tool's exit status.
int card(const std::string& args, std::string* out = nullptr) { return run(kBin + " " + args, out); }

class Card : public ::testing::Test {
protected:
    // Each test gets a fresh image of kSmallCard sectors in its own temporary folder, so no test
    // sees another's files or locks.
    void SetUp() override {
        img_ = t_.file("card.img");
        std::string out;
        ASSERT_EQ(card("create " + quote(img_) + " --size " + std::to_string(kSmallCard), &out), 0) << out;
    }
    TempDir t_;
    std::string img_;
};

// Sizes are counted in 512-byte sectors: "1G" is 1073741824 / 512 = 2097152, "512M" is 1048576,
// and a bare number is taken as a sector count as it stands.
TEST(CardArgs, SizesAndPaths) {
    uint64_t s;
    EXPECT_TRUE(vcard::parse_size("1G", &s));
    EXPECT_EQ(s, 2097152u);
    EXPECT_TRUE(vcard::parse_size("512M", &s));
    EXPECT_EQ(s, 1048576u);
    EXPECT_TRUE(vcard::parse_size("1000000", &s));
    EXPECT_EQ(s, 1000000u);
    // Refused: nothing at all, a suffix with no digits, an unknown suffix, a sign, trailing junk,
    // zero, and a number too large for 64 bits.
    for (const char* bad : {"", "G", "1T", "-5", "12x", "0", "99999999999999999999"}) {
        EXPECT_FALSE(vcard::parse_size(bad, &s)) << bad;
    }
    // Card paths map to volume prefixes: /ext to "1:" and /bkp to "0:"; the prefix must be a whole
    // first component ("/extra" fails), and relative or unknown roots are refused.
    std::string p;
    EXPECT_TRUE(vcard::map_path("/ext", &p));
    EXPECT_EQ(p, "1:/");
    EXPECT_TRUE(vcard::map_path("/bkp/a/b", &p));
    EXPECT_EQ(p, "0:/a/b");
    EXPECT_FALSE(vcard::map_path("/extra/x", &p));
    EXPECT_FALSE(vcard::map_path("/int/x", &p));
    EXPECT_FALSE(vcard::map_path("ext/x", &p));
}

TEST(CardArgs, CardNamesThatMayReachTheHost) {
    struct Row {
        const char* name;
        bool safe;
        const char* shown;
    };
    // Each row gives whether a name may become a host file name and how it is printed: only exact
    // "." and ".." are refused (so "..a" passes), bytes above 0x7F pass as they are, the backslash
    // is doubled, and control bytes and DEL appear as \xNN.
    const Row rows[] = {
        {"manifest.json", true, "manifest.json"},
        {"..a", true, "..a"},
        {"caf\xc3\xa9", true, "caf\xc3\xa9"},
        {"", false, ""},
        {".", false, "."},
        {"..", false, ".."},
        {"a/b", false, "a/b"},
        {"/etc", false, "/etc"},
        {"a\\b", false, "a\\\\b"},
        {"x\x1b[2Jy", false, "x\\x1b[2Jy"},
        {"tab\there", false, "tab\\x09here"},
        {"del\x7f", false, "del\\x7f"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(vcard::safe_card_name(r.name), r.safe) << r.shown;
        EXPECT_EQ(vcard::escape_name(r.name), r.shown);
    }
}

// The image from SetUp already exists, so a plain create fails; 100M is 204800 sectors and is
// refused as too small, while 300M (614400 sectors) with --force replaces it.
TEST_F(Card, CreateRefusesToClobberAndBadSizes) {
    std::string out;
    EXPECT_NE(card("create " + quote(img_) + " --size 1G", &out), 0);
    EXPECT_NE(out.find("exists"), std::string::npos) << out;
    EXPECT_NE(card("create " + quote(t_.file("x.img")) + " --size 12Q", &out), 0);
    EXPECT_NE(out.find("bad size"), std::string::npos) << out;
    EXPECT_NE(card("create " + quote(t_.file("y.img")) + " --size 100M", &out), 0);
    EXPECT_NE(out.find("too small"), std::string::npos) << out;
    EXPECT_EQ(card("create " + quote(img_) + " --size 300M --force", &out), 0) << out;
}

TEST_F(Card, InfoShowsTheLayout) {
    std::string out;
    ASSERT_EQ(card("info " + quote(img_), &out), 0) << out;
    // The numbers follow from kSmallCard: the second partition starts at 63 + 524288 = 524351.
    EXPECT_NE(out.find("partition 1: type 0x07, start 63, 524288 sectors"), std::string::npos) << out;
    EXPECT_NE(out.find("partition 2: type 0x07, start 524351, 6000 sectors"), std::string::npos) << out;
    EXPECT_NE(out.find("/bkp: exFAT, label \"\""), std::string::npos) << out;
    EXPECT_NE(out.find("/ext: exFAT, label \"Vantrel SD\""), std::string::npos) << out;
}

TEST_F(Card, PutListGetCatRemoveRoundTrip) {
    std::string src = t_.file("pkg");
    ASSERT_EQ(run("mkdir -p " + quote(src + "/sub")), 0);
    write_host_file(src + "/manifest.json", "{\"v\":1}\n");
    write_host_file(src + "/sub/data.bin", pattern(70000, 4));
    write_host_file(t_.file("loose.txt"), "loose\n");
    std::string out;
    ASSERT_EQ(card("put " + quote(img_) + " " + quote(src) + " /ext/update/pkg", &out), 0) << out;
    ASSERT_EQ(card("put " + quote(img_) + " " + quote(t_.file("loose.txt")) + " " + quote(src + "/manifest.json") +
                       " /bkp/many",
                   &out),
              0)
        << out;

    // Listings come in the folder's own order; sorted for the comparison.
    ASSERT_EQ(run("(" + kBin + " ls " + quote(img_) + " /ext/update/pkg | sort)", &out), 0) << out;
    EXPECT_EQ(out, "manifest.json\nsub/\n");
    ASSERT_EQ(card("ls -l -R " + quote(img_) + " /ext", &out), 0) << out;
    // A long listing marks files with "-" and pads the size before the name.
    EXPECT_NE(out.find("-        70000 "), std::string::npos) << out;
    EXPECT_NE(out.find("/ext/update/pkg/sub:"), std::string::npos) << out;
    ASSERT_EQ(run("(" + kBin + " ls " + quote(img_) + " /bkp/many | sort)", &out), 0) << out;
    EXPECT_EQ(out, "loose.txt\nmanifest.json\n");

    ASSERT_EQ(card("cat " + quote(img_) + " /ext/update/pkg/manifest.json", &out), 0);
    EXPECT_EQ(out, "{\"v\":1}\n");
    std::string back = t_.file("back");
    ASSERT_EQ(card("get " + quote(img_) + " /ext/update/pkg " + quote(back), &out), 0) << out;
    EXPECT_EQ(run("diff -r " + quote(src) + " " + quote(back), &out), 0) << out;

    ASSERT_EQ(card("mkdir -p " + quote(img_) + " /ext/a/b/c", &out), 0) << out;
    EXPECT_NE(card("mkdir " + quote(img_) + " /ext/x/y", &out), 0);  // no parent without -p
    // Without -r a folder with contents is refused.
    EXPECT_NE(card("rm " + quote(img_) + " /ext/update", &out), 0);
    EXPECT_NE(out.find("not empty"), std::string::npos) << out;
    ASSERT_EQ(card("rm -r " + quote(img_) + " /ext/update", &out), 0) << out;
    ASSERT_EQ(card("ls " + quote(img_) + " /ext", &out), 0);
    EXPECT_EQ(out, "a/\n");
}

TEST_F(Card, ErrorsAreReportedWithAStatus) {
    std::string out;
    struct Row {
        std::string args;
        const char* message;
    };
    const Row rows[] = {
        {"ls " + quote(t_.file("missing.img")) + " /ext", "cannot open image"},
        {"ls " + quote(img_) + " /ext/nope", "no such"},
        {"cat " + quote(img_) + " /ext/nope/x", "no such path"},
        {"get " + quote(img_) + " /bkp/absent " + quote(t_.file("o")), "no such file"},
        {"rm " + quote(img_) + " /ext/absent", "no such file"},
        {"ls " + quote(img_) + " /int", "not a card path"},
        {"rm " + quote(img_) + " /ext", "volume root"},
        {"frobnicate " + quote(img_), "usage"},
    };
    for (const Row& r : rows) {
        EXPECT_NE(card(r.args, &out), 0) << r.args;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.args << ": " << out;
    }
}

TEST_F(Card, FullVolumeAndCorruptVolume) {
    std::string big = t_.file("big.bin");
    // 4 MiB is more than the 3,072,000 bytes /ext holds.
    write_host_file(big, pattern(4 << 20, 1));  // more than /ext holds
    std::string out, before;
    write_host_file(t_.file("v1"), "first version\n");
    ASSERT_EQ(card("put " + quote(img_) + " " + quote(t_.file("v1")) + " /ext/big.bin", &out), 0) << out;
    ASSERT_EQ(card("info " + quote(img_), &before), 0) << before;
    EXPECT_NE(card("put " + quote(img_) + " " + quote(big) + " /ext/big.bin", &out), 0);
    EXPECT_NE(out.find("volume full"), std::string::npos) << out;
    // The failed copy leaves neither a truncated file nor lost space behind:
    // the old file is intact and the volume as free as before.
    ASSERT_EQ(card("cat " + quote(img_) + " /ext/big.bin", &out), 0) << out;
    EXPECT_EQ(out, "first version\n");
    ASSERT_EQ(card("info " + quote(img_), &out), 0) << out;
    // An identical info text means the free space and layout did not change.
    EXPECT_EQ(out, before);
    ASSERT_EQ(card("ls " + quote(img_) + " /ext", &out), 0) << out;
    EXPECT_EQ(out, "big.bin\n");

    // Wipe the /ext boot sector.
    {
        std::fstream f(img_, std::ios::binary | std::ios::in | std::ios::out);
        // Byte offset of the first sector of the second partition, 524351 × 512.
        f.seekp(524351ll * 512);
        std::string zeros(512, '\0');
        f.write(zeros.data(), 512);
    }
    EXPECT_NE(card("ls " + quote(img_) + " /ext", &out), 0);
    EXPECT_NE(out.find("no valid FAT/exFAT volume"), std::string::npos) << out;
    // The damage is local to /ext, but info reads both volumes and so fails as a whole.
    EXPECT_EQ(card("ls " + quote(img_) + " /bkp", &out), 0) << out;  // the other volume is fine
    EXPECT_NE(card("info " + quote(img_), &out), 0);
}

// ---- misuse and crafted input ---------------------------------------------

// Renames a file's entry set on the exFAT /ext of a card image in place, as a
// crafted card would have it: the new name (same length, any bytes) gets a
// correct name hash and set checksum, so the entry looks valid to any reader.
void rename_on_image(const std::string& img, const std::string& from, const std::string& to) {
    // The name is replaced in place without resizing the entry set, and the name is kept within
    // the 96 bytes read below: 66 + 2 × 15 = 96.
    ASSERT_EQ(from.size(), to.size());
    ASSERT_LE(from.size(), 15u);
    // The second partition's first byte and length, from the layout InfoShowsTheLayout checks.
    const uint64_t start = 524351ull * 512, size = 6000ull * 512;
    std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
    std::string part(size, '\0');
    f.seekg(static_cast<std::streamoff>(start));
    f.read(part.data(), static_cast<std::streamsize>(size));
    auto u8 = [&](size_t at) { return static_cast<uint8_t>(part[at]); };
    // Entries sit on 32-byte boundaries; a match needs three consecutive entries, hence 96 bytes
    // left.
    for (size_t at = 0; at + 96 <= size; at += 32) {
        if (u8(at) != 0x85 || u8(at + 1) != 2 || u8(at + 32) != 0xC0 || u8(at + 35) != from.size() ||
            u8(at + 64) != 0xC1)
            continue;
        bool same = true;
        // Only names stored as 16-bit units with a zero high byte match, which holds for the ASCII
        // names the tests use.
        for (size_t i = 0; i < from.size(); ++i)
            same = same && u8(at + 66 + 2 * i) == static_cast<uint8_t>(from[i]) && u8(at + 67 + 2 * i) == 0;
        if (!same) continue;
        uint16_t hash = 0;
        // The hash runs over the upper-cased name as little-endian 16-bit units, rotating right by
        // one and adding each byte: for "A", 0x41 gives 0x41, then 0x00 turns it into 0x8020.
        for (size_t i = 0; i < to.size(); ++i) {
            part[at + 66 + 2 * i] = to[i];
            char up = to[i] >= 'a' && to[i] <= 'z' ? static_cast<char>(to[i] - 32) : to[i];
            for (uint8_t b : {static_cast<uint8_t>(up), uint8_t{0}})
                hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + b);
        }
        part[at + 36] = static_cast<char>(hash & 0xFF);
        part[at + 37] = static_cast<char>(hash >> 8);
        uint16_t sum = 0;
        // The same rotate-and-add over all 96 bytes, skipping bytes 2 and 3, which hold the
        // checksum itself.
        for (size_t i = 0; i < 96; ++i) {
            if (i == 2 || i == 3) continue;
            sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + u8(at + i));
        }
        part[at + 2] = static_cast<char>(sum & 0xFF);
        part[at + 3] = static_cast<char>(sum >> 8);
        f.seekp(static_cast<std::streamoff>(start + at));
        f.write(part.data() + at, 96);
        return;
    }
    // Reached only when no entry set carries the old name.
    FAIL() << "no entry named " << from;
}

// Lists every path under dir, relative to it, one per line; the iteration order is not fixed, so a
// comparison is only stable when each folder has at most one entry.
std::string host_tree(const std::string& dir) {
    std::string names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        names += std::filesystem::relative(e.path(), dir).string() + "\n";
    return names;
}

TEST_F(Card, CraftedCardNamesNeverReachTheHost) {
    std::string src = t_.file("dir");
    ASSERT_EQ(run("mkdir -p " + quote(src + "/QQ")), 0);
    // The names to be crafted have the same lengths as their replacements, which rename_on_image
    // needs; QQ is a folder so one ".." stands for a folder.
    for (const char* n : {"ok.txt", "AB", "abc", "xyz"}) write_host_file(src + "/" + n, n);
    write_host_file(src + "/QQ/inner", "inner");
    std::string out;
    ASSERT_EQ(card("put " + quote(img_) + " " + quote(src) + " /ext/dir", &out), 0) << out;
    ASSERT_EQ(card("put " + quote(img_) + " " + quote(t_.file("dir/ok.txt")) + " /ext/keep.txt", &out), 0) << out;
    rename_on_image(img_, "AB", "..");
    rename_on_image(img_, "QQ", "..");
    rename_on_image(img_, "abc", "a/b");
    // The literal is split because "\x1bc" would be read as one hex escape.
    rename_on_image(img_, "xyz", "x\x1b" "c");

    // get: the good file arrives, every bad name is skipped with a warning,
    // nothing is made outside the destination, and the status says so.
    std::string work = t_.file("work");
    ASSERT_EQ(run("mkdir -p " + quote(work + "/out")), 0);
    // Status 1 reports that some entries were skipped while the rest was copied.
    EXPECT_EQ(card("get " + quote(img_) + " /ext/dir " + quote(work + "/out"), &out), 1) << out;
    EXPECT_NE(out.find("skipping \"..\""), std::string::npos) << out;
    EXPECT_NE(out.find("skipping \"a/b\""), std::string::npos) << out;
    EXPECT_NE(out.find("skipping \"x\\x1bc\""), std::string::npos) << out;
    // Each level holds one entry, so the order of the listing is fixed; the bad names and the ".."
    // folder left nothing behind.
    EXPECT_EQ(host_tree(work), "out\nout/dir\nout/dir/ok.txt\n");

    // ls shows the names, escaped: no control character reaches the terminal.
    ASSERT_EQ(run("(" + kBin + " ls " + quote(img_) + " /ext/dir 2>/dev/null)", &out), 0);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_NE(out.find("x\\x1bc\n"), std::string::npos) << out;
    EXPECT_NE(out.find("a/b\n"), std::string::npos) << out;

    // rm -r cannot reach the bad names and must not climb out through "..".
    EXPECT_NE(card("rm -r " + quote(img_) + " /ext/dir", &out), 0);
    EXPECT_NE(out.find("cannot be reached"), std::string::npos) << out;
    // A file beside /ext/dir survives, so the ".." folder did not lead rm up into /ext.
    ASSERT_EQ(card("cat " + quote(img_) + " /ext/keep.txt", &out), 0) << out;
    EXPECT_EQ(out, "ok.txt");
}

// Each row mixes a good source with a bad one; the bad one must be found before anything is
// written.
TEST_F(Card, FailedPutLeavesTheCardAsItWas) {
    std::string src = t_.file("src");
    ASSERT_EQ(run("mkdir -p " + quote(src + "/sub")), 0);
    write_host_file(src + "/a.txt", "a");
    write_host_file(src + "/sub/b.txt", "b");
    std::string looped = t_.file("looped");
    ASSERT_EQ(run("mkdir -p " + quote(looped + "/x") + " && ln -s .. " + quote(looped + "/x/back")), 0);
    ASSERT_EQ(run("mkfifo " + quote(t_.file("fifo"))), 0);
    struct Row {
        std::string sources;
        const char* message;
    };
    const Row rows[] = {
        {quote(src) + " " + quote(t_.file("missing.txt")), "No such file"},
        {quote(looped), "symlink loop"},
        {quote(src) + " " + quote(t_.file("fifo")), "not a regular file or folder"},
        {"/proc/self/mem", "read failed"},  // a regular file whose reads fail
    };
    std::string out, before;
    ASSERT_EQ(card("info " + quote(img_), &before), 0);
    for (const Row& r : rows) {
        EXPECT_NE(card("put " + quote(img_) + " " + r.sources + " /ext/new/place", &out), 0) << r.sources;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.sources << ": " << out;
        ASSERT_EQ(card("ls -R " + quote(img_) + " /ext", &out), 0) << out;
        // An empty listing of /ext: not even /ext/new was made.
        EXPECT_EQ(out, "/ext:\n") << r.sources;
        ASSERT_EQ(card("info " + quote(img_), &out), 0);
        EXPECT_EQ(out, before) << r.sources;
    }
}

TEST_F(Card, OnlyRegularFilesAreImages) {
    ASSERT_EQ(run("mkfifo " + quote(t_.file("fifo")) + " && mkdir " + quote(t_.file("folder"))), 0);
    struct Row {
        std::string image;
        const char* message;
    };
    const Row rows[] = {
        {t_.file("fifo"), "is a FIFO, not an image file"},
        {t_.file("folder"), "is a folder, not an image file"},
        {"/dev/null", "is a character device, not an image file"},
    };
    std::string out;
    for (const Row& r : rows) {
        // timeout: a tool that opens a FIFO for reading waits for a writer forever.
        for (const char* cmd : {"ls ", "put "}) {
            // put needs a source and a destination on the card; /etc/hostname is any readable host
            // file.
            std::string args = std::string(cmd) + quote(r.image) + (cmd[0] == 'p' ? " /etc/hostname /ext/x" : " /ext");
            EXPECT_NE(run("timeout 20 " + kBin + " " + args, &out), 0) << args;
            EXPECT_NE(out.find(r.message), std::string::npos) << args << ": " << out;
        }
    }
    // --force does not lift the check on the kind of file.
    EXPECT_NE(card("create " + quote(t_.file("fifo")) + " --size 300M --force", &out), 0);
    EXPECT_NE(out.find("is a FIFO"), std::string::npos) << out;
}

TEST_F(Card, ALockedImageIsNotTouched) {
    std::string out;
    write_host_file(t_.file("f"), "f");
    // flock works on a read-only descriptor; the lock is held by this test process, so the tool,
    // as another process, finds it taken.
    int fd = open(img_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Another writer holds it: neither reading nor writing may go on.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_NE(card("ls " + quote(img_) + " /ext", &out), 0);
    EXPECT_NE(out.find("locked"), std::string::npos) << out;
    EXPECT_NE(card("put " + quote(img_) + " " + quote(t_.file("f")) + " /ext/f", &out), 0);
    EXPECT_NE(out.find("locked"), std::string::npos) << out;
    // Another reader holds it: reading goes on, writing waits its turn.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_EQ(card("ls " + quote(img_) + " /ext", &out), 0) << out;
    // Changing the card needs the image to itself, so mkdir and create are refused while any other
    // holder remains.
    EXPECT_NE(card("mkdir " + quote(img_) + " /ext/d", &out), 0);
    EXPECT_NE(out.find("locked"), std::string::npos) << out;
    EXPECT_NE(card("create " + quote(img_) + " --size 300M --force", &out), 0);
    EXPECT_NE(out.find("locked"), std::string::npos) << out;
    // Closing the descriptor drops the lock, after which the same put goes through.
    close(fd);
    EXPECT_EQ(card("put " + quote(img_) + " " + quote(t_.file("f")) + " /ext/f", &out), 0) << out;
}

TEST_F(Card, ErrorTextsSayWhatIsWrong) {
    std::string out;
    write_host_file(t_.file("a.txt"), "a");
    ASSERT_EQ(card("put " + quote(img_) + " " + quote(t_.file("a.txt")) + " /ext/a.txt", &out), 0) << out;
    ASSERT_EQ(card("mkdir " + quote(img_) + " /ext/d", &out), 0) << out;
    struct Row {
        std::string args;
        const char* message;
    };
    // Each message names the path component that is wrong, not just the path given.
    const Row rows[] = {
        {"cat " + quote(img_) + " /ext/d", "/ext/d: is a folder"},
        {"cat " + quote(img_) + " /ext", "/ext: is a folder"},
        {"mkdir " + quote(img_) + " /ext", "/ext: is a volume root"},
        {"mkdir -p " + quote(img_) + " /ext/a.txt/x", "/ext/a.txt: is a file, not a folder"},
        {"mkdir " + quote(img_) + " /ext/a.txt/x", "/ext/a.txt: is a file, not a folder"},
        {"mkdir " + quote(img_) + " /ext/no/x", "/ext/no: no such folder (use -p"},
        {"mkdir " + quote(img_) + " /ext/d", "/ext/d: folder already exists"},
        {"put " + quote(img_) + " " + quote(t_.file("a.txt")) + " /ext/a.txt/x", "/ext/a.txt: is a file"},
    };
    for (const Row& r : rows) {
        EXPECT_NE(card(r.args, &out), 0) << r.args;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.args << ": " << out;
    }
    // With -p an existing folder is fine, and a volume root counts as one, unlike plain mkdir
    // above.
    EXPECT_EQ(card("mkdir -p " + quote(img_) + " /ext", &out), 0) << out;
}

}  // namespace
