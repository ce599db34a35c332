// Boots the image on the virtual board with a service table of its own and
// checks what the serial log shows, run after run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <FreeRTOS.h>
#include <applications.h>
#include <chip.h>
#include <mivo_hal/mivo_hal.h>
#include <mivo_hal/mivo_hal_mpu.h>
#include <machine.h>
#include <mivo/core.h>
#include <task.h>
#include <vantrel_boot.h>

namespace fs = std::filesystem;

// ---- the test image's service table ------------------------------------------
// Host-side switches (outside firmware RAM, so they survive the power-on reset).
static bool g_service_returns = false;
static size_t g_heap_in_hook = 0;
static size_t g_heap_after_hook = 0;
static int g_hook_runs = 0;
static vantrel_chip::ChipMpuRegion g_guard_a{}, g_guard_b{};
static bool g_run_deinit = false;

// The board as the services find it (and, with g_run_deinit, after
// mivo_hal_deinit_early), read through the registers and the chip's view.
struct BoardSnapshot {
    bool taken = false;
    uint32_t apb1enr1, apb1rstr1, apb2enr, apb2rstr, apb3enr, apb3rstr, ahb1enr, ahb2enr1, ahb3enr;
    uint32_t exti_priority[16];
    bool exti_enabled[16];
    vantrel_chip::ChipUsbPhy usb;
    vantrel_chip::ChipSaiBlock sai;
    std::string violation;
};
static BoardSnapshot g_board, g_board_after_deinit;

static void snapshot(BoardSnapshot* s) {
    s->apb1enr1 = RCC->APB1ENR1, s->apb1rstr1 = RCC->APB1RSTR1;
    s->apb2enr = RCC->APB2ENR, s->apb2rstr = RCC->APB2RSTR;
    s->apb3enr = RCC->APB3ENR, s->apb3rstr = RCC->APB3RSTR;
    s->ahb1enr = RCC->AHB1ENR, s->ahb2enr1 = RCC->AHB2ENR1, s->ahb3enr = RCC->AHB3ENR;
    for (int line = 0; line < 16; line++) {
        const IRQn_Type irq = static_cast<IRQn_Type>(EXTI0_IRQn + line);
        s->exti_priority[line] = NVIC_GetPriority(irq);
        s->exti_enabled[line] = NVIC_GetEnableIRQ(irq) != 0;
    }
    s->usb = vantrel_chip::chip_usb_phy();
    s->sai = vantrel_chip::chip_sai1_block(0);
    s->violation = vantrel_chip::chip_violation();
    s->taken = true;
}

static int32_t idle_service(void*) {
    g_guard_a = vantrel_chip::chip_mpu_region(MivoHalMpuRegionStack);
    if (g_service_returns) return 7;
    for (;;) mivo_delay_ms(1000);
}

static int32_t watcher_service(void*) {
    // Runs before "Init" creates the hook (services preempt it), so by the
    // time this wakes the hook thread has run, stopped and been freed.
    g_guard_b = vantrel_chip::chip_mpu_region(MivoHalMpuRegionStack);
    snapshot(&g_board);
    if (g_run_deinit) {
        mivo_hal_deinit_early();
        snapshot(&g_board_after_deinit);
    }
    mivo_delay_ms(500);
    g_heap_after_hook = xPortGetFreeHeapSize();
    for (;;) mivo_delay_ms(1000);
}

static void test_hook(void) {
    ++g_hook_runs;
    g_heap_in_hook = xPortGetFreeHeapSize();
}

extern "C" {
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {idle_service, "TestSrvA", "test_a", 1024, VantrelInternalApplicationFlagDefault},
    {watcher_service, "TestSrvB", "test_b", 1024, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = 2;
const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {{test_hook, 1024}};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 1;
}

// ---- helpers -------------------------------------------------------------------
namespace {

struct Line {
    std::string level;
    std::string tag;
    std::string message;
};

// Splits the log into lines and checks each against the logger's line format:
// tick, blank, colour, [letter][tag], blank, colour reset, message, CR LF. A
// line begins at the start of the log or right after a CR LF; the version
// banner carries CR LF pairs of its own, but its inner lines start with a tab.
std::vector<Line> parse_lines(const std::string& log) {
    static const std::regex header_re(R"((\d+) \x1b\[0;3\dm\[([EWIDT ])\]\[([A-Za-z0-9]+)\] \x1b\[0m)");
    std::vector<Line> lines;
    std::vector<std::pair<size_t, std::smatch>> headers;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), header_re); it != std::sregex_iterator(); ++it) {
        size_t at = static_cast<size_t>(it->position());
        if (at == 0 || (at >= 2 && log.compare(at - 2, 2, "\r\n") == 0)) headers.emplace_back(at, *it);
    }
    EXPECT_TRUE(!headers.empty() && headers.front().first == 0) << "log does not start with a line";
    for (size_t i = 0; i < headers.size(); ++i) {
        const auto& m = headers[i].second;
        size_t body = headers[i].first + static_cast<size_t>(m.length());
        size_t end = i + 1 < headers.size() ? headers[i + 1].first : log.size();
        std::string text = log.substr(body, end - body);
        EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
            << "line without CR LF: " << text;
        if (text.size() >= 2) text.resize(text.size() - 2);
        lines.push_back({m[2], m[3], text});
    }
    return lines;
}

std::vector<std::string> messages(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
}

int count(const std::vector<std::string>& v, const std::string& text) {
    int n = 0;
    for (const auto& s : v) n += s == text;
    return n;
}

class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel-boot-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        g_service_returns = false;
        g_heap_in_hook = g_heap_after_hook = 0;
        g_hook_runs = 0;
        g_run_deinit = false;
        g_board = g_board_after_deinit = BoardSnapshot{};
    }
    void TearDown() override { fs::remove_all(dir_); }

    vantrel_sim::MachineResult boot(const std::string& state, vantrel_sim::MachineOptions options = {}) {
        options.state_dir = (dir_ / state).string();
        options.echo_log = false;
        if (options.stop_at_ms == 0 && options.stop_after_line.empty()) options.stop_after_line = "Startup complete";
        return vantrel_sim::machine_run(options, Reset_Handler);
    }

    fs::path dir_;
};

TEST_F(BootTest, FirstBootLogsBoardStepsBannerAndStartupInOrder) {
    auto r = boot("state");
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.reason, VcpuStopCondition);
    auto lines = parse_lines(r.log);
    auto msgs = messages(lines);

    // The order of the milestones.
    std::vector<std::string> milestones = {"Boot mode 0", "Starting 2 services", "Running 1 startup hooks",
                                           "Startup complete"};
    size_t at = 0;
    size_t banner = msgs.size();
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i].find("Firmware version:") != std::string::npos) banner = i;
        if (at < milestones.size() && msgs[i] == milestones[at]) {
            EXPECT_GT(i, banner) << msgs[i] << " before the banner";
            ++at;
        }
    }
    EXPECT_EQ(at, milestones.size()) << r.log;
    ASSERT_LT(banner, msgs.size());
    // Board steps report before the banner, and nothing of the board comes after it.
    size_t init_ok = 0;
    for (size_t i = 0; i < banner; ++i) init_ok += msgs[i] == "Init OK";
    EXPECT_GE(init_ok, 3u);
    std::regex banner_re(
        R"(\r\n\tFirmware version:\t.+ \(RAM\)\r\n\tBuild date:\t\t\d{4}-\d{2}-\d{2}\r\n\tGit Commit:\t\t\S+ \(0\)( \(dirty\))?\r\n\tGit Branch:\t\t.*)");
    EXPECT_TRUE(std::regex_match(msgs[banner], banner_re)) << msgs[banner];

    // A fresh state has garbage in backup SRAM: the record is reset, once.
    EXPECT_EQ(count(msgs, "Data was reset"), 1);
    // Debug lines are off without the debug flag.
    EXPECT_EQ(count(msgs, "Starting service TestSrvA"), 0);

    auto again = boot("state");
    EXPECT_EQ(count(messages(parse_lines(again.log)), "Data was reset"), 0);
}

TEST_F(BootTest, BoardStepsLogInOrderAndLeaveTheBoardSetUp) {
    auto r = boot("state");
    ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;
    auto lines = parse_lines(r.log);
    // The board's visible lines, by tag, before the banner and in bring-up order.
    std::vector<std::string> tags;
    std::string sai_line;
    for (const auto& l : lines) {
        if (l.message.find("Firmware version:") != std::string::npos) break;
        if (l.tag.rfind("MivoHal", 0) == 0 && (l.message == "Init OK" || l.tag == "MivoHalSai")) tags.push_back(l.tag);
        if (l.tag == "MivoHalSai") sai_line = l.message;
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"MivoHalNvm", "MivoHalSDMMC", "MivoHalRtc", "MivoHalInterrupt", "MivoHalI2c",
                                              "MivoHalSpiConfig", "MivoHalSai"})) << r.log;
    // 160 MHz / 57 / 64 bits is the nearest 44.1 kHz the divider reaches.
    EXPECT_EQ(sai_line, "Divider 57 for 44100 Hz: 43859.649 Hz, error -5450 ppm");

    ASSERT_TRUE(g_board.taken);
    EXPECT_EQ(g_board.violation, "");
    // The audio block is configured (and stopped) at the rate it logged.
    EXPECT_FALSE(g_board.sai.enabled);
    EXPECT_NEAR(g_board.sai.frame_rate_hz, 43859.649, 0.001);
    EXPECT_TRUE(g_board.usb.running);
    EXPECT_EQ(g_board.usb.reference_hz, 16000000u);
    // APB peripherals nobody enabled are still held in reset with their clock off;
    // the ones the board uses were enabled the proper way.
    EXPECT_FALSE(g_board.apb2enr & RCC_APB2ENR_SPI1EN);
    EXPECT_TRUE(g_board.apb2rstr & RCC_APB2RSTR_SPI1RST);
    EXPECT_FALSE(g_board.apb1enr1 & RCC_APB1ENR1_I2C1EN);
    EXPECT_TRUE(g_board.apb1rstr1 & RCC_APB1RSTR1_I2C1RST);
    EXPECT_TRUE(g_board.apb1enr1 & RCC_APB1ENR1_USART6EN);
    EXPECT_FALSE(g_board.apb1rstr1 & RCC_APB1RSTR1_USART6RST);
    EXPECT_TRUE(g_board.apb2enr & RCC_APB2ENR_SAI1EN);
    EXPECT_FALSE(g_board.apb2rstr & RCC_APB2RSTR_SAI1RST);
    EXPECT_TRUE(g_board.apb3enr & RCC_APB3ENR_SYSCFGEN);
    EXPECT_FALSE(g_board.apb3rstr & RCC_APB3RSTR_SYSCFGRST);
    // Both DMA controllers and all ten GPIO ports are clocked.
    EXPECT_TRUE(g_board.ahb1enr & RCC_AHB1ENR_GPDMA1EN);
    EXPECT_TRUE(g_board.ahb3enr & RCC_AHB3ENR_LPDMA1EN);
    EXPECT_EQ(g_board.ahb2enr1 & 0x3FFu, 0x3FFu);
    for (int line = 0; line < 16; line++) {
        EXPECT_EQ(g_board.exti_priority[line], 10u) << "EXTI" << line;
        EXPECT_TRUE(g_board.exti_enabled[line]) << "EXTI" << line;
    }
}

TEST_F(BootTest, EarlyDeinitGivesTheBusesBack) {
    g_run_deinit = true;
    auto r = boot("state");
    ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;
    ASSERT_TRUE(g_board_after_deinit.taken);
    const BoardSnapshot& s = g_board_after_deinit;
    // Every APB peripheral clocked and out of reset, ports and DMA off.
    EXPECT_TRUE(s.apb2enr & RCC_APB2ENR_SPI1EN);
    EXPECT_EQ(s.apb1rstr1, 0u);
    EXPECT_EQ(s.apb2rstr, 0u);
    EXPECT_EQ(s.apb3rstr, 0u);
    EXPECT_TRUE(s.apb1enr1 & RCC_APB1ENR1_I2C1EN);
    EXPECT_EQ(s.ahb2enr1 & 0x3FFu, 0u);
    EXPECT_FALSE(s.ahb1enr & RCC_AHB1ENR_GPDMA1EN);
    EXPECT_FALSE(s.ahb3enr & RCC_AHB3ENR_LPDMA1EN);
}

TEST_F(BootTest, DebugFlagAndBootModeComeFromTheRecord) {
    vantrel_sim::MachineOptions options;
    options.debug_flag = true;
    options.boot_mode = 1;
    auto r = boot("state", options);
    auto lines = parse_lines(r.log);
    auto msgs = messages(lines);
    EXPECT_EQ(count(msgs, "Boot mode 1"), 1);
    EXPECT_EQ(count(msgs, "Starting service TestSrvA"), 1);
    EXPECT_EQ(count(msgs, "Starting service TestSrvB"), 1);
    EXPECT_EQ(count(msgs, "Data was reset"), 0);
    for (const auto& l : lines)
        if (l.message.rfind("Starting service", 0) == 0) {
            EXPECT_EQ(l.level, "D");
        }
}

TEST_F(BootTest, RepeatRunsFromTheSameStateAreByteIdentical) {
    auto first = boot("a");
    ASSERT_TRUE(first.started);
    fs::copy(dir_ / "a", dir_ / "b", fs::copy_options::recursive);
    fs::copy(dir_ / "a", dir_ / "c", fs::copy_options::recursive);
    auto b = boot("b");
    auto c = boot("c");
    EXPECT_FALSE(b.log.empty());
    EXPECT_EQ(b.log, c.log);
    EXPECT_EQ(b.end_ns, c.end_ns);
}

TEST_F(BootTest, StartupHookRunsOnceAndItsThreadIsFreed) {
    auto r = boot("state");
    EXPECT_EQ(g_hook_runs, 1);
    ASSERT_NE(g_heap_in_hook, 0u);
    // The hook's thread object and its 1024-byte stack are back in the heap.
    EXPECT_GE(g_heap_after_hook, g_heap_in_hook + 1024) << r.log;
}

TEST_F(BootTest, StackGuardFollowsTheRunningTask) {
    auto r = boot("state");
    ASSERT_EQ(r.reason, VcpuStopCondition);
    // Each service saw the guard over the bottom of its own stack: enabled,
    // 32 bytes, and in a different place for the two threads.
    for (const auto& g : {g_guard_a, g_guard_b}) {
        EXPECT_EQ(g.rlar & 1u, 1u);
        EXPECT_EQ(g.rlar & ~0x1Fu, g.rbar & ~0x1Fu);
    }
    EXPECT_NE(g_guard_a.rbar & ~0x1Fu, g_guard_b.rbar & ~0x1Fu);
}

TEST_F(BootTest, ServiceThatReturnsHaltsTheSystem) {
    g_service_returns = true;
    auto r = boot("state");
    EXPECT_EQ(r.reason, VcpuStopHalt);
    EXPECT_NE(r.log.find("\x1b[0;31m[CRASH][TestSrvA] Service threads MUST NOT return"), std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("System halted. Connect debugger for more info"), std::string::npos) << r.log;
}

}  // namespace
