// The USB Power Delivery sink firmware on the virtual board, negotiating
// with the USB-C source model through UCPD1: one row per situation (offers,
// source faults, things happening during the run), each checking the
// requests the source saw, the sink's log lines and the contracts it
// reported. The sink runs in an event loop of its own thread, the way the
// power service hosts it; the report callback takes the power service's
// part of the policy (9 V once a 5 V contract stands and more than one
// capability is known).
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <mivo_hal/mivo_hal_dma.h>
#include <usb_pd/power_usb_pd.h>

#include <functional>
#include <string>
#include <vector>

#include "hal_machine.h"
#include "usb_c_port.h"
#include "usb_c_source.h"

namespace vc = vantrel_chip;
namespace vd = vantrel_devices;
namespace pd = vantrel_devices::pd;

namespace {

// ---- firmware side ---------------------------------------------------------------

struct Contract {
    // The voltage and current of one report; operator== lets the repeated-MessageID row compare
    // whole reports with EXPECT_EQ.
    uint32_t mv, ma;
    bool operator==(const Contract& o) const { return mv == o.mv && ma == o.ma; }
};

// State shared between the firmware callbacks, which get a null context, and run_row's checks
// after the run; run_sink resets it at the start of each run.
struct SinkHost {
    MivoEventLoop* loop;
    PowerUsbPd* pd;
    uint32_t stop_tick;
    // Holds the first 64 reports; later reports are dropped and report_count stops at 64.
    Contract reports[64];
    int report_count;
};
SinkHost host;

// Records the report, then applies the power service's policy: a 5 V contract with more than one
// known capability leads to a request for 9 V. With a single 5 V offer, nothing more is requested.
void on_report(void*, uint32_t mv, uint32_t ma) {
    if (host.report_count < 64) host.reports[host.report_count++] = {mv, ma};
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(host.pd, &caps);
    if (mv == 5000 && caps.cap_number > 1) power_usb_pd_request_power(host.pd, 9000, 0);
}

// Runs every 50 ticks and stops the loop once the tick reaches stop_tick, so a run can last up to
// one tick period longer than run_ms.
void on_tick(void*) {
    if (mivo_get_tick() >= host.stop_tick) mivo_event_loop_stop(host.loop);
}

// Channels other drivers hold before the sink starts (highest first).
uint32_t dma_channels_taken;

// Takes the channels other drivers would hold before the sink allocates, so the sink's DMA gets
// what is left. The message queue, report callback and tick are set up before start so that
// anything the sink posts or reports while starting is handled and recorded. Returns only when
// on_tick stops the loop.
void run_sink(uint32_t run_ms) {
    mivo_log_set_level(MivoLogLevelDebug);
    for (uint32_t i = 0; i < dma_channels_taken; i++) {
        uint32_t channel;
        mivo_check(mivo_hal_dma_allocate_gpdma_channel(&channel));
    }
    host = SinkHost{};
    host.stop_tick = mivo_get_tick() + run_ms;
    host.loop = mivo_event_loop_alloc();
    MivoMessageQueue* queue = nullptr;
    host.pd = power_usb_pd_alloc(&queue);
    mivo_event_loop_subscribe_message_queue(host.loop, queue, MivoEventLoopEventIn, power_usb_pd_msg_handler, host.pd);
    power_usb_pd_set_report_callback(host.pd, on_report, nullptr);
    mivo_event_loop_tick_set(host.loop, 50, on_tick, nullptr);
    power_usb_pd_start(host.pd);
    mivo_event_loop_run(host.loop);
    MIVO_LOG_I("PdTest", "end of run");
}

// ---- host side --------------------------------------------------------------------

// Something the source does at a moment of the run.
struct Action {
    // Milliseconds since the sink's thread began, not since the test began.
    uint64_t at_ms;
    std::function<void(vd::UsbCSource&)> act;
};

struct Row {
    const char* name;
    const char* offers;
    // As the Ping rows name them, 2 stands for revision 3.0 and 1 for revision 2.0.
    uint8_t revision = 2;
    vd::UsbCSourceFaults faults = {};
    bool plugged = true;  // false: the cable comes in with the first action
    std::vector<Action> actions = {};
    uint32_t run_ms = 3000;
    uint32_t dma_channels_taken = 0;
    // Compared as hex text, so a mismatch prints both lists in full.
    std::vector<uint32_t> requests = {};  // every Request object the source saw, in order
    Contract last_report = {};            // the contract in force at the end
    std::vector<const char*> log_has = {};    // lines (parts of them) the log must show
    std::vector<const char*> log_lacks = {};  // and must not
    std::function<void(const Row&, vd::UsbCSource&, const std::string& log)> more = nullptr;
};

// Each value becomes eight upper-case hex digits and a space; {0x1304B12C} gives "1304B12C ".
std::string text(const std::vector<uint32_t>& v) {
    std::string s;
    char buf[16];
    for (uint32_t x : v) {
        snprintf(buf, sizeof buf, "%08X ", x);
        s += buf;
    }
    return s;
}

// Restarts the search one character after each hit, so overlapping occurrences are counted too.
int count(const std::string& log, const std::string& what) {
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
}

// Pairs an action with its source so both can pass through the single void* context of a scheduled
// event.
struct Fired {
    vd::UsbCSource* source;
    const Action* action;
};

void run_row(const Row& row) {
    SCOPED_TRACE(row.name);
    hal_test::ChipSession session;
    vd::UsbCSourceConfig cfg;
    std::string err;
    ASSERT_TRUE(pd::parse_offers(row.offers, &cfg.offers, &err)) << err;
    cfg.revision = row.revision;
    vd::UsbCSource source(cfg);
    source.set_faults(row.faults);
    // Rows with plugged false attach the source from inside one of their actions instead.
    if (row.plugged) {
        vc::chip_ucpd_attach(&source);
        source.attach(vc::chip_ucpd_port());
    }
    std::vector<Fired> fired;
    // Reserving first keeps the vector from reallocating while it fills, so the &f pointers handed
    // to the scheduler stay valid for the whole run.
    fired.reserve(row.actions.size());
    for (const Action& a : row.actions) fired.push_back({&source, &a});
    // Scheduled from inside the run, at their time since the sink's thread began.
    auto schedule_actions = [&] {
        for (Fired& f : fired) {
            vcpu_event_schedule(
                vcpu_time_ns() + f.action->at_ms * 1000000ULL,
                [](void* ctx) {
                    auto* f = static_cast<Fired*>(ctx);
                    f->action->act(*f->source);
                },
                &f);
        }
    };
    dma_channels_taken = row.dma_channels_taken;
    hal_test::RunOptions options;
    // The row's run time plus a 60 s margin, in ns: 3000 ms gives 63e9 ns. A run that hits this
    // limit stops for a reason other than VcpuStopCondition and fails the next check.
    options.limit_ns = (row.run_ms + 60000ULL) * 1000000ULL;
    hal_test::RunResult r = hal_test::run(
        [&] {
            schedule_actions();
            run_sink(row.run_ms);
        },
        options);
    // On failure, prints the crash report and the last 4000 characters of the log.
    EXPECT_EQ(r.reason, VcpuStopCondition) << hal_test::crash_report(r.log) << r.log.substr(r.log.size() > 4000 ? r.log.size() - 4000 : 0);

    std::vector<uint32_t> seen;
    for (const auto& q : source.requests()) seen.push_back(q.raw);
    EXPECT_EQ(text(seen), text(row.requests));
    // Checked with ASSERT so that reading the last report below stays in range.
    ASSERT_GT(host.report_count, 0);
    EXPECT_EQ(host.reports[host.report_count - 1].mv, row.last_report.mv);
    EXPECT_EQ(host.reports[host.report_count - 1].ma, row.last_report.ma);
    for (const char* line : row.log_has) EXPECT_NE(r.log.find(line), std::string::npos) << "missing: " << line;
    for (const char* line : row.log_lacks) EXPECT_EQ(r.log.find(line), std::string::npos) << "unexpected: " << line;
    if (row.more) row.more(row, source, r.log);
    // The chip is pointed away from the source before the source detaches and goes out of scope.
    vc::chip_ucpd_attach(nullptr);
    source.detach();
}

constexpr uint32_t k5V3A = 0x1304B12C;   // fixed, position 1, 3 A
constexpr uint32_t k9V3A_2 = 0x2304B12C; // fixed, position 2, 3 A
constexpr uint32_t k9V3A_3 = 0x3304B12C; // fixed, position 3, 3 A

}  // namespace

TEST(PdSink, NegotiatesWhatTheSourceOffers) {
    const Row rows[] = {
        {.name = "5 V only (its 5 A field taken as 3 A): no 9 V request",
         .offers = "5V5A",
         .requests = {k5V3A},
         .last_report = {5000, 3000},
         .log_has = {"Request fixed cap 1"},
         .log_lacks = {"Request fixed cap 2", "Unsupported", "HRST"}},
        {.name = "fixed 5/9/15 V: 9 V follows the 5 V contract",
         .offers = "5V3A,9V3A,15V3A",
         .requests = {k5V3A, k9V3A_2},
         .last_report = {9000, 3000},
         .log_has = {"Request fixed cap 1", "Request fixed cap 2"},
         .log_lacks = {"Request fixed cap 3", "HRST"},
         .more = [](const Row&, vd::UsbCSource& s, const std::string&) { EXPECT_EQ(s.vbus_mv(), 9000u); }},
        {.name = "fixed, variable and PPS: the variable object is skipped, 9 V from the PPS range",
         .offers = "5V3A,VAR5-12V2A,PPS3.3-11V3A",
         .requests = {k5V3A, 0x3303843C},
         .last_report = {9000, 3000},
         .log_has = {"Request PPS cap 3"},
         .more = [](const Row&, vd::UsbCSource& s, const std::string&) { EXPECT_TRUE(s.pps_contract()); }},
        {.name = "the sink's DMA gets the last free channels, 1 and 0: channel 0 is a channel like any other",
         .offers = "5V3A,9V3A",
         .dma_channels_taken = 10,
         .requests = {k5V3A, k9V3A_2},
         .last_report = {9000, 3000}},
        {.name = "two 9 V objects: the later one",
         .offers = "5V3A,9V2A,9V3A",
         .requests = {k5V3A, k9V3A_3},
         .last_report = {9000, 3000},
         .log_has = {"Request fixed cap 3"}},
        {.name = "a source that never answers: Type-C current at 5 V",
         .offers = "5V3A",
         .faults = {.silent = true},
         .requests = {},
         .last_report = {5000, 3000},
         .log_lacks = {"Request fixed"}},
    };
    // Rows run one after another, each with its own chip session and source.
    for (const Row& row : rows) run_row(row);
}

TEST(PdSink, AnswersPingAndKeepsPpsAlive) {
    const Row rows[] = {
        {.name = "revision 3.0 Ping: Not_Supported",
         .offers = "5V3A",
         .actions = {{2000, [](vd::UsbCSource& s) { s.send_control(pd::kPing); }}},
         .requests = {k5V3A},
         .last_report = {5000, 3000},
         .log_has = {"Unsupported control msg 5"},
         .more =
             [](const Row&, vd::UsbCSource& s, const std::string&) {
                 EXPECT_EQ(s.message_types(false), std::vector<uint8_t>{pd::kNotSupported});
                 EXPECT_EQ(s.hard_resets_sent(), 0);
             }},
        {.name = "revision 2.0 Ping: Reject",
         .offers = "5V3A",
         .revision = 1,
         .actions = {{2000, [](vd::UsbCSource& s) { s.send_control(pd::kPing); }}},
         .requests = {k5V3A},
         .last_report = {5000, 3000},
         .log_has = {"Unsupported control msg 5"},
         .more =
             [](const Row&, vd::UsbCSource& s, const std::string&) {
                 EXPECT_EQ(s.message_types(false), std::vector<uint8_t>{pd::kReject});
             }},
        {.name = "Get_Sink_Cap: both sink objects",
         .offers = "5V3A",
         .actions = {{2000, [](vd::UsbCSource& s) { s.send_control(pd::kGetSinkCap); }}},
         .requests = {k5V3A},
         .last_report = {5000, 3000},
         .more =
             [](const Row&, vd::UsbCSource& s, const std::string&) {
                 ASSERT_EQ(s.message_types(true), (std::vector<uint8_t>{pd::kRequest, pd::kSinkCapabilities}));
                 const auto& m = s.messages().back();
                 ASSERT_EQ(m.objects.size(), 2u);
                 EXPECT_EQ(m.objects[0], 0x0401912Cu);
                 EXPECT_EQ(m.objects[1], 0x0402D12Cu);
             }},
        {.name = "PPS contract: a keep-alive request every 10 s, its PS_RDY not reported",
         .offers = "5V3A,PPS3.3-11V3A",
         .run_ms = 36000,
         .requests = {k5V3A, 0x2303843C, 0x2303843C, 0x2303843C, 0x2303843C},
         .last_report = {9000, 3000},
         .log_lacks = {"HRST"},
         .more =
             [](const Row&, vd::UsbCSource& s, const std::string&) {
                 // Starts at 2 because the first request is the 5 V one and the second starts the
                 // PPS contract. In 36 s, three keep-alives follow it at 10 s intervals, each
                 // within 50 ms.
                 const auto& q = s.requests();
                 for (size_t i = 2; i < q.size(); i++) {
                     uint64_t gap = q[i].at_ns - q[i - 1].at_ns;
                     EXPECT_NEAR(double(gap), 10e9, 50e6) << "keep-alive " << i;
                 }
                 EXPECT_EQ(s.hard_resets_sent(), 0);
                 int nine = 0;
                 // Exactly one 9 V report means the PS_RDY after each keep-alive was not reported.
                 for (int i = 0; i < host.report_count; i++) nine += host.reports[i].mv == 9000;
                 EXPECT_EQ(nine, 1);
             }},
        {.name = "three hard resets: passive mode at the Type-C current",
         .offers = "5V3A,9V3A",
         .faults = {.answer = vd::RequestAnswer::HardReset},
         .run_ms = 6000,
         .requests = {k5V3A, k5V3A, k5V3A},
         .last_report = {5000, 3000},
         .log_has = {"Fallback to passive mode"},
         .more =
             [](const Row&, vd::UsbCSource& s, const std::string& log) {
                 // Three HRST log lines match the three hard resets the source sent before the
                 // sink gives up.
                 EXPECT_EQ(count(log, "HRST"), 3);
                 EXPECT_EQ(s.hard_resets_sent(), 3);
                 EXPECT_GT(s.caps_sent(), 3);  // offers go on, unanswered
             }},
    };
    for (const Row& row : rows) run_row(row);
}

// The sink's own faults: each row fails on the behaviour they replace.
TEST(PdSink, SurvivesWhatTheWireDoes) {
    // Each row sets up one situation on the wire and checks how the sink handles it.
    const Row rows[] = {
        {.name = "a discarded request gives the transmitter back (the source's hard reset brings a new offer)",
         .offers = "5V3A,9V3A",
         .faults = {.collisions = 1},
         .requests = {k5V3A, k9V3A_2},
         .last_report = {9000, 3000},
         .log_has = {"HRST"},
         .log_lacks = {"Tx busy", "Tx stalled"}},
        {.name = "the interrupt's GoodCRC does not take the thread's message or buffer",
         .offers = "5V3A",
         .actions = {{2000, [](vd::UsbCSource& s) { s.send_control(pd::kGetSinkCap); }},
                     {2100, [](vd::UsbCSource& s) { s.send_control(pd::kPing); }}},
         .requests = {k5V3A},
         .last_report = {5000, 3000},
         .more =
             [](const Row&, vd::UsbCSource& s, const std::string&) {
                 EXPECT_EQ(s.message_types(true), (std::vector<uint8_t>{pd::kRequest, pd::kSinkCapabilities}));
                 EXPECT_EQ(s.message_types(false), std::vector<uint8_t>{pd::kNotSupported});
                 for (const auto& m : s.messages()) EXPECT_FALSE(m.repeated);
                 EXPECT_EQ(s.hard_resets_sent(), 0);
             }},
        {.name = "nothing on the CC lines at start: the wait ends, a cable plugged later is found",
         .offers = "5V3A,9V3A",
         .plugged = false,
         .actions = {{1500,
                      [](vd::UsbCSource& s) {
                          vc::chip_ucpd_attach(&s);
                          s.attach(vc::chip_ucpd_port());
                      }}},
         .run_ms = 4000,
         .requests = {k5V3A, k9V3A_2},
         .last_report = {9000, 3000},
         .log_has = {"No Type-C event", "CC change line:1 level:3"}},
        {.name = "a frame shorter than its header counts is dropped, not parsed from stale bytes",
         .offers = "5V3A,9V3A,15V3A",
         .actions = {{2000,
                      [](vd::UsbCSource& s) {
                          vd::UsbCSourceFaults f;
                          f.short_caps = 1;
                          s.set_faults(f);
                          // From now on the source offers one object; with short_caps, the next
                          // offer's header counts 2 objects while its 6 bytes carry only the
                          // header and one object. The sink drops that frame, and its third
                          // request is 5 V against the new offer.
                          s.set_offers({pd::fixed(5000, 3000)});
                      }}},
         .run_ms = 4000,
         .requests = {k5V3A, k9V3A_2, k5V3A},
         .last_report = {5000, 3000},
         .log_has = {"Rx length 6 does not match 2 objects"},
         .log_lacks = {"HRST"}},
        {.name = "a repeated MessageID (our GoodCRC went unseen) is handled once",
         .offers = "5V3A,9V3A",
         .faults = {.ignore_goodcrc = 1, .ignore_goodcrc_of = pd::kPsRdy},
         .requests = {k5V3A, k9V3A_2},
         .last_report = {9000, 3000},
         .more =
             [](const Row&, vd::UsbCSource&, const std::string&) {
                 // The Type-C current on attach, the 5 V contract, the 9 V contract: once each.
                 ASSERT_EQ(host.report_count, 3);
                 EXPECT_EQ(host.reports[0], (Contract{5000, 3000}));
                 EXPECT_EQ(host.reports[1], (Contract{5000, 3000}));
                 EXPECT_EQ(host.reports[2], (Contract{9000, 3000}));
             }},
        {.name = "damaged frames are errors, not messages",
         .offers = "5V3A",
         .actions = {{500,
                      [](vd::UsbCSource& s) {
                          vd::UsbCSourceFaults f;
                          // The count of 2 applies from the moment the faults are set, which is
                          // 500 ms into the run.
                          f.garbage = 2;  // the first two frames after the sink's hard reset
                          s.set_faults(f);
                      }}},
         .requests = {k5V3A},
         .last_report = {5000, 3000},
         .log_has = {"Rx error"}},
    };
    for (const Row& row : rows) run_row(row);
}
