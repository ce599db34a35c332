// vantrel-pack as a user runs it: build, install and check, with the real
// tools that read the same formats, and the packages the device refuses.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The exit status of a shell command, plus its stdout and stderr merged in the order they were
// written.
struct ToolRun {
    int status;
    std::string out;
};

// The command runs in a subshell with stderr redirected into stdout, so popen captures both
// streams. The status is -1 when popen fails or the command ends without a normal exit, such as by
// a signal.
ToolRun shell(const std::string& line) {
    ToolRun r{-1, {}};
    FILE* p = popen(("(" + line + ") 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

// VANTREL_PACK is the path to the tool under test, given to the build as a macro.
ToolRun pack(const std::string& args) { return shell(std::string(VANTREL_PACK) + " " + args); }

// This produces deterministic pseudo-random bytes, so every run builds the same inputs and
// different seeds give different contents. Seed 99 is used below to replace the stage with bytes
// that differ from seed 2.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    // The seed is multiplied before use so that neighbouring seeds start far apart. Each byte is
    // bits 16 to 23 of a linear congruential step.
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

void write(const fs::path& p, const std::vector<uint8_t>& data) {
    // Parent folders are created first, so nested resource paths such as res/anim/sub can be
    // written directly.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PackTool : public ::testing::Test {
protected:
    // Each test gets its own folder, named from the process id and the test name, so tests running
    // side by side never share files. Any leftover folder from a crashed run is removed first.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vantrel-pack-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // 20000 bytes spans three 8192-byte flash pages when placed on a page boundary.
        write(dir_ / "fw.bin", pattern(20000, 1));
        write(dir_ / "stage.bin", pattern(5000, 2));
        write(dir_ / "si_fw.rps", pattern(3000, 3));
        write(dir_ / "si_radio.rps", pattern(2000, 4));
        // The resource tree has three files in the folders fonts, anim and anim/sub.
        write(dir_ / "res/a.txt", {'h', 'i', '\n'});
        write(dir_ / "res/fonts/f.bin", pattern(3000, 5));
        write(dir_ / "res/anim/sub/b.anim", pattern(700, 6));
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string p(const std::string& rel) const { return (dir_ / rel).string(); }
    // These are the arguments for a full package: stage, firmware at 0x08004000, both si917
    // images, resources and a name.
    std::string base_args() const {
        return " --updater " + p("stage.bin") + " --bin " + p("fw.bin") + "@0x08004000 --si917-fw " + p("si_fw.rps") +
               " --si917-radio " + p("si_radio.rps") + " --resources " + p("res") + " --name demo";
    }
    fs::path dir_;
};

TEST_F(PackTool, BuiltPackageIsAcceptedAndReadByTheRealTools) {
    ToolRun build = pack("build " + p("pkg") + base_args());
    ASSERT_EQ(build.status, 0) << build.out;

    ToolRun check = pack("check " + p("pkg"));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("pointer file: /ext/update/pkg/update.json"), std::string::npos) << check.out;
    // 20000 bytes at page 2: blocks of 8192, 8192 and 3616 bytes on pages 2..4.
    EXPECT_NE(check.out.find("1 element(s), 3 page(s) programmed and compared (pages 2..4)"), std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("si917 radio: /ext/update/pkg/si917_radio.rps, 2000 bytes"), std::string::npos);
    EXPECT_NE(check.out.find("si917 firmware: /ext/update/pkg/si917_fw.rps, 3000 bytes"), std::string::npos);
    EXPECT_NE(check.out.find("resources: /ext/update/pkg/resources.tar: 4 file(s) and 3 folder(s)"), std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("the device accepts this package"), std::string::npos);

    // Peers: dfu-util's tools take the DfuSe file as one element of the image.
    ToolRun suffix = shell("dfu-suffix -c " + p("pkg/firmware.dfu"));
    // dfu-suffix -c checks the DFU suffix, including its CRC.
    EXPECT_EQ(suffix.status, 0) << suffix.out;
    ToolRun dump = shell("dfuse-pack -d " + p("pkg/firmware.dfu"));
    // The DfuSe dump must show the element's load address and its 20000-byte size.
    EXPECT_NE(dump.out.find("0x08004000"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("20000"), std::string::npos) << dump.out;
    // GNU tar extracts the archive; every Manifest line's MD5 and size match.
    fs::create_directories(dir_ / "x");
    ToolRun untar = shell("tar -xf " + p("pkg/resources.tar") + " -C " + p("x"));
    ASSERT_EQ(untar.status, 0) << untar.out;
    EXPECT_EQ(read(dir_ / "x/fonts/f.bin"), read(dir_ / "res/fonts/f.bin"));
    ToolRun sums = shell("cd " + p("x") +
                     " && grep '^F:' Manifest | awk -F: '{print $2\"  \"$4}' | md5sum -c - && grep -c '^D:' Manifest");
    EXPECT_EQ(sums.status, 0) << sums.out;
    EXPECT_NE(sums.out.find("anim/sub/b.anim: OK"), std::string::npos) << sums.out;
    // The count of D: lines prints as 3 on its own line after md5sum's OK lines.
    EXPECT_NE(sums.out.find("\n3\n"), std::string::npos) << sums.out;
    // The stage CRC in the manifest is the stage file's CRC-32.
    ToolRun crc = shell("python3 -c \"import zlib,json;m=json.load(open('" + p("pkg/update.json") +
                    "'));print(m['updater_stage_crc32']==zlib.crc32(open('" + p("pkg/updater.bin") + "','rb').read()))\"");
    // Python prints True only if the manifest field equals zlib's CRC-32 of the packaged stage.
    EXPECT_EQ(crc.out, "True\n");
}

TEST_F(PackTool, InstallWritesPointerAndSessionOntoACardImage) {
    ASSERT_EQ(pack("build " + p("pkg") + base_args()).status, 0);
    // VANTREL_CARD is the card-image tool; it creates a blank 300M image to install onto.
    ToolRun create = shell(std::string(VANTREL_CARD) + " create " + p("card.img") + " --size 300M");
    ASSERT_EQ(create.status, 0) << create.out;
    // --name v2 picks the folder under /ext/update, and the two skip flags must turn into false
    // session flags below.
    ToolRun install = pack("install " + p("card.img") + " " + p("pkg") + " --name v2 --skip-resources --skip-si917-radio");
    ASSERT_EQ(install.status, 0) << install.out;
    // The pointer file holds only the manifest path, with no trailing newline.
    EXPECT_EQ(shell(std::string(VANTREL_CARD) + " cat " + p("card.img") + " /ext/.sys_update.txt").out,
              "/ext/update/v2/update.json");
    ToolRun session = shell(std::string(VANTREL_CARD) + " cat " + p("card.img") + " /ext/.update_session.json");
    // The session JSON puts a tab after each colon, so the searches include it.
    EXPECT_NE(session.out.find("\"do_update_resources\":\tfalse"), std::string::npos) << session.out;
    EXPECT_NE(session.out.find("\"do_update_917_radio_stack\":\tfalse"), std::string::npos) << session.out;
    EXPECT_NE(session.out.find("\"do_update_u5_firmware\":\ttrue"), std::string::npos) << session.out;
    // Same size on the card as in the package folder shows the firmware was copied whole.
    EXPECT_EQ(shell(std::string(VANTREL_CARD) + " cat " + p("card.img") + " /ext/update/v2/firmware.dfu").out.size(),
              fs::file_size(dir_ / "pkg/firmware.dfu"));

    // The session decides: no radio and no resources line.
    ToolRun check = pack("check " + p("card.img"));
    // Reading a card image, check is expected to follow the session flags, so the skipped parts
    // must not be reported.
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("resources:"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("si917 radio:"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("si917 firmware:"), std::string::npos) << check.out;
}

// The resources stage reads plain, gzip and heatshrink archives alike.
TEST_F(PackTool, CheckWalksCompressedArchives) {
    // Both compressed kinds are built and walked with the same resource tree, without any firmware
    // element.
    for (const char* kind : {"gz", "hs"}) {
        SCOPED_TRACE(kind);
        const std::string pkg = p(std::string("pkg_") + kind);
        ToolRun build = pack("build " + pkg + " --updater " + p("stage.bin") + " --resources " + p("res") +
                             " --compress " + kind);
        ASSERT_EQ(build.status, 0) << build.out;
        ToolRun check = pack("check " + pkg);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_NE(check.out.find("4 file(s) and 3 folder(s) to extract into /ext"), std::string::npos) << check.out;
    }
}

// Packages the device refuses, and the reason check gives.
TEST_F(PackTool, CheckReportsWhatTheDeviceRefuses) {
    // spoil is optional and runs after the build and before the check, damaging the package so
    // that check must refuse it.
    struct Case {
        const char* name;
        std::string build;
        std::function<void(const fs::path&)> spoil;
        const char* expect;
    } cases[] = {
        {"stage changed after the build", " --updater " + p("stage.bin"),
         [](const fs::path& pkg) { write(pkg / "updater.bin", pattern(5000, 99)); },
         "error: manifest check 5: the stage image's CRC-32 differs"},
        {"another target", " --updater " + p("stage.bin") + " --target 20", nullptr,
         "error: manifest check 8: the manifest is for another hardware target"},
        {"a DfuSe element past flash page 255",
         " --updater " + p("stage.bin") + " --bin " + p("fw.bin") + "@0x081F8000",
         [](const fs::path& pkg) {
             // Move the element from page 252 to page 255: its last two pages
             // lie beyond the pages an 8-bit page number reaches. The device
             // must refuse them, never wrap them onto pages 0 and 1.
             auto dfu = read(pkg / "firmware.dfu");
             // The element starts after the 11-byte DfuSe prefix and the 274-byte target prefix.
             // Its first field is the little-endian load address, so byte 1 holds bits 8 to 15.
             const size_t element = 11 + 274;
             // The address bytes 00 80 1F 08 become 00 E0 1F 08. That moves the start from
             // 0x1F8000 / 8192 = 252 to 0x1FE000 / 8192 = 255.
             dfu[element + 1] = 0xE0;  // 0x081FE000
             // The file CRC covers every byte except the last four, so it must be recomputed after
             // the edit or check would fail on the CRC instead of the page.
             const size_t crc_at = dfu.size() - 4;
             uint32_t crc = 0xFFFFFFFFu;
             for (size_t i = 0; i < crc_at; i++) {
                 crc ^= dfu[i];
                 // This is a bitwise reflected CRC-32. 0u - (crc & 1u) is all ones when the low
                 // bit is set and zero when it is not, so the polynomial is XORed in without a
                 // branch. The result is stored with no final inversion.
                 for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
             }
             for (int i = 0; i < 4; i++) dfu[crc_at + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
             write(pkg / "firmware.dfu", dfu);
         },
         "error: \"Flash write error\""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A counter gives each case its own package folder, so one case's files never leak into
        // the next.
        const std::string pkg = p("pkg" + std::to_string(n++));
        ToolRun build = pack("build " + pkg + c.build);
        ASSERT_EQ(build.status, 0) << build.out;
        if (c.spoil) c.spoil(pkg);
        ToolRun check = pack("check " + pkg);
        // Exit status 1 means check ran and found the package refused; the reason text must name
        // the failed check.
        EXPECT_EQ(check.status, 1) << check.out;
        EXPECT_NE(check.out.find(c.expect), std::string::npos) << check.out;
        EXPECT_NE(check.out.find("the device refuses this package"), std::string::npos) << check.out;
    }
}

TEST_F(PackTool, BadInputIsRefusedWithAReason) {
    // The folder name has a space and the file name a backslash; the o7 case quotes the path so
    // the space survives the shell.
    write(dir_ / "bad res/x\\y.txt", {'x'});
    // An empty file, for the "empty file" case.
    write(dir_ / "empty.bin", {});
    const struct {
        std::string args;
        int status;
        const char* expect;
    } cases[] = {
        {"build " + p("o1") + " --bin " + p("fw.bin") + "@0x08000000", 1, "--updater is required"},
        {"build " + p("o2") + " --updater " + p("stage.bin") + " --bin " + p("fw.bin") + "@0x081FC000", 1,
         "reaches past 0x08000000..0x08200000"},
        {"build " + p("o3") + " --updater " + p("stage.bin") + " --bin " + p("fw.bin") + "@0x08001000", 1,
         "does not start on a flash page"},
        {"build " + p("o4") + " --updater " + p("stage.bin") + " --bin " + p("fw.bin") + "@0x20000000", 1,
         "no image element inside the flash"},
        {"build " + p("o5") + " --updater " + p("empty.bin"), 1, "empty file"},
        {"build " + p("o6") + " --updater " + p("stage.bin") + " --dfu " + p("stage.bin"), 1, "no DfuSe prefix"},
        {"build " + p("o7") + " --updater " + p("stage.bin") + " --resources '" + p("bad res") + "'", 1,
         "a backslash"},
        {"build " + p("o8") + " --updater " + p("stage.bin") + " --compress gz", 1, "--compress needs --resources"},
        {"build " + p("o9") + " --updater " + p("stage.bin") + " --bin " + p("fw.bin"), 2, "FILE@ADDRESS"},
        {"build " + p("o10") + " --frobnicate", 2, "unknown option --frobnicate"},
        {"install " + p("nothing.img") + " " + p("res"), 1, "not a package folder"},
        {"check " + p("nothing"), 1, "neither a package folder nor a card image"},
        {"launch", 2, "unknown command launch"},
    };
    // Status 1 marks input the tool refuses, and 2 marks a misused command line, such as a missing
    // @ADDRESS or an unknown option or command.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = pack(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
    // The out-of-range build must not leave a manifest behind in its output folder.
    EXPECT_FALSE(fs::exists(dir_ / "o2" / "update.json"));
    // --help exits 0 and shows the check usage line.
    ToolRun help = pack("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("vantrel-pack check DIR|CARD.img"), std::string::npos);
}

}  // namespace
