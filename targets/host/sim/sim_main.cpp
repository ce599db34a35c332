// vantrel-sim: boots the updater firmware on the virtual board and prints the
// serial log. The exit statuses are listed in usage() below.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vantrel_boot.h>

#include "card_layout.h"
#include "machine.h"
#include "sweep.h"
#include "demo.h"
#include "progress.h"
#include "report.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

// The memory manager's figures, read by the run report once a run has stopped.
extern "C" size_t xPortGetTotalHeapSize(void);
// Both are declared with C linkage so the kernel's definitions link in. main wraps them in
// captureless lambdas because MachineOptions holds plain function pointers.
extern "C" size_t xPortGetMinimumEverFreeHeapSize(void);

namespace {

// Prints the whole help text: to stdout for -h/--help, and to stderr after an unknown option.
void usage(FILE* out) {
    std::fputs(
        "usage: vantrel-sim [options]\n"
        "  without --state: the demo — builds ./vantrel-demo (a card with an update package, boot\n"
        "  mode Update) when it is missing and runs the update on a fresh copy of it, through the\n"
        "  reset into the new firmware and its summary; one line per stage on stdout, the serial\n"
        "  log in ./vantrel-demo/run/serial.log, the run report in ./vantrel-demo/run/report.json\n"
        "  and the panels' pictures in ./vantrel-demo/run/frames\n"
        "  --state DIR         state folder (default ./sim-state; created fresh on first use;\n"
        "                      one run at a time: a folder in use is refused)\n"
        "  --stop-at-ms N      stop when the virtual tick reaches N ms\n"
        "  --stop-on-line TEXT stop as soon as the log line holding TEXT is out\n"
        "  --stop-after-ms N   with --stop-on-line: run N ms of virtual time more after the line\n"
        "                      (the screens a line announces are drawn after it)\n"
        "                      (both given: whichever comes first; neither: 1000 ms of\n"
        "                      virtual time after \"Startup complete\")\n"
        "  --debug-flag        set the debug flag in the non-volatile record before boot\n"
        "  --boot-mode N       write boot mode N into the non-volatile record before boot\n"
        "  --otp1-target N     provision the OTP identity block 1 with hardware target N\n"
        "  --log-file FILE     also write the serial log to FILE\n"
        "  --quiet             do not copy the serial log to stdout\n"
        "  --report FILE       write a JSON report of the run: the update's stages with their\n"
        "                      virtual start and end, its progress events, the result, the error\n"
        "                      message and code, what the models counted, heap peak, wall time\n"
        "  --progress          one line per update stage with a bar on stdout (the demo's default;\n"
        "                      the serial log then goes only to --log-file)\n"
        "  --realtime          never run ahead of the wall clock\n"
        "  --factory-new       make the new state a part fresh from the factory: its option\n"
        "                      bytes still have the PA15 pull-up on, so the first boot corrects\n"
        "                      them and ends in the reset that reloads them (exit 3); refused\n"
        "                      when the folder already holds a state\n"
        "  --lse-broken        fault: the 32 kHz crystal never starts (this run only)\n"
        "  --card IMG          use this card image (default: card.img in the state folder,\n"
        "                      made in the device's layout when missing)\n"
        "  --card-size SIZE    size of a card made for a new state (1G, 512M or sectors; default 1G)\n"
        "  --emmc              an eMMC device in the slot instead of an SD card\n"
        "  --si917-install-ms N  how long the Si917 bootloader takes to install an image\n"
        "                      (default 3000); installed images are kept in the state folder\n"
        "  --usb none|5v|pd:LIST  the USB input (default 5v: a plain 5 V source; pd:5V3A,9V3A,PPS3.3-11V3A:\n"
        "                      a USB-C source with USB Power Delivery offering those objects)\n"
        "  --battery MV        the battery's voltage at power-on (default: the charge the state\n"
        "                      kept, 3800 mV for a new state)\n"
        "  --no-battery        no battery on the charger (needs USB input)\n"
        "  --fault NAME[:ARG]  a fault of this run (repeatable; --fault help lists them)\n"
        "  --boot-stage        let the boot stage decide at power-on too (by default the updater\n"
        "                      starts at power-on, as if a debugger had loaded it); after every\n"
        "                      reset it decides anyway: the updater runs again when the boot\n"
        "                      mode is Update and the card holds /ext/.update_session.json,\n"
        "                      otherwise the installed firmware boots and the run ends\n"
        "  --no-back-panel     the back OLED panel is not fitted (no frame-sync pulses)\n"
        "  --frames DIR        write a PNG of each panel into DIR whenever it changes\n"
        "                      (<panel>_<n>_<virtual us>us.png) and <panel>_last.png at the end\n"
        "  --view              show the panels live in the terminal (24-bit colour)\n"
        "\n"
        "usage: vantrel-sim sweep --state START [options above] [sweep options]\n"
        "  power-cut sweep: a clean update from the start state (never changed) counts every\n"
        "  card block write and flash operation and marks every 100 ms of virtual time; then\n"
        "  for each chosen point the update runs again from the start state, loses its power\n"
        "  there, powers on again and must end in the clean run's state (installed firmware,\n"
        "  every file of /ext, session file gone, fsck.exfat -n clean)\n"
        "  --all | --points N  every point, or N spread evenly (default 20)\n"
        "  --jobs N            points run in N processes at once (default 1)\n"
        "  --shard I/N         only this machine's share of the points (I from 1 to N)\n"
        "  --only POINT        one point (op:N or ms:T), to replay a failure\n"
        "  --report FILE       JSON report of the failing points with the command replaying each\n"
        "  --junit FILE        JUnit report\n"
        "  --work DIR          scratch folder (default START.sweep)\n"
        "  --no-progress, --no-fsck\n"
        "  exit status: 0 every point ends like the clean run, 9 some do not, 1 setup error\n"
        "exit status:\n"
        "  0  the stop condition was reached\n"
        "  1  setup error (state folder unusable or in use, log file cannot be opened)\n"
        "  2  bad usage\n"
        "  3  the installed firmware booted: the firmware reset the device (or, with\n"
        "     --boot-stage, there was no update at power-on) and the boot stage found no\n"
        "     update to run; the summary of what is installed is on stdout\n"
        "  4  the firmware powered the device off, or the power was cut (--fault power-cut-*)\n"
        "  5  halt: the firmware crashed (report on the log) or the core stopped for good\n"
        "  6  idle: nothing left to happen before the stop condition (every task waits\n"
        "     for something that no timer or device will bring)\n"
        "  7  hang: the firmware polls a register bit that nothing can change any more\n"
        "     (named on stderr)\n"
        "  8  the log or a panel picture could not be written (stdout, --log-file or\n"
        "     --frames); the run's own\n"
        "     outcome is on stderr\n",
        out);
}

// Accepts only a decimal text that strtoull consumes completely, is not above max and does not
// begin with '-'. *out is left untouched on failure. For example, "300" with max 255 and "12ms"
// are both refused. An overflowing text returns ULLONG_MAX, which is above every max used here.
bool parse_number(const char* text, unsigned long long max, unsigned long long* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // The '-' test also refuses "-0", which strtoull would read as 0 and which passes the range
    // test.
    if (*end || v > max || text[0] == '-') return false;
    *out = v;
    return true;
}

}  // namespace

// Parses the options, checks how they combine, and picks one of three modes: sweep, the demo (no
// --state) or a plain run. It then runs the machine through every reset, writes the optional
// report and returns the status listed in usage().
int main(int argc, char** argv) {
    vantrel_sim::MachineOptions options;
    // stop_given records whether the user chose any stop condition; the defaults at the end of
    // parsing depend on it.
    bool stop_given = false;
    // -1 means --stop-after-ms was not given. The value is applied only after the defaults have
    // settled which line it counts from.
    int64_t stop_after_ms = -1;
    bool state_given = false;
    bool progress = false;
    std::string report;
    // "sweep" must be the first argument, and its options are then read from argv[2].
    const bool sweep = argc > 1 && std::string(argv[1]) == "sweep";
    vantrel_sim::SweepOptions sweep_options;
    sweep_options.self = argv[0];
    const char* frames_dir = nullptr;
    // In the demo this string owns the text frames_dir points to, so it has to live as long as
    // frames_dir is used.
    std::string demo_frames;
    bool view_terminal = false;

    for (int i = sweep ? 2 : 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the option's value by moving i past it. A missing value ends the program with
        // status 2 at once; std::exit is used because a lambda cannot return from main.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vantrel-sim: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        unsigned long long n = 0;
        if (arg == "--state") {
            options.state_dir = value("--state");
            state_given = true;
        } else if (arg == "--stop-at-ms") {
            // 0 is refused because MachineOptions reads a stop_at_ms of 0 as no limit. 2^40 ms is
            // the upper bound.
            if (!parse_number(value("--stop-at-ms"), 1ULL << 40, &n) || n == 0) {
                std::fprintf(stderr, "vantrel-sim: --stop-at-ms needs a positive number of milliseconds\n");
                return 2;
            }
            options.stop_at_ms = n;
            stop_given = true;
        } else if (arg == "--stop-on-line") {
            options.stop_after_line = value("--stop-on-line");
            // The extra time is reset to 0, so the run stops at the line itself rather than after
            // the default 1000 ms. A later --stop-after-ms can raise it again.
            options.stop_after_line_ms = 0;
            stop_given = true;
            if (options.stop_after_line.empty()) {
                std::fprintf(stderr, "vantrel-sim: --stop-on-line needs a text\n");
                return 2;
            }
        } else if (arg == "--stop-after-ms") {
            // Unlike --stop-at-ms, 0 is allowed here and means stop right at the line.
            if (!parse_number(value("--stop-after-ms"), 1ULL << 40, &n)) {
                std::fprintf(stderr, "vantrel-sim: --stop-after-ms needs a number of milliseconds\n");
                return 2;
            }
            stop_after_ms = static_cast<int64_t>(n);
        } else if (arg == "--debug-flag") {
            options.debug_flag = true;
        } else if (arg == "--boot-mode") {
            if (!parse_number(value("--boot-mode"), 255, &n)) {
                std::fprintf(stderr, "vantrel-sim: --boot-mode needs a number from 0 to 255\n");
                return 2;
            }
            options.boot_mode = static_cast<int>(n);
        } else if (arg == "--otp1-target") {
            if (!parse_number(value("--otp1-target"), 255, &n)) {
                std::fprintf(stderr, "vantrel-sim: --otp1-target needs a number from 0 to 255\n");
                return 2;
            }
            options.otp1_target = static_cast<int>(n);
        } else if (arg == "--log-file") {
            options.log_file = value("--log-file");
        } else if (arg == "--quiet") {
            options.echo_log = false;
        } else if (!sweep && arg == "--report") {
            report = value("--report");
        } else if (arg == "--progress") {
            progress = true;
        } else if (arg == "--realtime") {
            options.realtime = true;
        } else if (arg == "--factory-new") {
            options.factory_new = true;
        } else if (arg == "--lse-broken") {
            options.lse_broken = true;
        } else if (arg == "--card") {
            options.card_slot.image = value("--card");
        } else if (arg == "--card-size") {
            uint64_t sectors = 0;
            // The size becomes a sector count, which must lie within vcard's
            // kMinSectors..kMaxSectors; the message gives that range as 259M to 2T.
            if (!vcard::parse_size(value("--card-size"), &sectors) || sectors < vcard::kMinSectors ||
                sectors > vcard::kMaxSectors) {
                std::fprintf(stderr, "vantrel-sim: --card-size needs a size from 259M to 2T (1G, 512M or sectors)\n");
                return 2;
            }
            options.card_slot.new_card_sectors = sectors;
        } else if (arg == "--emmc") {
            options.card_slot.emmc = true;
        } else if (arg == "--si917-install-ms") {
            if (!parse_number(value("--si917-install-ms"), 3600000, &n)) {
                std::fprintf(stderr, "vantrel-sim: --si917-install-ms needs milliseconds from 0 to 3600000\n");
                return 2;
            }
            options.si917_install_ms = n;
        } else if (arg == "--usb") {
            std::string v = value("--usb");
            if (v == "none") {
                options.usb = vantrel_devices::UsbInput::None;
            } else if (v == "5v") {
                options.usb = vantrel_devices::UsbInput::Plain5V;
            } else if (v.rfind("pd:", 0) == 0) {
                std::string err;
                if (!vantrel_devices::pd::parse_offers(v.substr(3), &options.usb_pd_offers, &err)) {
                    std::fprintf(stderr, "vantrel-sim: --usb %s: %s\n", v.c_str(), err.c_str());
                    return 2;
                }
                options.usb = vantrel_devices::UsbInput::UsbC;
            } else {
                std::fprintf(stderr, "vantrel-sim: --usb needs none, 5v or pd:LIST\n");
                return 2;
            }
        } else if (arg == "--battery") {
            // Every accepted value is at least 2500, so battery_mv stays 0 only when --battery is
            // absent. The --no-battery check below relies on that.
            if (!parse_number(value("--battery"), 4200, &n) || n < 2500) {
                std::fprintf(stderr, "vantrel-sim: --battery needs a voltage from 2500 to 4200 mV\n");
                return 2;
            }
            options.battery_mv = static_cast<uint32_t>(n);
        } else if (arg == "--no-battery") {
            options.no_battery = true;
        } else if (arg == "--fault") {
            // "help" prints the fault list and exits 0, wherever it appears on the command line.
            // Each other --fault is added to options.faults, so the option can repeat.
            const std::string fault = value("--fault");
            if (fault == "help") {
                std::fputs(vantrel_sim::fault_help(), stdout);
                return 0;
            }
            std::string error;
            if (!vantrel_sim::fault_parse(fault, &options.faults, &error)) {
                std::fprintf(stderr, "vantrel-sim: %s\n", error.c_str());
                return 2;
            }
        } else if (sweep && arg == "--all") {
            sweep_options.all = true;
        } else if (sweep && (arg == "--points" || arg == "--jobs")) {
            // --points and --jobs are parsed the same way: a positive number up to 1000000,
            // narrowed to uint32_t for jobs.
            if (!parse_number(value(arg.c_str()), 1000000, &n) || n == 0) {
                std::fprintf(stderr, "vantrel-sim: %s needs a positive number\n", arg.c_str());
                return 2;
            }
            if (arg == "--points") sweep_options.points = n;
            else sweep_options.jobs = static_cast<uint32_t>(n);
        } else if (sweep && arg == "--shard") {
            unsigned shard = 0, shards = 0;
            char tail = 0;
            // Exactly two conversions means nothing follows N. "2/4" gives shard 2 of 4, "2/4x"
            // returns 3 and is refused, and so are 0/4 and 5/4.
            if (std::sscanf(value("--shard"), "%u/%u%c", &shard, &shards, &tail) != 2 || shard == 0 || shards == 0 ||
                shard > shards) {
                std::fprintf(stderr, "vantrel-sim: --shard needs I/N with 1 <= I <= N\n");
                return 2;
            }
            sweep_options.shard = shard;
            sweep_options.shards = shards;
        } else if (sweep && arg == "--only") {
            sweep_options.only = value("--only");
        } else if (sweep && arg == "--report") {
            sweep_options.report = value("--report");
        } else if (sweep && arg == "--junit") {
            sweep_options.junit = value("--junit");
        } else if (sweep && arg == "--work") {
            sweep_options.work_dir = value("--work");
        } else if (sweep && arg == "--no-progress") {
            sweep_options.progress = false;
        } else if (sweep && arg == "--no-fsck") {
            sweep_options.fsck = false;
        } else if (arg == "--boot-stage") {
            options.boot_stage = true;
        } else if (arg == "--no-back-panel") {
            options.no_back_panel = true;
        } else if (arg == "--frames") {
            frames_dir = value("--frames");
        } else if (arg == "--view") {
            view_terminal = true;
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "vantrel-sim: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    // The checks across options run after the loop, so the order of options on the command line
    // does not matter.
    if (options.no_battery && options.usb == vantrel_devices::UsbInput::None) {
        std::fprintf(stderr, "vantrel-sim: --no-battery with --usb none leaves the board without power\n");
        return 2;
    }
    // main never sets usb_source, so here only --usb pd:LIST satisfies this fault.
    if (options.faults.usb_pd_no_goodcrc > 0 && options.usb != vantrel_devices::UsbInput::UsbC &&
        options.usb_source == nullptr) {
        std::fprintf(stderr, "vantrel-sim: --fault usb-pd-no-goodcrc needs a USB-C source (--usb pd:LIST)\n");
        return 2;
    }
    if (options.no_battery && options.battery_mv) {
        std::fprintf(stderr, "vantrel-sim: --battery and --no-battery contradict each other\n");
        return 2;
    }

    if (sweep) {
        // The update runs to its end; a stop condition only bounds a run that hangs.
        if (!stop_given) options.stop_at_ms = 24ULL * 3600 * 1000;
        sweep_options.machine = options;
        sweep_options.entry = Reset_Handler;
        return vantrel_sim::sweep_run(sweep_options);
    }
    if (!state_given) {
        // The demo: tools beside this program, the card's assets from the source tree.
        std::error_code ec;
        // /proc/self/exe resolves to this program's own file on Linux; its folder is passed to the
        // demo as where the tools are.
        const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
        std::string error, state;
        std::fprintf(stderr, "vantrel-sim: preparing the demo in ./vantrel-demo\n");
        // The demo state is built in ./vantrel-demo and then copied fresh for this run; the copy's
        // folder comes back in state. Either step failing is a setup error with status 1.
        if (!vantrel_sim::demo_prepare("vantrel-demo", self.parent_path().string(), VANTREL_ASSETS_DIR, &error) ||
            !vantrel_sim::demo_fresh_copy("vantrel-demo", &state, &error)) {
            std::fprintf(stderr, "vantrel-sim: demo: %s\n", error.c_str());
            return 1;
        }
        options.state_dir = state;
        // The demo always shows stage lines. The log file, report and frames folder fall back to
        // places in the state folder only where the user named none.
        progress = true;
        if (options.log_file.empty()) options.log_file = state + "/serial.log";
        if (report.empty()) report = state + "/report.json";
        if (!frames_dir) {
            demo_frames = state + "/frames";
            frames_dir = demo_frames.c_str();
        }
        options.boot_stage = true;
        // 1 is the Update boot mode; a --boot-mode given by the user wins.
        if (options.boot_mode < 0) options.boot_mode = 1;  // Update
        // Whichever comes first ends the demo: 30 minutes of virtual time, or 2 s after the
        // failure line so that its screen gets drawn.
        if (!stop_given) {
            options.stop_at_ms = 30ULL * 60 * 1000;  // bounds an update that never ends
            // A failed update leaves its failure screen up for good: show it for 2 s.
            options.stop_after_line = "Update failed: ";
            options.stop_after_line_ms = 2000;
        }
        // Marked as given even when the user chose the stop, so the "Startup complete" default
        // below is not applied to the demo.
        stop_given = true;
    }
    // With no stop option a plain run ends 1000 ms (the MachineOptions default) after this line.
    if (!stop_given) options.stop_after_line = "Startup complete";  // and 1000 ms more
    // Applied last, so it overrides both the 0 set by --stop-on-line and the demo's 2000 ms. It
    // works with the default "Startup complete" line, but --stop-at-ms alone with --stop-after-ms
    // leaves no line and is refused.
    if (stop_after_ms >= 0) {
        if (options.stop_after_line.empty()) {
            std::fprintf(stderr, "vantrel-sim: --stop-after-ms goes with --stop-on-line\n");
            return 2;
        }
        options.stop_after_line_ms = static_cast<uint64_t>(stop_after_ms);
    }

    // The view lives on main's stack through the whole run. The options point at it only when
    // frames or the terminal view are wanted.
    vantrel_devices::PanelView panel_view;
    if (frames_dir) {
        std::string error;
        if (!panel_view.set_frames_dir(frames_dir, &error)) {
            std::fprintf(stderr, "vantrel-sim: %s\n", error.c_str());
            return 1;
        }
    }
    if (view_terminal) {
        // The panels own the terminal; the log goes to --log-file only.
        panel_view.set_terminal(stdout);
        options.echo_log = false;
        // The ANSI "erase display" sequence clears the terminal before the panels draw on it.
        std::fputs("\x1b[2J", stdout);
    }
    if (frames_dir || view_terminal) options.panel_view = &panel_view;

    std::unique_ptr<vantrel_sim::ProgressLines> lines;
    // The panels on the terminal take the place of the stage lines.
    if (progress && !view_terminal) {
        options.echo_log = false;
        // Stages are redrawn live only when stdout is a terminal; in a pipe or file each line is
        // written once its stage has ended.
        lines = std::make_unique<vantrel_sim::ProgressLines>(stdout, isatty(STDOUT_FILENO) != 0);
        // lines is captured by reference; it is declared in main before the run, so it outlives
        // every call.
        options.on_log_line = [&lines](uint64_t ns, const std::string& line) { lines->on_line(ns, line); };
    }
    // Captureless lambdas convert to the plain function pointers that MachineOptions stores.
    options.heap_total = [] { return xPortGetTotalHeapSize(); };
    options.heap_min_free = [] { return xPortGetMinimumEverFreeHeapSize(); };
    const auto wall_start = std::chrono::steady_clock::now();
    // Every mode but sweep goes through machine_run_until_installed, so a reset into installed
    // firmware ends the run with booted_installed set.
    vantrel_sim::MachineResult result = vantrel_sim::machine_run_until_installed(options, Reset_Handler);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // A machine that never started ends with status 1, before any stage line is finished or any
    // report is written.
    if (!result.started) {
        std::fprintf(stderr, "vantrel-sim: %s\n", result.error.c_str());
        return 1;
    }
    // The last open stage is closed at the end of the whole series of runs so that its line is
    // printed.
    if (lines) lines->finish(result.total_ns);
    // Booting the installed firmware gives the reset status (3) even when a log write failed;
    // otherwise a lost log gives 8, and then the stop reason decides. The report below records
    // this same status.
    const int status = result.booted_installed             ? vantrel_sim::machine_exit_status(VcpuStopReset)
                       : !result.log_error.empty()          ? vantrel_sim::kExitLogLost
                                                            : vantrel_sim::machine_exit_status(result.reason);
    if (!report.empty()) {
        vantrel_sim::UpdateLog update;
        // The report reads the complete log again after the run instead of using the progress
        // lines' log, which exists only with --progress.
        vantrel_sim::update_log_from_run(result, &update);
        std::ofstream out(report, std::ios::binary | std::ios::trunc);
        out << vantrel_sim::run_report_json(result, update, status, wall_s);
        out.close();
        // The stream state after close catches a failure to open or to write the file, and either
        // gives status 1.
        if (!out) {
            std::fprintf(stderr, "vantrel-sim: cannot write the report %s\n", report.c_str());
            return 1;
        }
        // Only the demo names the report's path, because there the user did not choose it.
        if (!state_given) std::fprintf(stderr, "vantrel-sim: run report in %s\n", report.c_str());
    }
    std::fprintf(stderr, "vantrel-sim: storage operations: %llu card blocks written, %llu flash operations\n",
                 static_cast<unsigned long long>(result.card_blocks_written),
                 static_cast<unsigned long long>(result.flash_operations));
    // The summary of what is installed goes to stdout, flushed before and after so it does not mix
    // with the stage lines written there.
    if (result.booted_installed) {
        if (result.reason != VcpuStopNone) {
            std::fprintf(stderr, "vantrel-sim: %s at tick %llu (%llu ms after power-on)\n",
                         vantrel_sim::machine_stop_name(result.reason), static_cast<unsigned long long>(result.end_tick),
                         static_cast<unsigned long long>(result.end_ns / 1000000ULL));
        }
        std::fflush(stdout);
        std::fputs(result.installed.text().c_str(), stdout);
        std::fflush(stdout);
        std::fprintf(stderr, "vantrel-sim: the boot stage booted the installed firmware\n");
        // This path returns 3 without looking at log_error or frames_error.
        return vantrel_sim::machine_exit_status(VcpuStopReset);
    }
    // Without --state the demo expected to reach the new firmware, and reaching this point means
    // it did not.
    if (!state_given) {
        std::fprintf(stderr, "vantrel-sim: the demo update did not reach the reset into the new firmware\n");
    }
    std::fprintf(stderr, "vantrel-sim: %s at tick %llu (%llu ms after power-on)\n",
                 result.power_cut ? "power cut" : vantrel_sim::machine_stop_name(result.reason), static_cast<unsigned long long>(result.end_tick),
                 static_cast<unsigned long long>(result.end_ns / 1000000ULL));
    // A lost log is reported before a lost panel picture; both give status 8.
    if (!result.log_error.empty()) {
        std::fprintf(stderr, "vantrel-sim: %s\n", result.log_error.c_str());
        return vantrel_sim::kExitLogLost;
    }
    if (!result.frames_error.empty()) {
        std::fprintf(stderr, "vantrel-sim: %s\n", result.frames_error.c_str());
        return vantrel_sim::kExitLogLost;
    }
    // Otherwise the stop reason sets the status: 0 for the stop condition, 4 for power-off, 5 for
    // halt, 6 for idle, 7 for hang.
    return vantrel_sim::machine_exit_status(result.reason);
}
