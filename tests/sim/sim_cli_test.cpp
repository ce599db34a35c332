// vantrel-sim as a user runs it: options, exit status and the printed log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

struct SimRun {
    int status;
    std::string out;
};

// Runs a shell command line with stderr folded into the captured output.
SimRun shell(const std::string& line) {
    std::string cmd = "(" + line + ") 2>&1";
    SimRun r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

SimRun sim(const std::string& args, const char* binary = VANTREL_SIM) {
    return shell(std::string(binary) + " " + args);
}

class SimCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel-sim-cli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string state() const { return (dir_ / "state").string(); }
    fs::path dir_;
};

TEST_F(SimCli, BootsANewStateAndStopsOneSecondAfterStartup) {
    SimRun r = sim("--state " + state());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Startup complete\r\n"), std::string::npos) << r.out;
    // The product's services: storage, power (with the charger and the
    // battery of the board), both displays, the GUI and the update executor.
    // A new card holds no update: the executor shows the failure screen at
    // the first step that needs the package (the pointer file) and stays.
    for (const char* line : {"Starting 6 services\r\n", "Charger is ready\r\n", "Battery is present\r\n",
                             "Running event loop\r\n", "Front Display Service started\r\n",
                             "Ptr open failed: /ext/.sys_update.txt", "Stage 13, progress 0\r\n",
                             "Update failed: Wrong Updater HW #[1-13]\r\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    EXPECT_NE(r.out.find("Data was reset"), std::string::npos);
    EXPECT_NE(r.out.find("vantrel-sim: stop condition"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "state"));

    SimRun again = sim("--state " + state());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out.find("Data was reset"), std::string::npos) << again.out;
}

TEST_F(SimCli, AUsbPdSourceGivesNineVolts) {
    SimRun r = sim("--state " + state() + " --usb pd:5V3A,9V3A,PPS3.3-11V3A --stop-at-ms 4000");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"Initializing USB PD\r\n", "PD Capabilities: 3 (default 3.000A)\r\n",
                             "[2] fixed 9.000V 3.000A\r\n", "[3] PPS 3.300-11.000V 3.000A\r\n",
                             "USB PD Mode: 9.000V 3.000A\r\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
}

TEST_F(SimCli, StopAtTickEndsEarly) {
    // Stopping at 1 ms is before "Init" has even logged: nothing reaches the port.
    SimRun r = sim("--state " + state() + " --stop-at-ms 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Startup complete"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stop condition at tick 1 "), std::string::npos) << r.out;

    // The tick counts from the scheduler's start, not from power-on, and the
    // stop is exact even across stretches where every task sleeps.
    SimRun later = sim("--state " + state() + " --stop-at-ms 2500");
    EXPECT_EQ(later.status, 0) << later.out;
    EXPECT_NE(later.out.find("Startup complete"), std::string::npos);
    EXPECT_NE(later.out.find("stop condition at tick 2500 "), std::string::npos) << later.out;
}

TEST_F(SimCli, StopOnLineEndsWhenTheTextAppears) {
    // The line a full boot prints right after "Boot mode": the stopped run
    // must not get that far.
    SimRun full = sim("--state " + state());
    size_t at = full.out.find("Boot mode");
    ASSERT_NE(at, std::string::npos) << full.out;
    size_t next = full.out.find("\r\n", at);
    ASSERT_NE(next, std::string::npos);
    std::string following = full.out.substr(next + 2, full.out.find("\r\n", next + 2) - next - 2);
    ASSERT_GT(following.size(), 3u) << full.out;

    SimRun r = sim("--state " + state() + " --stop-on-line 'Boot mode'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Boot mode"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(following), std::string::npos) << following << "\n" << r.out;
}

TEST_F(SimCli, BothStopConditionsApplyWhicheverComesFirst) {
    struct Row {
        const char* args;
        const char* shows;
        bool reaches_startup;
    };
    const Row rows[] = {
        {"--stop-on-line 'Boot mode' --stop-at-ms 100000", "Boot mode", false},
        {"--stop-at-ms 100000 --stop-on-line 'Boot mode'", "Boot mode", false},
        {"--stop-on-line 'Startup complete' --stop-at-ms 1", "stop condition at tick 1 ", false},
        {"--stop-at-ms 1 --stop-on-line 'Startup complete'", "stop condition at tick 1 ", false},
        {"--stop-at-ms 100000 --stop-on-line 'Startup complete'", "Startup complete", true},
    };
    for (const Row& row : rows) {
        SimRun r = sim("--state " + state() + " " + row.args);
        EXPECT_EQ(r.status, 0) << row.args << "\n" << r.out;
        EXPECT_NE(r.out.find(row.shows), std::string::npos) << row.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("Startup complete") != std::string::npos, row.reaches_startup) << row.args;
        EXPECT_EQ(r.out.find("at tick 100000 "), std::string::npos) << row.args;
    }
}

TEST_F(SimCli, AnIdleSystemIsItsOwnOutcome) {
    // Nothing the firmware waits for will ever come, and the line never shows.
    // The product's power service refreshes every second for ever, so the
    // idle board is the storage service with the card lister.
    SimRun r = sim("--state " + state() + " --stop-on-line 'this text never appears'", VANTREL_SIM_LISTING);
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_NE(r.out.find("vantrel-sim: idle: nothing left to happen before the stop condition"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Startup complete"), std::string::npos) << r.out;
}

TEST_F(SimCli, ADeadCrystalEndsInAHangNamingTheBit) {
    // Nothing else scheduled, and a stop condition that keeps events coming.
    for (const char* extra : {"", " --stop-at-ms 5000"}) {
        SimRun r = sim("--state " + state() + " --lse-broken" + extra);
        EXPECT_EQ(r.status, 7) << extra << "\n" << r.out;
        EXPECT_NE(r.out.find("hang: the firmware waits for RCC_BDCR.LSERDY"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Startup complete"), std::string::npos) << r.out;
    }
    // The fault was a switch of those runs: the state folder did not keep it.
    SimRun healthy = sim("--state " + state());
    EXPECT_EQ(healthy.status, 0) << healthy.out;
    EXPECT_NE(healthy.out.find("Startup complete"), std::string::npos) << healthy.out;
}

TEST_F(SimCli, ALogThatCannotBeWrittenIsReported) {
    SimRun to_file = sim("--state " + state() + " --quiet --log-file /dev/full");
    EXPECT_EQ(to_file.status, 8) << to_file.out;
    EXPECT_NE(to_file.out.find("cannot write the log to /dev/full"), std::string::npos) << to_file.out;
    SimRun to_stdout = shell("(" + std::string(VANTREL_SIM) + " --state " + state() + " >/dev/full)");
    EXPECT_EQ(to_stdout.status, 8) << to_stdout.out;
    EXPECT_NE(to_stdout.out.find("cannot write the log to stdout"), std::string::npos) << to_stdout.out;
    EXPECT_NE(to_stdout.out.find("vantrel-sim: stop condition"), std::string::npos) << to_stdout.out;
}

TEST_F(SimCli, StateFilesThatAreNotRegularFilesAreRefused) {
    ASSERT_EQ(sim("--state " + state() + " --stop-at-ms 1").status, 0);
    struct Row {
        const char* file;
        const char* make;
        const char* message;
    };
    const Row rows[] = {
        {"flash.bin", "mkdir", "flash.bin is a folder, not a state file"},
        {"rtc.bin", "mkdir", "rtc.bin is a folder, not a state file"},
        {"otp.bin", "mkfifo", "otp.bin is a FIFO, not a state file"},
        {"backup_sram.bin", "ln -s /dev/zero", "backup_sram.bin is a character device, not a state file"},
    };
    for (const Row& row : rows) {
        fs::path p = dir_ / "state" / row.file;
        fs::rename(p, p.string() + ".keep");
        ASSERT_EQ(shell(std::string(row.make) + " " + p.string()).status, 0);
        // timeout: reading a FIFO or /dev/zero would never end.
        SimRun r = shell("timeout 60 " + std::string(VANTREL_SIM) + " --state " + state());
        EXPECT_EQ(r.status, 1) << row.file << "\n" << r.out;
        EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
        fs::remove(p);
        fs::rename(p.string() + ".keep", p);
    }
}

TEST_F(SimCli, AFullDiskKeepsTheOldState) {
    // The card stays outside: its image alone would not fit the small disk.
    std::string card = " --card " + (dir_ / "card.img").string();
    fs::create_directories(dir_);
    ASSERT_EQ(shell(std::string(VANTREL_CARD) + " create " + (dir_ / "card.img").string() + " --size 300M").status, 0);
    ASSERT_EQ(sim("--state " + state() + card + " --stop-at-ms 1").status, 0);
    if (shell("unshare -m true").status != 0) GTEST_SKIP() << "needs a private mount namespace (root)";
    // The state on a small file system with about 60 KiB free: saving the
    // 4 MiB flash image fails part-way with ENOSPC.
    fs::path mnt = dir_ / "small";
    fs::create_directories(mnt);
    std::string s = mnt.string() + "/state";
    std::string script = "set -e; mount -t tmpfs -o size=4160k tmpfs " + mnt.string() + "; cp -a " + state() + " " +
                         s + "; look() { (cd " + s + " && ls -1 && cat * | sha256sum); }; before=$(look); set +e; " +
                         VANTREL_SIM + " --state " + s + "; echo status=$?; after=$(look); " +
                         "if [ \"$before\" = \"$after\" ]; then echo unchanged; else echo \"changed: $after\"; fi";
    SimRun r = shell("unshare -m sh -c '" + script + "'");
    EXPECT_NE(r.out.find("status=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("unchanged"), std::string::npos) << r.out;  // same files, same bytes, no temporaries
}

TEST_F(SimCli, AStateFolderInUseIsRefused) {
    ASSERT_EQ(sim("--state " + state() + " --stop-at-ms 1").status, 0);
    int fd = ::open(state().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as a run in another process holds it
    SimRun r = sim("--state " + state() + " --stop-at-ms 1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("is in use by another run"), std::string::npos) << r.out;
    ::close(fd);
    EXPECT_EQ(sim("--state " + state() + " --stop-at-ms 1").status, 0);
}

TEST_F(SimCli, BadUsageIsRefused) {
    const char* bad[] = {"--stop-at-ms", "--stop-at-ms abc", "--boot-mode 300", "--otp1-target -1", "--frobnicate",
                         "--stop-on-line ''", "--fault nosuch", "--fault power-cut-op:0", "--fault flash-cell:300",
                         "--fault si917-silent:3", "--fault card-pulled", "--stop-after-ms x",
                         "--stop-at-ms 5 --stop-after-ms 1"};
    for (const char* args : bad) {
        SimRun r = sim("--state " + state() + " " + args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    }
}

TEST_F(SimCli, UnusableStateFolderIsASetupError) {
    fs::create_directories(dir_);
    std::FILE* f = std::fopen((dir_ / "file").c_str(), "w");
    std::fclose(f);
    SimRun r = sim("--state " + (dir_ / "file").string());
    EXPECT_EQ(r.status, 1) << r.out;
}

TEST_F(SimCli, BootModeReachesTheFirmware) {
    SimRun r = sim("--state " + state() + " --boot-mode 1 --debug-flag");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Boot mode 1\r\n"), std::string::npos) << r.out;

    // Asking for the debug flag alone keeps the boot mode already recorded.
    SimRun again = sim("--state " + state() + " --debug-flag");
    EXPECT_NE(again.out.find("Boot mode 1\r\n"), std::string::npos) << again.out;
}

TEST_F(SimCli, CrashPrintsTheReportAndExitsWithTheHaltStatus) {
    SimRun r = sim("--state " + state(), VANTREL_SIM_CRASHING);
    EXPECT_EQ(r.status, 5) << r.out;
    size_t at = r.out.find("\x1b[0;31m[CRASH][Gui] mivo_check failed");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string report = r.out.substr(at);
    for (int i = 0; i <= 11; ++i)
        EXPECT_NE(report.find("\r\n\tr" + std::to_string(i) + " : "), std::string::npos) << "r" << i;
    for (const char* line : {"\r\n\tlr : ", "\r\n\tstack watermark: ", "\r\n\t     heap total: 2085608",
                             "\r\n\t      heap free: ", "\r\n\t heap watermark: ",
                             "\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line;
    EXPECT_NE(r.out.find("vantrel-sim: halt"), std::string::npos);
}

}  // namespace

namespace {

// The boot stage's rule at power-on (--boot-stage) and after a reset: the
// updater runs only with boot mode Update and a session file on the card;
// otherwise the installed firmware boots, the boot mode goes back to Normal
// and the run ends with the summary.
TEST_F(SimCli, BootStageRunsTheUpdaterOnlyForAnUpdateWithASession) {
    const struct {
        const char* name;
        int boot_mode;
        bool session;
        bool updater_runs;
    } rows[] = {
        {"update with a session", 1, true, true},
        {"update without a session", 1, false, false},
        {"normal with a session", 0, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const std::string card = (dir_ / "card.img").string();
        ASSERT_EQ(shell(std::string(VANTREL_CARD) + " create " + card + " --size 300M").status, 0);
        if (row.session) {
            std::FILE* f = std::fopen((dir_ / "session.json").c_str(), "w");
            std::fputs("{\"do_update_resources\": true}\n", f);
            std::fclose(f);
            ASSERT_EQ(shell(std::string(VANTREL_CARD) + " put " + card + " " + (dir_ / "session.json").string() +
                            " /ext/.update_session.json")
                          .status,
                      0);
        }
        SimRun r = sim("--state " + state() + " --card " + card + " --boot-stage --boot-mode " +
                       std::to_string(row.boot_mode));
        if (row.updater_runs) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("Boot mode 1\r\n"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_EQ(r.out.find("Startup complete"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("installed firmware:\n  flash: erased"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  resources: no manifest\n"), std::string::npos) << r.out;
        // The boot mode is Normal again: the updater, started directly, says so.
        SimRun after = sim("--state " + state() + " --card " + card);
        EXPECT_NE(after.out.find("Boot mode 0\r\n"), std::string::npos) << after.out;
    }
}

}  // namespace
