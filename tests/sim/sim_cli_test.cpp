// vantrel-sim as a user runs it: options, exit status and the printed log.
#include <gtest/gtest.h>

#include <sys/wait.h>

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

SimRun sim(const std::string& args, const char* binary = VANTREL_SIM) {
    std::string cmd = std::string(binary) + " " + args + " 2>&1";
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
    EXPECT_NE(r.out.find("Data was reset"), std::string::npos);
    EXPECT_NE(r.out.find("vantrel-sim: stop condition"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "state"));

    SimRun again = sim("--state " + state());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out.find("Data was reset"), std::string::npos) << again.out;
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
    SimRun r = sim("--state " + state() + " --stop-on-line 'Boot mode'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Boot mode"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting 0 services"), std::string::npos) << r.out;
}

TEST_F(SimCli, BadUsageIsRefused) {
    const char* bad[] = {"--stop-at-ms", "--stop-at-ms abc", "--boot-mode 300", "--otp1-target -1", "--frobnicate",
                         "--stop-on-line ''"};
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
