// vantrel-sim with a part fresh from the factory: the first boot corrects the
// option bytes and ends in the reset that reloads them; the next boot of the
// same state runs normally.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fat_test_util.h"

namespace fs = std::filesystem;

namespace {

struct SimRun {
    int status;
    std::string out;
};

SimRun sim(const std::string& args) {
    SimRun r;
    r.status = fattest::run(std::string(VANTREL_SIM) + " " + args, &r.out);
    return r;
}

uint32_t stored_optr(const fs::path& state) {
    std::ifstream in(state / "option_bytes.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != 4) return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    return v;
}

class FactoryNew : public ::testing::Test {
protected:
    fattest::TempDir scratch_;
    fs::path dir_{scratch_.path()};
};

TEST_F(FactoryNew, FirstBootCorrectsTheOptionBytesAndResetsThenTheNextBootRuns) {
    const std::string state = "--state " + (dir_ / "state").string();
    SimRun first = sim(state + " --factory-new");
    EXPECT_EQ(first.status, 3) << first.out;
    EXPECT_NE(first.out.find("[MivoHalInterrupt] \033[0mInit OK"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("Startup complete"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("vantrel-sim: reset"), std::string::npos);
    EXPECT_EQ(stored_optr(dir_ / "state"), 0x0FEFF8AAU);

    SimRun second = sim(state);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_NE(second.out.find("Startup complete"), std::string::npos) << second.out;
    EXPECT_EQ(stored_optr(dir_ / "state"), 0x0FEFF8AAU);

    // A state that exists is a device that has booted: it cannot be made new again.
    SimRun again = sim(state + " --factory-new");
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_NE(again.out.find("--factory-new needs a folder without a state"), std::string::npos) << again.out;
}

// The power goes as the option bytes are being programmed (the first flash
// operation of a factory-new part): the state keeps the old option bytes, and
// the next power-on corrects them again.
TEST_F(FactoryNew, APowerCutWhileCorrectingTheOptionBytesKeepsTheOldOnes) {
    const std::string state = "--state " + (dir_ / "state").string();
    SimRun cut = sim(state + " --factory-new --fault power-cut-op:1");
    EXPECT_EQ(cut.status, 4) << cut.out;
    EXPECT_NE(cut.out.find("vantrel-sim: power cut"), std::string::npos) << cut.out;
    EXPECT_EQ(stored_optr(dir_ / "state"), 0x1FEFF8AAU);

    SimRun again = sim(state);
    EXPECT_EQ(again.status, 3) << again.out;
    EXPECT_EQ(stored_optr(dir_ / "state"), 0x0FEFF8AAU);
}

TEST_F(FactoryNew, ANewStateIsADeviceThatHasBootedBefore) {
    SimRun r = sim("--state " + (dir_ / "state").string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Startup complete"), std::string::npos) << r.out;
    EXPECT_EQ(stored_optr(dir_ / "state"), 0x0FEFF8AAU);
}

}  // namespace
