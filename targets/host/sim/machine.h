// The machine: the chip, the kernel and the firmware image wired into one
// run from power-on to halt, reset, power-off or a stop condition.
//
// Principle of operation
// ----------------------
// machine_run() opens the chip on a state folder (persistent memories and the
// backup domain come from there), attaches the serial log sink to USART6,
// hands the interrupt controller to the virtual CPU and runs the image's reset
// entry on it. The log sink watches the lines going by, so a run can stop a
// fixed virtual time after a line appears. When the run ends the persistent
// state is saved back, and the chip is closed, so the next run in the same
// process is a new power-on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vcpu.h>

#include "boot_stage.h"
#include "card_slot.h"
#include "faults.h"
#include "bq25798.h"
#include "led_matrix.h"
#include "panel_view.h"
#include "si917.h"
#include "usb_c_source.h"
#include "ssd1320.h"

namespace vantrel_sim {

struct MachineOptions {
    std::string state_dir = "sim-state";
    // Stop conditions; when both are given, whichever comes first ends the run.
    uint64_t stop_at_ms = 0;        // stop when the kernel tick reaches this (0 = no limit)
    std::string stop_after_line;    // stop once the line holding this text is out on the log port ...
    uint64_t stop_after_line_ms = 1000;  // ... and this much more virtual time has passed
    bool realtime = false;
    bool echo_log = true;           // copy the log port to stdout
    std::string log_file;           // and to this file, when set
    // Applied to the chip before power-on (provisioning for tests and options).
    // The non-volatile record: what is given here is written into it, the
    // rest of a valid record is kept (a garbage record starts from zero).
    bool debug_flag = false;        // set the debug flag
    int boot_mode = -1;             // write this boot mode (-1 = leave)
    int otp1_target = -1;           // provision OTP1 with this hardware target (-1 = leave)
    // A new state gets the option bytes of a part fresh from the factory (its
    // first boot corrects them and resets) instead of those of a device that
    // has booted before. Refused for a folder that already holds a state.
    bool factory_new = false;
    // Fault switches of the chip's models, for this run only.
    bool lse_broken = false;        // the 32 kHz crystal never starts
    // The card in the SDMMC1 slot: the state's card.img (or the image named
    // here), unless `card` hands in a model the caller owns (tests: faults,
    // command log).
    CardSlotOptions card_slot;
    vantrel_devices::CardModel* card = nullptr;
    // The Si917 on USART2, PA4 and PC7: a model on the state folder (its
    // installed images in si917_firmware.rps and si917_radio.rps) that
    // installs in si917_install_ms, unless `si917` hands in one the caller
    // owns (tests: faults, sessions, images).
    uint64_t si917_install_ms = 3000;
    vantrel_devices::Si917* si917 = nullptr;
    // The power path: the BQ25798 charger on I2C1 (INT on PC6) fed by the USB
    // input and a battery whose charge is kept in <state>/battery.txt.
    // battery_mv sets the battery's voltage for this run (0: the state's
    // charge, 3800 mV for a new state). `charger` and `battery` hand in models
    // the caller owns instead.
    vantrel_devices::UsbInput usb = vantrel_devices::UsbInput::Plain5V;
    bool no_battery = false;
    uint32_t battery_mv = 0;
    vantrel_devices::Bq25798* charger = nullptr;
    // The boot stage decides at this power-on whether the updater runs or
    // the installed firmware boots (boot_stage.h). The image of a card the
    // caller owns is named by card_slot.image.
    bool boot_stage = false;
    // Faults of this run (--fault), and the power cut of the rehearsals.
    FaultPlan faults;
    // With usb = UsbInput::UsbC: a USB-C source with USB Power Delivery on
    // the UCPD1 port offering these objects (empty: Type-C current only),
    // its contract setting the charger's VBUS; `usb_source` hands in one the
    // caller owns (tests: faults, the requests it saw).
    std::vector<vantrel_devices::pd::Offer> usb_pd_offers;
    vantrel_devices::UsbCSource* usb_source = nullptr;
    // The back OLED panel: an SSD1320 on SPI1 (CS PA6, D/C PC4, FR PC5,
    // supply PC0), powered on with every run; `back_panel` hands in one the
    // caller owns (tests: command log, RAM, picture).
    vantrel_devices::Ssd1320* back_panel = nullptr;
    // The back panel is not fitted: nothing answers on SPI1, no FR pulses.
    bool no_back_panel = false;
    // The front LED matrix: three LED driver chips on OCTOSPI1, the '595
    // row chain on SPI2, scanned by TIM5/TIM8; `front_panel` hands in one the
    // caller owns (tests: commands, PWM values, timing, picture).
    vantrel_devices::LedMatrix* front_panel = nullptr;
    // When set, every panel model of the run is shown in it (PNG frames,
    // terminal) and its last pictures are written when the run ends.
    vantrel_devices::PanelView* panel_view = nullptr;
    // Called for every line the log port finishes (without its CR LF), with
    // the virtual time of its last byte counted from the first power-on of
    // the run (machine_run_until_installed adds the earlier runs' time).
    std::function<void(uint64_t ns, const std::string& line)> on_log_line;
    uint64_t time_offset_ns = 0;
    // The memory manager's own figures, read once the run has stopped (the
    // same numbers a crash report prints); null: not measured.
    size_t (*heap_total)() = nullptr;
    size_t (*heap_min_free)() = nullptr;
};

struct MachineResult {
    bool started = false;  // false when the chip could not be opened; see error
    std::string error;
    VcpuStopReason reason = VcpuStopNone;
    uint64_t end_ns = 0;   // virtual time since power-on
    uint64_t end_tick = 0; // kernel tick (ms since the scheduler started)
    std::string log;       // every byte the log port sent
    std::string log_error; // set when the log could not be written to stdout or the log file
    // The boot stage booted the installed firmware instead of the updater:
    // nothing ran, and this is what the installed firmware finds.
    bool booted_installed = false;
    InstalledSummary installed;
    // Storage operations of this run: card blocks written and flash
    // operations started (erase, programming, option bytes), and whether the
    // run ended in the plan's power cut.
    uint64_t card_blocks_written = 0;
    uint64_t flash_operations = 0;
    bool power_cut = false;
    std::string frames_error;  // set when a panel picture could not be written
    // What the models counted (summed over the runs of
    // machine_run_until_installed): card blocks read, flash page erases and
    // programming operations (128-byte bursts, 16-byte quad words), bytes on
    // the Si917's UART in each direction; the largest heap use of any run.
    uint64_t card_blocks_read = 0;
    uint64_t flash_page_erases = 0, flash_bursts = 0, flash_quad_words = 0;
    uint64_t si917_bytes_to = 0, si917_bytes_from = 0;
    uint64_t heap_total = 0, heap_peak = 0;
    // Virtual time of each log line's end (parallel to the lines of `log`),
    // and of the whole series of runs.
    std::vector<uint64_t> line_end_ns;
    uint64_t total_ns = 0;
};

// Runs one machine from power-on with `entry` as the reset handler.
MachineResult machine_run(const MachineOptions& options, void (*entry)(void));

// Runs the machine the way the device lives: after every reset the boot
// stage decides whether the updater runs again or the installed firmware
// boots, which ends the run. Options that provision the state (boot mode,
// debug flag, OTP, factory-new, battery voltage) apply to the first power-on
// only. The log and the storage operation counts cover every run.
MachineResult machine_run_until_installed(const MachineOptions& options, void (*entry)(void));

// Exit status of vantrel-sim for each way a run ends: 0 stop condition,
// 3 reset, 4 power-off, 5 halt, 6 idle, 7 hang (1 setup error and 2 usage are
// vantrel-sim's own, 8 a log that could not be written).
int machine_exit_status(VcpuStopReason reason);
const char* machine_stop_name(VcpuStopReason reason);
constexpr int kExitLogLost = 8;

}  // namespace vantrel_sim
