/*
 * Runs the firmware once on a simulated board and reports how the run went. machine_run opens the
 * chip state, applies the NVM and OTP1 settings, and attaches the card, the Si917, the charger
 * with its battery, the panels and the USB-C source. It then hooks the log watcher and the power
 * watch, runs the virtual CPU until a stop, gathers counters, and detaches everything again before
 * saving. With boot_stage set, the boot stage can boot the installed application instead of
 * running `entry`. machine_run_until_installed chains runs across resets, summing their counters
 * and log. The remaining functions map stop reasons to exit codes and names.
 */
#include "machine.h"

#include "board_records.h"

#include <chip.h>
#include <mivo_hal/mivo_hal_nvm.h>
#include <sd_bus.h>
#include <usb_c_port.h>
#include <vkernel.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace vantrel_sim {
namespace {

// The log watcher takes this port during the run, and the plain sink gets it back afterwards.
constexpr int kLogPort = 5;  // USART6

// The log sink plus a watcher for one line of text. The watch runs in device
// context, so it only schedules the stop; the CPU is left alone.
class WatchingSink : public vantrel_chip::SerialPeer {
public:
    WatchingSink(vantrel_chip::SerialPeer* sink, const MachineOptions& options) : sink_(sink), options_(options) {}

    void on_frame(int port, const vantrel_chip::SerialFrame& frame) override {
        // The line is always kept in log_ whether or not the sink sees it.
        if (options_.echo_log || !options_.log_file.empty()) sink_->on_frame(port, frame);
        const char ch = static_cast<char>(frame.data & 0xFF);
        log_.push_back(ch);
        if (ch == '\n') {
            // time_offset_ns keeps timestamps rising across chained runs, because
            // machine_run_until_installed sets it to the time already spent.
            const uint64_t ns = options_.time_offset_ns + vcpu_time_ns();
            line_end_ns_.push_back(ns);
            if (options_.on_log_line) {
                size_t end = log_.size() - 1;
                // Drops the "\r" of a "\r\n" ending: for "ok\r\n" starting at 0, end goes from 3
                // to 2 and the line passed on is "ok". The end > line_start_ test keeps an empty
                // line from looking before its own start.
                if (end > line_start_ && log_[end - 1] == '\r') end--;
                options_.on_log_line(ns, log_.substr(line_start_, end - line_start_));
            }
            line_start_ = log_.size();
        }
        // The text is compared against the tail of the whole log after every character, so it can
        // match mid-line; once matched, it stays matched.
        if (!armed_ && !options_.stop_after_line.empty() && log_.size() >= options_.stop_after_line.size() &&
            log_.compare(log_.size() - options_.stop_after_line.size(), std::string::npos,
                         options_.stop_after_line) == 0) {
            line_matched_ = true;
        }
        // The stop counts from the end of the line holding the text, so that
        // line is always out whole.
        if (!armed_ && line_matched_ && ch == '\n') {
            armed_ = true;
            // Scheduled once only, since armed_ blocks any second match. With stop_after_line_ms
            // 250, the stop falls 250000000 ns after the line's end.
            vcpu_event_schedule(vcpu_time_ns() + options_.stop_after_line_ms * 1000000ULL, &WatchingSink::stop,
                                nullptr);
        }
    }

    const std::string& log() const { return log_; }
    const std::vector<uint64_t>& line_end_ns() const { return line_end_ns_; }

    // Stops when the kernel tick reaches `tick`. The tick starts with the
    // scheduler, after the early board steps, so it lags virtual time: check
    // at the earliest moment it could be due and again after the remainder.
    void stop_at_tick(uint64_t tick) {
        stop_tick_ = tick;
        // One tick is taken as one millisecond, so tick 1000 is first checked at 1 s of virtual
        // time.
        vcpu_event_schedule(tick * 1000000ULL, &WatchingSink::check_tick, this);
    }

private:
    static void stop(void*) { vcpu_request_stop(VcpuStopCondition); }

    static void check_tick(void* context) {
        auto* self = static_cast<WatchingSink*>(context);
        uint64_t now_tick = vk_tick_now();
        if (now_tick >= self->stop_tick_) {
            vcpu_request_stop(VcpuStopCondition);
            return;
        }
        // Waits only for the ticks still missing: at tick 980 of 1000, the next check is 20 ms
        // later.
        vcpu_event_schedule(vcpu_time_ns() + (self->stop_tick_ - now_tick) * 1000000ULL, &WatchingSink::check_tick,
                            self);
    }

    uint64_t stop_tick_ = 0;

    vantrel_chip::SerialPeer* sink_;
    // Held by reference, so the options must outlive the watcher, as they do inside machine_run.
    const MachineOptions& options_;
    std::string log_;
    std::vector<uint64_t> line_end_ns_;
    size_t line_start_ = 0;
    bool line_matched_ = false;
    bool armed_ = false;
};

// Counts the bytes the board sends the Si917 on their way to it.
class CountingPeer : public vantrel_chip::SerialPeer {
public:
    explicit CountingPeer(vantrel_chip::SerialPeer* peer) : peer_(peer) {}
    void on_frame(int port, const vantrel_chip::SerialFrame& frame) override {
        // Each frame carries one byte, so frames counted are bytes sent.
        bytes++;
        peer_->on_frame(port, frame);
    }
    uint64_t bytes = 0;

private:
    vantrel_chip::SerialPeer* peer_;
};

// Changes only what was asked for, so that --debug-flag alone does not undo a
// boot mode the firmware or an earlier run left in the record.
void update_nvm(bool debug_flag, int boot_mode) {
    uint32_t flags = 0;
    uint8_t mode = 0;
    (void)vantrel_sim::nvm_read(&flags, &mode);  // a damaged record starts from zero
    if (debug_flag) flags |= 1U << MivoHalNvmFlagDebug;
    // A negative boot_mode leaves the recorded mode as it was.
    if (boot_mode >= 0) mode = static_cast<uint8_t>(boot_mode);
    vantrel_sim::nvm_write(flags, mode);
}

// Counts the storage operations of a run and cuts the power where the plan
// says. Device context only: the cut schedules the stop and, for the card,
// keeps the block that was being written (and every later one) off the image.
class PowerWatch {
public:
    PowerWatch(const FaultPlan& plan, MachineResult* result, vantrel_devices::CardModel* card)
        : plan_(plan), result_(result), card_(card) {}

    void install() {
        // Returning false keeps a block off the image. After the cut, powered_ is false, so every
        // later block is refused as well.
        card_->block_write_gate = [this](uint64_t) {
            if (!powered_) return false;
            if (count()) return false;
            result_->card_blocks_written++;
            return true;
        };
        // The observer returns nothing, so for flash the cut only requests the stop; the operation
        // counted last is not added to flash_operations.
        vantrel_chip::chip_set_flash_operation_observer([this] {
            if (!powered_ || count()) return;
            result_->flash_operations++;
        });
        if (plan_.power_cut_ms >= 0) {
            // An absolute virtual time: power_cut_ms 1500 stops the run at 1500000000 ns.
            vcpu_event_schedule(static_cast<uint64_t>(plan_.power_cut_ms) * 1000000ULL, &PowerWatch::cut_now, this);
        }
        if (plan_.card_pulled_ms >= 0) {
            vcpu_event_schedule(static_cast<uint64_t>(plan_.card_pulled_ms) * 1000000ULL, &PowerWatch::pull_card, this);
        }
    }
    // Must run before the watch goes out of scope, because the gate and the observer both capture
    // this.
    void remove() {
        card_->block_write_gate = nullptr;
        vantrel_chip::chip_set_flash_operation_observer(nullptr);
    }

private:
    // True when this operation is the one the power goes at.
    bool count() {
        operations_++;
        // Card block writes and flash operations share one counter. With power-cut-op:3 after two
        // block writes, the third operation is cut, whichever kind it is, and is not counted in
        // the results.
        if (plan_.power_cut_operation == 0 || operations_ != plan_.power_cut_operation) return false;
        cut();
        return true;
    }
    void cut() {
        powered_ = false;
        result_->power_cut = true;
        vcpu_request_stop(VcpuStopPowerOff);
    }
    static void cut_now(void* self) { static_cast<PowerWatch*>(self)->cut(); }
    static void pull_card(void* self) {
        auto* watch = static_cast<PowerWatch*>(self);
        // Copies the card's current faults so that setting pulled keeps the others, such as a
        // failing write block.
        vantrel_devices::CardFaults faults = watch->card_->faults();
        faults.pulled = true;
        watch->card_->set_faults(faults);
    }

    const FaultPlan& plan_;
    MachineResult* result_;
    vantrel_devices::CardModel* card_;
    uint64_t operations_ = 0;
    bool powered_ = true;
};

}  // namespace

MachineResult machine_run(const MachineOptions& options, void (*entry)(void)) {
    MachineResult result;
    vantrel_chip::ChipConfig config;
    config.state_dir = options.state_dir;
    config.lse_broken = options.lse_broken;
    config.flash_fault = options.faults.flash;
    config.flash_weak_cell = options.faults.flash_weak_cell;
    if (options.factory_new) {
        // A factory-new chip only makes sense without saved state, so an existing state is an
        // error, not something to overwrite.
        if (vantrel_chip::chip_state_exists(options.state_dir)) {
            result.error = "--factory-new needs a folder without a state: " + options.state_dir + " has one";
            return result;
        }
        config.optr = vantrel_chip::ChipConfig::kFactoryOptr;
    }
    // Every later failure undoes, in reverse order, what has been attached so far before returning
    // the error.
    if (!vantrel_chip::chip_open(config, &result.error)) return result;

    if (options.debug_flag || options.boot_mode >= 0) update_nvm(options.debug_flag, options.boot_mode);
    if (options.otp1_target >= 0) {
        vantrel_sim::Otp1Identity otp1;
        otp1.hw_target = static_cast<uint8_t>(options.otp1_target);
        if (!vantrel_sim::otp1_provision(otp1, &result.error)) {
            vantrel_chip::chip_close(false, nullptr);
            return result;
        }
    }

    // A card is built and owned here only when the caller passes none; a caller's card keeps its
    // state across runs.
    std::unique_ptr<vantrel_devices::CardModel> own_card;
    vantrel_devices::CardModel* card = options.card;
    if (card == nullptr) {
        if (!card_slot_open(options.card_slot, options.state_dir, &own_card, &result.error)) {
            vantrel_chip::chip_close(false, nullptr);
            return result;
        }
        card = own_card.get();
    }
    // Every run is a power-on for the card too.
    card->power_cycle();
    // Only the failing block is set; the card's other current faults stay as they are.
    if (options.faults.card.fail_write_block >= 0) {
        vantrel_devices::CardFaults faults = card->faults();
        faults.fail_write_block = options.faults.card.fail_write_block;
        card->set_faults(faults);
    }
    vantrel_chip::chip_sdmmc_attach(card);

    std::unique_ptr<vantrel_devices::Si917> own_si917;
    vantrel_devices::Si917* si917 = options.si917;
    if (si917 == nullptr) {
        vantrel_devices::Si917Config si917_config;
        si917_config.state_dir = options.state_dir;
        si917_config.install_ns = options.si917_install_ms * 1000000ULL;
        own_si917 = std::make_unique<vantrel_devices::Si917>(si917_config);
        if (!own_si917->load(&result.error)) {
            vantrel_chip::chip_sdmmc_attach(nullptr);
            vantrel_chip::chip_close(false, nullptr);
            return result;
        }
        si917 = own_si917.get();
    }
    // Attaching is the coprocessor's power-on: normal mode.
    if (options.faults.si917) si917->set_faults(options.faults.si917_faults);
    si917->attach();

    std::unique_ptr<vantrel_devices::Battery> own_battery;
    std::unique_ptr<vantrel_devices::Bq25798> own_charger;
    vantrel_devices::Bq25798* charger = options.charger;
    if (charger == nullptr) {
        vantrel_devices::BatteryConfig battery_config;
        battery_config.state_dir = options.state_dir;
        battery_config.present = !options.no_battery;
        battery_config.initial_mv = options.battery_mv;
        own_battery = std::make_unique<vantrel_devices::Battery>(battery_config);
        if (!own_battery->load(&result.error)) {
            si917->detach();
            vantrel_chip::chip_sdmmc_attach(nullptr);
            vantrel_chip::chip_close(false, nullptr);
            return result;
        }
        vantrel_devices::Bq25798Config charger_config;
        charger_config.usb = options.usb;
        own_charger = std::make_unique<vantrel_devices::Bq25798>(own_battery.get(), charger_config);
        charger = own_charger.get();
    }
    // Attaching is the charger's power-on.
    if (options.faults.charger_nack) charger->nack_all = true;
    charger->attach();

    // The boot stage reads the card image, state_dir/card.img unless a slot image is given, to
    // decide whether the updater runs.
    if (options.boot_stage) {
        const std::string image = options.card_slot.image.empty()
                                      ? (std::filesystem::path(options.state_dir) / "card.img").string()
                                      : options.card_slot.image;
        bool run_updater = false;
        if (!boot_stage_runs_updater(image, &run_updater, &result.error)) {
            result.error = "boot stage: " + result.error;
            charger->detach();
            si917->detach();
            vantrel_chip::chip_sdmmc_attach(nullptr);
            vantrel_chip::chip_close(false, nullptr);
            return result;
        }
        // No updater: the installed image is booted in place of `entry`, the CPU never runs, and
        // only the card, the Si917 and the charger are detached before the state is saved.
        if (!run_updater) {
            result.started = true;
            result.booted_installed = true;
            result.installed = boot_stage_boot_installed(image, *si917);
            vantrel_chip::chip_sdmmc_attach(nullptr);
            si917->detach();
            charger->detach();
            if (own_battery && !own_battery->save(&result.error)) result.started = false;
            if (!vantrel_chip::chip_close(true, &result.error)) result.started = false;
            return result;
        }
    }
    std::unique_ptr<vantrel_devices::Ssd1320> own_back_panel;
    vantrel_devices::Ssd1320* back_panel = options.back_panel;
    if (back_panel == nullptr) {
        own_back_panel = std::make_unique<vantrel_devices::Ssd1320>();
        back_panel = own_back_panel.get();
    }
    // With no_back_panel the panel is not attached or shown, but the teardown below still calls
    // detach on it.
    if (!options.no_back_panel) {
        back_panel->attach();
        if (options.panel_view) options.panel_view->add(back_panel);
    }
    std::unique_ptr<vantrel_devices::LedMatrix> own_front_panel;
    vantrel_devices::LedMatrix* front_panel = options.front_panel;
    if (front_panel == nullptr) {
        own_front_panel = std::make_unique<vantrel_devices::LedMatrix>();
        front_panel = own_front_panel.get();
    }
    front_panel->attach();
    if (options.panel_view) options.panel_view->add(front_panel);

    // The USB-C source: plugged in since before power-on (the dead-battery
    // pull-downs are its Rd), its VBUS feeds the charger.
    std::unique_ptr<vantrel_devices::UsbCSource> own_source;
    vantrel_devices::UsbCSource* source = options.usb_source;
    if (source == nullptr && options.usb == vantrel_devices::UsbInput::UsbC) {
        vantrel_devices::UsbCSourceConfig source_config;
        source_config.offers = options.usb_pd_offers;
        own_source = std::make_unique<vantrel_devices::UsbCSource>(source_config);
        source = own_source.get();
    }
    if (source != nullptr && options.faults.usb_pd_no_goodcrc > 0) {
        vantrel_devices::UsbCSourceFaults faults = source->faults();
        faults.no_goodcrc = options.faults.usb_pd_no_goodcrc;
        source->set_faults(faults);
    }
    if (source != nullptr) {
        // The listener passes the source's VBUS voltage and current to the charger; unplug clears
        // it before the source is detached.
        source->set_vbus_listener([charger](uint32_t mv, uint32_t ma) { charger->set_vbus(mv, ma); });
        vantrel_chip::chip_ucpd_attach(source);
        source->attach(vantrel_chip::chip_ucpd_port());
    }
    // Sets source to null so a second call does nothing.
    auto unplug = [&] {
        if (source == nullptr) return;
        source->set_vbus_listener(nullptr);
        source->detach();
        vantrel_chip::chip_ucpd_attach(nullptr);
        source = nullptr;
    };

    vantrel_chip::LogSink& sink = vantrel_chip::chip_log_sink();
    if (!options.log_file.empty() && !sink.open_file(options.log_file, &result.error)) {
        unplug();
        if (options.panel_view) options.panel_view->remove_all();
        back_panel->detach();
        front_panel->detach();
        charger->detach();
        si917->detach();
        vantrel_chip::chip_close(false, nullptr);
        return result;
    }
    WatchingSink watcher(&sink, options);
    vantrel_chip::chip_serial_attach(kLogPort, &watcher);
    // --quiet keeps the log off stdout also when it goes to a file.
    sink.set_output(options.echo_log ? stdout : nullptr);
    const int si917_port = si917->config().serial_port;
    CountingPeer to_si917(si917);
    // The board's bytes to the Si917 pass through the counter during the run; the Si917 is
    // reattached directly before to_si917 goes out of scope.
    vantrel_chip::chip_serial_attach(si917_port, &to_si917);
    // Baselines taken before the run, so the results below count only this run.
    const size_t si917_sent = si917->sent().size();
    const uint64_t card_read = card->blocks_read();
    vantrel_chip::chip_install();

    // stop_at_ms is passed as a tick count, one tick per millisecond.
    if (options.stop_at_ms) watcher.stop_at_tick(options.stop_at_ms);
    PowerWatch power(options.faults, &result, card);
    power.install();

    VcpuRunConfig run{};
    run.entry = entry;
    run.realtime = options.realtime;
    result.started = true;
    result.reason = vcpu_run(&run);
    result.end_ns = vcpu_time_ns();
    result.end_tick = vk_tick_now();
    result.log = watcher.log();
    result.line_end_ns = watcher.line_end_ns();
    // For a single run the total is its end time; machine_run_until_installed replaces it with the
    // sum over all runs.
    result.total_ns = result.end_ns;
    if (options.heap_total && options.heap_min_free) {
        result.heap_total = options.heap_total();
        // The peak is the total minus the least free heap ever seen: 65536 total with at least
        // 40000 free gives 25536.
        result.heap_peak = result.heap_total - options.heap_min_free();
    }
    const vantrel_chip::ChipFlashCounters flash = vantrel_chip::chip_flash_counters();
    result.flash_page_erases = flash.page_erases;
    result.flash_bursts = flash.bursts;
    result.flash_quad_words = flash.quad_words;
    result.card_blocks_read = card->blocks_read() - card_read;
    result.si917_bytes_to = to_si917.bytes;
    result.si917_bytes_from = si917->sent().size() - si917_sent;
    std::fflush(stdout);
    sink.flush(&result.log_error);
    sink.set_output(stdout);
    // Gives the Si917 its port back before the counting wrapper goes out of scope.
    vantrel_chip::chip_serial_attach(si917_port, si917);

    power.remove();
    vantrel_chip::chip_serial_attach(kLogPort, &sink);
    if (options.panel_view) {
        options.panel_view->finish(&result.frames_error);
        options.panel_view->remove_all();
    }
    back_panel->detach();
    front_panel->detach();
    si917->detach();
    unplug();
    charger->update();
    charger->detach();
    // A failed save or close clears started, so the caller treats the run as failed even though it
    // ran.
    if (own_battery && !own_battery->save(&result.error)) result.started = false;
    if (!vantrel_chip::chip_close(true, &result.error)) result.started = false;
    return result;
}

MachineResult machine_run_until_installed(const MachineOptions& options, void (*entry)(void)) {
    MachineOptions next = options;
    std::string log;
    MachineResult last;  // the last run of the firmware
    MachineResult sum;   // what the runs so far counted
    for (;;) {
        MachineResult result = machine_run(next, entry);
        log += result.log;
        // Each returned result carries the log of every run so far.
        result.log = log;
        sum.card_blocks_written += result.card_blocks_written;
        sum.flash_operations += result.flash_operations;
        sum.card_blocks_read += result.card_blocks_read;
        sum.flash_page_erases += result.flash_page_erases;
        sum.flash_bursts += result.flash_bursts;
        sum.flash_quad_words += result.flash_quad_words;
        sum.si917_bytes_to += result.si917_bytes_to;
        sum.si917_bytes_from += result.si917_bytes_from;
        sum.heap_total = std::max(sum.heap_total, result.heap_total);
        sum.heap_peak = std::max(sum.heap_peak, result.heap_peak);
        sum.line_end_ns.insert(sum.line_end_ns.end(), result.line_end_ns.begin(), result.line_end_ns.end());
        // A run that booted the installed image spent no CPU time, so it adds nothing to the
        // total.
        sum.total_ns += result.booted_installed ? 0 : result.end_ns;
        result.card_blocks_written = sum.card_blocks_written;
        result.flash_operations = sum.flash_operations;
        result.card_blocks_read = sum.card_blocks_read;
        result.flash_page_erases = sum.flash_page_erases;
        result.flash_bursts = sum.flash_bursts;
        result.flash_quad_words = sum.flash_quad_words;
        result.si917_bytes_to = sum.si917_bytes_to;
        result.si917_bytes_from = sum.si917_bytes_from;
        result.heap_total = sum.heap_total;
        result.heap_peak = sum.heap_peak;
        result.line_end_ns = sum.line_end_ns;
        result.total_ns = sum.total_ns;
        if (result.booted_installed) {
            // How the firmware's last run ended (a reset), if it ran at all.
            result.reason = last.reason;
            result.end_ns = last.end_ns;
            result.end_tick = last.end_tick;
        }
        // Only a reset, with no error, continues the chain; a stop condition, a power cut, a
        // failed start or a booted image ends it.
        if (!result.started || result.booted_installed || result.reason != VcpuStopReset ||
            !result.log_error.empty() || !result.frames_error.empty()) {
            return result;
        }
        last.reason = result.reason;
        last.end_ns = result.end_ns;
        last.end_tick = result.end_tick;
        // A reset: the state stays as the run left it, and the boot stage
        // chooses what starts.
        next.boot_stage = true;
        // One-time settings are cleared so they are not applied again. factory_new in particular
        // would fail now that a state exists.
        next.debug_flag = false;
        next.boot_mode = -1;
        next.otp1_target = -1;
        next.factory_new = false;
        next.battery_mv = 0;
        // Later runs timestamp their log lines after everything before them.
        next.time_offset_ns = sum.total_ns;
    }
}

int machine_exit_status(VcpuStopReason reason) {
    switch (reason) {
        // Reaching the stop condition is the only success; every other named reason has its own
        // code, and anything else returns 1.
        case VcpuStopCondition: return 0;
        case VcpuStopReset: return 3;
        case VcpuStopPowerOff: return 4;
        case VcpuStopHalt: return 5;
        case VcpuStopIdle: return 6;
        case VcpuStopHang: return 7;
        default: return 1;
    }
}

const char* machine_stop_name(VcpuStopReason reason) {
    switch (reason) {
        case VcpuStopCondition: return "stop condition";
        case VcpuStopReset: return "reset";
        case VcpuStopPowerOff: return "power-off";
        case VcpuStopHalt: return "halt";
        case VcpuStopIdle: return "idle: nothing left to happen before the stop condition";
        case VcpuStopHang: return "hang";
        default: return "none";
    }
}

}  // namespace vantrel_sim
