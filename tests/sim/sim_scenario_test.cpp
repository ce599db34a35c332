// The update's scenario table on the virtual board: package variants and
// faults, each run through vantrel-sim on a card made by vantrel-card with a
// package made by vantrel-pack and an older resource set. Each row states the
// failure screen's message and code (from the run report), a log line that
// tells why, and the end state: what the failed update changed and what it
// left alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include "fat_test_util.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<char>;

constexpr uint32_t kAppAddress = 0x08040000;

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<char>(gen());
    return out;
}

void write_file(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string run(const std::string& line) {
    std::string out;
    const int status = fattest::run(line, &out);
    EXPECT_EQ(status, 0) << line << "\n" << out;
    return out;
}

// What a failed update may have changed.
struct EndState {
    bool flash_new;      // the new image is in flash
    bool si917_radio;    // the Si917 holds the new radio image
    bool si917_fw;       // ... and the new firmware image
    bool old_resources;  // the old resource set is still on the card
    bool new_resources;  // the new resource set is on the card
};

class Scenario {
public:
    Scenario() : dir_(fs::temp_directory_path() / ("vantrel-scenario-" + std::to_string(::getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "state");
        write_file(src("updater.bin"), random_bytes(1024, 1));
        write_file(src("app.bin"), app);
        write_file(src("fw.rps"), si917_fw);
        write_file(src("radio.rps"), si917_radio);
        write_file(src("res/shared/fonts/new.font"), new_font);
        write_file(src("res/media/clip.bin"), random_bytes(64 * 1024, 6));
        write_file(src("old/media/old.bin"), random_bytes(3000, 7));
        const std::string manifest = "V:0\nD:media\nF:" + std::string(32, '0') + ":3000:media/old.bin\n";
        write_file(src("old/Manifest"), Bytes(manifest.begin(), manifest.end()));
    }
    ~Scenario() { fs::remove_all(dir_); }

    fs::path src(const std::string& name) const { return dir_ / "src" / name; }
    std::string card() const { return (dir_ / "state" / "card.img").string(); }
    std::string card_tool(const std::string& args) const { return run(std::string(VANTREL_CARD) + " " + args); }

    // The package (with extra build options), a card with the old resources,
    // the package installed with its session file.
    void prepare(const std::string& build_args = "", const std::string& dfu = "") {
        const std::string image = dfu.empty() ? "--bin " + src("app.bin").string() + "@0x08040000" : "--dfu " + dfu;
        run(std::string(VANTREL_PACK) + " build " + (dir_ / "pkg").string() + " --updater " +
            src("updater.bin").string() + " " + image + " --si917-fw " + src("fw.rps").string() +
            " --si917-radio " + src("radio.rps").string() + " --resources " + src("res").string() +
            " --compress gz " + build_args);
        card_tool("create " + card() + " --size 300M");
        card_tool("put " + card() + " " + src("old/media").string() + " /ext/");
        card_tool("put " + card() + " " + src("old/Manifest").string() + " /ext/Manifest");
        run(std::string(VANTREL_PACK) + " install " + card() + " " + (dir_ / "pkg").string() + " --name pkg");
    }

    bool card_has(const std::string& path) const {
        std::string out;
        return fattest::run(std::string(VANTREL_CARD) + " cat " + card() + " " + path, &out) == 0;
    }
    Bytes card_get(const std::string& path) const {
        const fs::path local = dir_ / "got.bin";
        fs::remove(local);
        card_tool("get " + card() + " " + path + " " + local.string());
        return read_file(local);
    }
    void card_put(const std::string& path, const Bytes& bytes) const {
        const fs::path local = dir_ / "put.bin";
        write_file(local, bytes);
        card_tool("rm " + card() + " " + path);
        card_tool("put " + card() + " " + local.string() + " " + path);
    }

    // One update through vantrel-sim; ends at the failure line (or at the
    // reset into the new firmware). The product image (`frames`) runs half a
    // second on after the line, so the failure screen is on both panels, and
    // writes their pictures into the folder `frames`.
    int update(const std::string& args, std::string* log, std::string* report, const fs::path& frames = {}) const {
        const fs::path report_file = dir_ / "report.json";
        const fs::path log_file = dir_ / "serial.log";
        const std::string sim = frames.empty() ? std::string(VANTREL_SIM_WORKER)
                                               : std::string(VANTREL_SIM) + " --frames " + frames.string() +
                                                     " --stop-after-ms 500";
        std::string out;
        const int status = fattest::run(sim + " --quiet --state " +
                                            (dir_ / "state").string() + " --boot-stage --boot-mode 1" +
                                            " --si917-install-ms 200 --stop-at-ms 600000" +
                                            " --stop-on-line 'Update failed: ' --report " + report_file.string() +
                                            " --log-file " + log_file.string() + " " + args,
                                        &out);
        const Bytes l = read_file(log_file), r = read_file(report_file);
        *log = std::string(l.begin(), l.end());
        *report = std::string(r.begin(), r.end()) + out;
        return status;
    }

    EndState end_state() const {
        EndState e{};
        const Bytes flash = read_file(dir_ / "state" / "flash.bin");
        const size_t at = kAppAddress - 0x08000000;
        e.flash_new = flash.size() >= at + app.size() && Bytes(flash.begin() + at, flash.begin() + at + app.size()) == app;
        e.si917_radio = read_file(dir_ / "state" / "si917_radio.rps") == si917_radio;
        e.si917_fw = read_file(dir_ / "state" / "si917_firmware.rps") == si917_fw;
        e.old_resources = card_has("/ext/media/old.bin");
        e.new_resources = card_has("/ext/media/clip.bin") && card_get("/ext/shared/fonts/new.font") == new_font;
        return e;
    }

    const Bytes app = random_bytes(2 * 8192 + 300, 2);
    const Bytes si917_fw = random_bytes(6000, 3);
    const Bytes si917_radio = random_bytes(5000, 4);
    const Bytes new_font = random_bytes(3000, 5);

private:
    fs::path dir_;
};

uint32_t crc32(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : data) {
        crc ^= static_cast<uint8_t>(c);
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put32(Bytes* out, uint32_t v) {
    for (int i = 0; i < 4; i++) out->push_back(static_cast<char>(v >> (8 * i)));
}

// A DfuSe file with one element, made by hand: the package tool refuses
// elements the device cannot address, and this one is meant to be refused by
// the device.
Bytes dfuse(uint32_t address, const Bytes& data) {
    Bytes f = {'D', 'f', 'u', 'S', 'e', 1};
    put32(&f, static_cast<uint32_t>(11 + 274 + 8 + data.size()));
    f.push_back(1);
    const std::string target = "Target";
    f.insert(f.end(), target.begin(), target.end());
    f.push_back(0);                      // alternate setting
    put32(&f, 0);                        // not named
    f.insert(f.end(), 255, 0);           // name
    put32(&f, static_cast<uint32_t>(8 + data.size()));
    put32(&f, 1);                        // one element
    put32(&f, address);
    put32(&f, static_cast<uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    const uint8_t suffix[] = {0xFF, 0xFF, 0x11, 0xDF, 0x83, 0x04, 0x1A, 0x01, 'U', 'F', 'D', 16};
    f.insert(f.end(), suffix, suffix + sizeof suffix);
    put32(&f, ~crc32(f));
    return f;
}

// The last picture of a panel in a frames folder against its golden image in
// tests/sim/golden ("" when equal); VANTREL_UPDATE_GOLDENS=1 writes the golden
// instead. Pictures are compared as pixels.
std::string check_panel(const fs::path& frames, const std::string& panel, const std::string& golden) {
    const fs::path picture = frames / (panel + "_last.png");
    const fs::path want = fs::path(SIM_GOLDEN_DIR) / (golden + "_" + panel + ".png");
    const char* update = std::getenv("VANTREL_UPDATE_GOLDENS");
    if (update && std::string(update) == "1") {
        fs::create_directories(want.parent_path());
        fs::copy_file(picture, want, fs::copy_options::overwrite_existing);
        return "";
    }
    int w1 = 0, h1 = 0, n1 = 0, w2 = 0, h2 = 0, n2 = 0;
    unsigned char* a = stbi_load(picture.c_str(), &w1, &h1, &n1, 3);
    unsigned char* b = stbi_load(want.c_str(), &w2, &h2, &n2, 3);
    std::string message;
    if (!a) message = "no picture " + picture.string();
    else if (!b) message = "no golden " + want.string();
    else if (w1 != w2 || h1 != h2 || std::memcmp(a, b, static_cast<size_t>(w1) * h1 * 3) != 0)
        message = picture.string() + " differs from " + want.string();
    if (a) stbi_image_free(a);
    if (b) stbi_image_free(b);
    return message;
}

std::string field(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return json.substr(start, json.find('"', start) - start);
}

TEST(SimScenario, EachFailureShowsItsMessageAndLeavesTheRestAlone) {
    struct Row {
        const char* name;
        std::function<void(Scenario&)> prepare;
        std::string sim_args;
        std::string message, code;
        std::string log_line;
        EndState end;
        // Run on the product image and compare the failure screen on both
        // panels with tests/sim/golden/<golden>_{back,front}.png.
        const char* golden = nullptr;
    };
    const EndState untouched{false, false, false, true, false};
    const std::vector<Row> rows = {
        {"the device is not the package's hardware", [](Scenario& s) { s.prepare(); }, "--otp1-target 20",
         "Wrong Updater HW", "#[1-13]", "Stage 1, progress 0", untouched},
        {"the package is for another hardware target", [](Scenario& s) { s.prepare("--target 20"); }, "",
         "Manifest pointer error", "#[1-20]", "", untouched},
        {"no DFU file",
         [](Scenario& s) {
             s.prepare();
             s.card_tool("rm " + s.card() + " /ext/update/pkg/firmware.dfu");
         },
         "", "No DFU file", "#[1-60]", "", untouched},
        {"no radio image",
         [](Scenario& s) {
             s.prepare();
             s.card_tool("rm " + s.card() + " /ext/update/pkg/si917_radio.rps");
         },
         "", "No Radio file", "#[1-80]", "", untouched},
        {"no resource archive",
         [](Scenario& s) {
             s.prepare();
             s.card_tool("rm " + s.card() + " /ext/update/pkg/resources.tar.gz");
         },
         "", "No Radio file", "#[1-80]", "", untouched},
        {"a DFU file with a wrong CRC",
         [](Scenario& s) {
             s.prepare();
             Bytes dfu = s.card_get("/ext/update/pkg/firmware.dfu");
             dfu[dfu.size() / 2] ^= 0x01;
             s.card_put("/ext/update/pkg/firmware.dfu", dfu);
         },
         // The CRC pass last reported 99 % (the file is not a whole number
         // of 512-byte blocks).
         "", "DFU file CRC mismatch", "#[2-99]", "", untouched, "fail_dfu_crc"},
        {"an element above page 255 of the 4 MiB flash",
         [](Scenario& s) {
             s.prepare();
             s.card_put("/ext/update/pkg/firmware.dfu", dfuse(0x08200000, random_bytes(8192, 9)));
         },
         "", "Flash write error", "#[3-0]", "", untouched, "fail_flash_write"},
        {"flash that does not hold what was programmed", [](Scenario& s) { s.prepare(); }, "--fault flash-flip:33",
         "Flash compare error", "", "", {false, false, false, true, false}},
        {"a silent Si917", [](Scenario& s) { s.prepare(); }, "--fault si917-silent", "Unknown error", "#[5-0]",
         "Attempt 3/3 for 917 NWP update",
         {true, false, false, true, false}},
        {"a damaged resource archive",
         [](Scenario& s) {
             s.prepare();
             const Bytes archive = s.card_get("/ext/update/pkg/resources.tar.gz");
             s.card_put("/ext/update/pkg/resources.tar.gz", Bytes(archive.begin(), archive.begin() + archive.size() / 2));
         },
         "", "SD I/O error", "#[11-0]", "is damaged, resources left as they are", {true, true, true, true, false}},
        {"a card too full for the new resources",
         [](Scenario& s) {
             s.prepare();
             const std::string info = s.card_tool("info " + s.card());
             unsigned long long free_bytes = 0;
             const size_t at = info.rfind("free ");
             ASSERT_EQ(std::sscanf(info.c_str() + at, "free %llu", &free_bytes), 1) << info;
             // Leave 16 KiB free: the new resources need 67 KiB.
             write_file(s.src("filler.bin"), Bytes(free_bytes - 16 * 1024, 'x'));
             s.card_tool("put " + s.card() + " " + s.src("filler.bin").string() + " /ext/filler.bin");
         },
         "", "SD I/O error", "", "", {true, true, true, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scenario s;
        row.prepare(s);
        std::string log, report;
        const fs::path frames = row.golden ? fs::temp_directory_path() /
                                                 ("vantrel-scenario-frames-" + std::to_string(::getpid()))
                                           : fs::path();
        if (row.golden) fs::remove_all(frames);
        s.update(row.sim_args, &log, &report, frames);
        if (row.golden) {
            EXPECT_EQ(check_panel(frames, "back", row.golden), "");
            EXPECT_EQ(check_panel(frames, "front", row.golden), "");
            fs::remove_all(frames);
        }
        EXPECT_EQ(field(report, "result"), "failed") << report << log;
        EXPECT_EQ(field(report, "message"), row.message) << report;
        if (!row.code.empty()) {
            EXPECT_EQ(field(report, "code"), row.code) << report;
        }
        EXPECT_NE(log.find("Update failed: " + row.message + " " + field(report, "code")), std::string::npos) << log;
        if (!row.log_line.empty()) {
            EXPECT_NE(log.find(row.log_line), std::string::npos) << log;
        }
        // A failed update never deletes its session: the next start repeats it.
        EXPECT_TRUE(s.card_has("/ext/.update_session.json"));
        const EndState e = s.end_state();
        EXPECT_EQ(e.flash_new, row.end.flash_new);
        EXPECT_EQ(e.si917_radio, row.end.si917_radio);
        EXPECT_EQ(e.si917_fw, row.end.si917_fw);
        EXPECT_EQ(e.old_resources, row.end.old_resources);
        EXPECT_EQ(e.new_resources, row.end.new_resources);
    }
}

}  // namespace

namespace {

// A USB-C source that never acknowledges the sink's frames: no PD contract
// comes about, the board keeps the Type-C current at 5 V and runs on.
TEST(SimFaults, AUsbPdSourceWithoutGoodCrcLeavesTheBoardAtFiveVolts) {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-pd-fault-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    std::string out;
    const int status = fattest::run(std::string(VANTREL_SIM) + " --state " + (dir / "s").string() +
                                        " --usb pd:5V3A,9V3A,PPS3.3-11V3A --stop-at-ms 4000 --fault usb-pd-no-goodcrc",
                                    &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("USB PD Mode: 5.000V 3.000A\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("USB PD Mode: 9.000V"), std::string::npos) << out;
    // Without a USB-C source the fault has nothing to act on.
    EXPECT_EQ(fattest::run(std::string(VANTREL_SIM) + " --state " + (dir / "t").string() +
                               " --fault usb-pd-no-goodcrc --stop-at-ms 10",
                           &out),
              2)
        << out;
    fs::remove_all(dir);
}

}  // namespace
