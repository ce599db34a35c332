// The power service in the image on the virtual board, beside the storage
// service, with a test client as third service: start-up lines, the battery
// picture, the charger's interrupt line, bus failures in the refresh, the
// contract hook of the USB PD sink, power-off and every reboot mode, each
// ending the run as the hardware would, with storage flushed first.
#include <gtest/gtest.h>

#include <applications.h>
#include <bq25798.h>
#include <card_layout.h>
#include <machine.h>
#include <mivo/core.h>
#include <power/power.h>
#include <si917.h>
#include <usb_c_source.h>
#include <storage/storage.h>
#include <storage/storage_service.h>
#include <vantrel_boot.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace vd = vantrel_devices;

// ---- the test image's service table ------------------------------------------
// Host-side state, outside firmware RAM, so it survives the power-on reset.
static std::function<void(Power*, Storage*)> g_scenario;
// Event types in the order the service published them, appended by record_event. SetUp clears it,
// and some scenarios clear it again partway so that only the events after that point are checked.
static std::vector<uint8_t> g_events;

// Pubsub callback on the power service's channel. It reads the message as a PowerEvent and keeps
// only its type; the context pointer is unused.
static void record_event(const void* message, void*) {
    g_events.push_back(static_cast<const PowerEvent*>(message)->type);
}

// Third service of the image. It opens the storage and power records, subscribes before running
// the scenario, then logs "Scenario done", which boot() uses as the default stop line. It then
// loops forever so that the service never returns.
static int32_t power_client(void*) {
    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    Power* power = static_cast<Power*>(mivo_record_open(RECORD_POWER));
    mivo_pubsub_subscribe(power_get_pubsub(power), record_event, nullptr);
    if (g_scenario) g_scenario(power, storage);
    MIVO_LOG_I("PowerClient", "Scenario done");
    for (;;) mivo_delay_ms(1000);
}

extern "C" {
// Services the image starts, each with its own stack size. power_client opens both records that
// the other two services provide.
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, VantrelInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, VantrelInternalApplicationFlagDefault},
    {power_client, "PowerClient", "power_client", 4096, VantrelInternalApplicationFlagDefault},
};
// Must equal the number of entries in VANTREL_SERVICES above.
const size_t VANTREL_SERVICES_COUNT = 3;
// The table holds one placeholder entry, but its count is zero, so no start hook is declared.
const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 0;
}

namespace {

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// The search restarts one byte past each hit, so overlapping matches count. For example, "aa" in
// "aaa" gives 2.
size_t count_of(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

// Writes a file and leaves it open: only the storage shutdown puts it on
// the card before the power goes.
void write_unclosed(Storage* storage, const char* path, const char* text) {
    // The handle is neither closed nor freed, so the write stays in the storage service until
    // something flushes it.
    File* file = storage_file_alloc(storage);
    EXPECT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    EXPECT_EQ(storage_file_write(file, text, strlen(text)), strlen(text));
}

class PowerService : public ::testing::Test {
protected:
    // Each test gets a directory keyed by process id and test name, removed first so an earlier
    // run's card image cannot leak in. The host-side globals are reset here because they outlive
    // the firmware. The battery starts at 3800 mV, and the charger model wraps it.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel-power-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        g_scenario = nullptr;
        g_events.clear();
        vd::BatteryConfig config;
        config.initial_mv = 3800;
        battery_ = std::make_unique<vd::Battery>(config);
        std::string error;
        ASSERT_TRUE(battery_->load(&error)) << error;
        charger_ = std::make_unique<vd::Bq25798>(battery_.get());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Fills the options every run needs. The state directory holds the card image that card_file
    // reads back, and the charger model is attached. Callers may set their own stop line and stop
    // time; only when they leave them empty or zero do the defaults of "Scenario done" and 30000
    // ms apply.
    vantrel_sim::MachineResult boot(vantrel_sim::MachineOptions options = {}) {
        options.state_dir = (dir_ / "state").string();
        options.echo_log = false;
        options.debug_flag = true;
        options.charger = charger_.get();
        if (options.stop_after_line.empty()) options.stop_after_line = "Scenario done";
        options.stop_after_line_ms = 200;
        if (options.stop_at_ms == 0) options.stop_at_ms = 30000;
        return vantrel_sim::machine_run(options, Reset_Handler);
    }

    // Reads one file out of the card image the run left behind, up to 256 bytes. A return code of
    // 1 gives "<missing>", and any other failure gives the reader's error text. This lets a failed
    // EXPECT_EQ show why.
    std::string card_file(const char* path) {
        unsigned char buffer[256];
        size_t size = 0;
        char error[128] = "";
        const std::string image = (dir_ / "state" / "card.img").string();
        const int rc = vantrel_card_layout_read_file(image.c_str(), path, buffer, sizeof buffer, &size, error,
                                                     sizeof error);
        if (rc != 0) return rc == 1 ? "<missing>" : std::string("<error: ") + error + ">";
        return std::string(reinterpret_cast<char*>(buffer), size);
    }

    fs::path dir_;
    std::unique_ptr<vd::Battery> battery_;
    std::unique_ptr<vd::Bq25798> charger_;
};

// The battery is at -10 °C with no USB input, so it discharges. The current is negative, no
// charging is reported, and the charger temperature lies between -20 and 0.
TEST_F(PowerService, StartsTheChargerAndKeepsThePicture) {
    battery_->set_temperature_c(-10.0);
    charger_->set_usb(vd::UsbInput::None);
    PowerInfo info = {};
    PowerPdInfo pd = {};
    bool usb = true, ready = false;
    uint32_t terminal_mv = 0;
    std::vector<std::pair<uint8_t, uint8_t>> pd_writes;
    g_scenario = [&](Power* power, Storage*) {
        mivo_delay_ms(1500);  // one refresh
        // The terminal voltage is taken from the battery model at the charger's present current.
        // The service's first reading must match it within 5 mV.
        terminal_mv = battery_->voltage_mv(charger_->battery_current_ma());
        power_get_info(power, &info);
        usb = power_is_usb_connected(power);
        ready = power_is_battery_ready(power);
        // The USB PD sink's contract hook sets the input limit.
        charger_->clear_writes();
        power_on_usb_pd_update(power, 5000, 1500);
        // Gives the service time to act on the update before its writes and PD info are read.
        mivo_delay_ms(50);
        pd_writes = charger_->writes();
        power_get_pd_info(power, &pd);
    };
    const auto r = boot();
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;
    // The last line is logged by the PD hook call, not by a negotiation.
    for (const char* line : {"Configuring interrupt source", "Initializing charger", "Charger is ready",
                             "Battery is present", "Running event loop", "USB PD Mode: 5.000V 1.500A"}) {
        EXPECT_TRUE(has(r.log, line)) << line << "\n" << r.log;
    }
    EXPECT_FALSE(has(r.log, "Initializing USB PD"));  // not charging: the sink is never started
    EXPECT_FALSE(usb);
    EXPECT_TRUE(ready);
    // The first refresh takes the reading as it is.
    EXPECT_NEAR(info.voltage_battery, static_cast<float>(terminal_mv), 5.0f);
    EXPECT_LT(info.current_battery, 0);
    EXPECT_LT(info.temperature_charger, 0.0f);
    EXPECT_GT(info.temperature_charger, -20.0f);
    EXPECT_GT(info.charge, 0);
    EXPECT_FALSE(info.is_charging);
    EXPECT_EQ(info.charge_ilim_battery, 1500u);
    // The first event from the first refresh is the charge amount update.
    EXPECT_EQ(g_events.front(), PowerEventChargeAmountUpdate);
    std::vector<std::pair<uint8_t, uint8_t>> want = {{0x06, 0x00}, {0x07, 0x96}};  // 150 x 10 mA
    EXPECT_EQ(pd_writes, want);
    EXPECT_EQ(pd.voltage_set, 5000u);
    EXPECT_EQ(pd.current_max, 1500u);
}

// The service's own sink against the USB-C source model: it starts once
// the charger reaches fast charge, takes 5 V, asks for 9 V when the source
// offers more, and each contract sets the charger's input limit.
TEST_F(PowerService, UsbPdContractsSetTheInputLimit) {
    namespace pd = vd::pd;
    // offers is parsed by pd::parse_offers and rp_state is passed to the source model. silent
    // makes the source ignore PD, and requests are the raw Request objects expected, in order.
    // input_limit_ma is what registers 0x06 and 0x07 must hold afterwards.
    struct Row {
        const char* offers;
        uint8_t rp_state;
        bool silent;
        std::vector<uint32_t> requests;  // raw Request objects the source saw
        const char* last_mode;
        uint32_t input_limit_ma;
    } rows[] = {
        {"5V3A", 3, false, {0x1304B12C}, "USB PD Mode: 5.000V 3.000A", 3000},
        {"5V3A,9V3A", 3, false, {0x1304B12C, 0x2304B12C}, "USB PD Mode: 9.000V 3.000A", 3000},
        {"5V3A,9V2A", 3, false, {0x1304B12C, 0x230320C8}, "USB PD Mode: 9.000V 2.000A", 2000},
        {"5V1.5A,9V3A,PPS3.3-11V3A", 3, false, {0x13025896, 0x2304B12C}, "USB PD Mode: 9.000V 3.000A", 3000},
        // No PD at all: after the hard resets the Type-C current (1.5 A) stands.
        {"5V3A,9V3A", 2, true, {}, "USB PD Mode: 5.000V 1.500A", 1500},
    };
    // Each row starts from an empty state directory with a default battery and a new charger, so
    // no contract or register carries over between rows.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.offers) + (row.silent ? " (silent)" : ""));
        fs::remove_all(dir_);
        battery_ = std::make_unique<vd::Battery>(vd::BatteryConfig{});
        std::string error;
        ASSERT_TRUE(battery_->load(&error)) << error;
        charger_ = std::make_unique<vd::Bq25798>(battery_.get());
        vd::UsbCSourceConfig config;
        ASSERT_TRUE(pd::parse_offers(row.offers, &config.offers, &error)) << error;
        config.rp_state = row.rp_state;
        vd::UsbCSource source(config);
        vd::UsbCSourceFaults faults;
        faults.silent = row.silent;
        source.set_faults(faults);
        // 6 seconds of virtual time covers the negotiation and, in the silent row, the hard
        // resets.
        g_scenario = [](Power*, Storage*) { mivo_delay_ms(6000); };
        vantrel_sim::MachineOptions options;
        // A USB-C input lets the charger reach fast charge, which is when the service starts its
        // sink.
        options.usb = vd::UsbInput::UsbC;
        options.usb_source = &source;
        const auto r = boot(options);
        ASSERT_TRUE(r.started) << r.error;
        ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;
        EXPECT_TRUE(has(r.log, "Initializing USB PD")) << r.log;
        std::vector<uint32_t> seen;
        for (const auto& request : source.requests()) seen.push_back(request.raw);
        EXPECT_EQ(seen, row.requests) << r.log;
        // rfind picks the final contract. The 9 V rows first log a 5 V mode, since their first
        // request is the 5 V one.
        const size_t last = r.log.rfind("USB PD Mode: ");
        ASSERT_NE(last, std::string::npos) << r.log;
        EXPECT_EQ(r.log.substr(last, strlen(row.last_mode)), row.last_mode) << r.log;
        // Register 0x06 is the high byte and 0x07 the low byte, in 10 mA steps. For example,
        // 0x01,0x2C gives 300 × 10 = 3000 mA.
        const uint32_t limit_ma = (uint32_t(charger_->reg(0x06)) << 8 | charger_->reg(0x07)) * 10u;
        EXPECT_EQ(limit_ma, row.input_limit_ma);
    }
}

TEST_F(PowerService, LowBatteryMovesTheStateWithEvents) {
    charger_->set_usb(vd::UsbInput::None);
    // 3280 mV open circuit is low enough that the first refresh moves the state from Normal to
    // Low.
    battery_->set_open_circuit_mv(3280);
    g_scenario = [](Power*, Storage*) { mivo_delay_ms(1500); };
    const auto r = boot();
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_TRUE(has(r.log, "Battery state transition: Normal -> Low")) << r.log;
    std::vector<uint8_t> states;
    // The filter keeps the event types numbered up to PowerEventBatteryCriticalStop, which here
    // are the battery state start and stop events.
    for (uint8_t e : g_events)
        if (e <= PowerEventBatteryCriticalStop) states.push_back(e);
    EXPECT_EQ(states, (std::vector<uint8_t>{PowerEventBatteryNormalStop, PowerEventBatteryLowStart}));
}

TEST_F(PowerService, UsbPlugIsSeenThroughTheInterruptLine) {
    charger_->set_usb(vd::UsbInput::None);
    bool before = true, after = false;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    std::vector<uint8_t> events;
    g_scenario = [&](Power* power, Storage*) {
        // Waits past the first refresh, so the plug happens between refreshes.
        mivo_delay_ms(1200);
        before = power_is_usb_connected(power);
        // Writes and events are cleared so that only the reaction to the plug is compared.
        charger_->clear_writes();
        g_events.clear();
        charger_->set_usb(vd::UsbInput::Plain5V);
        mivo_delay_ms(20);  // well before the next refresh
        after = power_is_usb_connected(power);
        writes = charger_->writes();
        events = g_events;
    };
    const auto r = boot();
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    // Exactly one event is published, the connection update.
    EXPECT_EQ(events, (std::vector<uint8_t>{PowerEventUsbConnectionStateUpdate}));
    // The input limit, then the ADC switched on again.
    std::vector<std::pair<uint8_t, uint8_t>> want = {{0x06, 0x00}, {0x07, 0x32}, {0x2E, 0x80}};
    EXPECT_EQ(writes, want);
    EXPECT_TRUE(has(r.log, "Charger Interrupt flags: ")) << r.log;
    EXPECT_TRUE(has(r.log, "\tVbus present")) << r.log;
}

TEST_F(PowerService, FailedRefreshesAreSkippedUntilTheChargerStaysSilent) {
    // Two refreshes without an answer: logged, skipped, then back to normal.
    g_scenario = [&](Power* power, Storage*) {
        // The first refresh succeeds. The next two fall inside the 2 s of refused transfers, which
        // matches the exact count of two failures below.
        mivo_delay_ms(500);
        charger_->nack_all = true;
        mivo_delay_ms(2000);
        charger_->nack_all = false;
        mivo_delay_ms(2000);
        PowerInfo info = {};
        power_get_info(power, &info);
        MIVO_LOG_I("PowerClient", "Battery %d mV", static_cast<int>(info.voltage_battery));
    };
    const auto glitch = boot();
    ASSERT_TRUE(glitch.started) << glitch.error;
    EXPECT_EQ(glitch.reason, VcpuStopCondition) << glitch.log;
    EXPECT_EQ(count_of(glitch.log, "Charger read failed"), 2u) << glitch.log;
    EXPECT_TRUE(has(glitch.log, "Charger read failed (2 in a row)")) << glitch.log;
    // A logged voltage of 3xxx mV shows that refreshes read the charger again once it answers.
    EXPECT_TRUE(has(glitch.log, "Battery 3")) << glitch.log;

    // A charger that never answers again stops the device after five.
    g_scenario = [&](Power*, Storage*) {
        mivo_delay_ms(500);
        charger_->nack_all = true;
        // 10 seconds of refused transfers is long enough for five refreshes in a row to fail.
        mivo_delay_ms(10000);
    };
    const auto silent = boot();
    // The flag is cleared straight after the run, before any ASSERT can leave the test early.
    charger_->nack_all = false;
    ASSERT_TRUE(silent.started) << silent.error;
    EXPECT_EQ(silent.reason, VcpuStopHalt) << silent.log;
    EXPECT_TRUE(has(silent.log, "Charger read failed (5 in a row)")) << silent.log;
    EXPECT_TRUE(has(silent.log, "Charger does not answer")) << silent.log;
}

TEST_F(PowerService, PowerOffFlushesStorageAndCutsThePower) {
    g_scenario = [](Power* power, Storage* storage) {
        // The file is still open when power_off is called, so its text on the card can only come
        // from the storage shutdown.
        write_unclosed(storage, "/ext/last_words.txt", "written just before power-off");
        power_off(power);
    };
    const auto r = boot();
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.reason, VcpuStopPowerOff) << r.log;
    // The machine reports a power-off as exit status 4.
    EXPECT_EQ(vantrel_sim::machine_exit_status(r.reason), 4);
    // Ship mode is the charger action that cuts the power.
    EXPECT_EQ(charger_->action(), vd::ChargerAction::ShipMode);
    EXPECT_EQ(card_file("/ext/last_words.txt"), "written just before power-off");
}

TEST_F(PowerService, PowerOffThatDoesNotHappenEndsInAReset) {
    g_scenario = [&](Power* power, Storage* storage) {
        write_unclosed(storage, "/ext/last_words.txt", "still written");
        // The ship mode command is refused, so the power stays on and the service falls back to a
        // reset after waiting.
        charger_->nack_all = true;  // the switch never reaches the charger
        power_off(power);
    };
    const auto r = boot();
    charger_->nack_all = false;
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.reason, VcpuStopReset) << r.log;
    // The machine reports a reset as exit status 3.
    EXPECT_EQ(vantrel_sim::machine_exit_status(r.reason), 3);
    EXPECT_TRUE(has(r.log, "Power is still on after 2000 ms, resetting")) << r.log;
    // Storage is flushed before the power switch is tried, so the text reaches the card even
    // though power-off fails.
    EXPECT_EQ(card_file("/ext/last_words.txt"), "still written");
}

// The two Si917-only modes leave the main image running, so the run ends on "Scenario done". Only
// the Si917 DFU mode opens a bootloader session on the Si917 model. The U5 DFU mode halts after
// logging its jump.
TEST_F(PowerService, RebootModesEndTheRunAsTheHardwareWould) {
    struct Row {
        PowerRebootMode mode;
        VcpuStopReason reason;
        bool storage_flushed;
        int bootloader_sessions;
        const char* line;  // in the log, or ""
    } rows[] = {
        {PowerRebootHardware, VcpuStopReset, true, 0, ""},
        {PowerRebootNormal, VcpuStopReset, true, 0, ""},
        {PowerRebootNormalU5, VcpuStopReset, true, 0, ""},
        {PowerRebootNormal917, VcpuStopCondition, false, 0, "Scenario done"},
        {PowerRebootDfuU5, VcpuStopHalt, true, 0, "Jump to 0xbf90000"},
        {PowerRebootDfu917, VcpuStopCondition, false, 1, "Scenario done"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("mode " + std::to_string(row.mode));
        // The directory is removed for every row, so a file flushed by an earlier row cannot
        // satisfy a later row's check.
        fs::remove_all(dir_);
        vd::Si917 si917;
        std::string error;
        ASSERT_TRUE(si917.load(&error)) << error;
        charger_->clear_writes();
        // The lambda captures row by reference. This holds because boot() runs it within the same
        // loop iteration.
        g_scenario = [&](Power* power, Storage* storage) {
            write_unclosed(storage, "/ext/before_reboot.txt", "flushed");
            power_reboot(power, row.mode);
        };
        vantrel_sim::MachineOptions options;
        options.si917 = &si917;
        const auto r = boot(options);
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.reason, row.reason) << r.log;
        // The coprocessor-only modes leave storage running (and the file open).
        if (row.storage_flushed) {
            EXPECT_EQ(card_file("/ext/before_reboot.txt"), "flushed") << r.log;
        }
        // Counts the bootloader sessions the Si917 model saw during this row's run.
        EXPECT_EQ(static_cast<int>(si917.sessions().size()), row.bootloader_sessions);
        if (row.line[0] != '\0') {
            EXPECT_TRUE(has(r.log, row.line)) << r.log;
        }
        if (row.mode == PowerRebootHardware) {
            // A hardware reboot is carried out by the charger cycling the power.
            EXPECT_EQ(charger_->action(), vd::ChargerAction::PowerCycle);
        }
    }
}

}  // namespace
