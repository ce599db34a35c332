// The earlier boot stage that loads this updater on the device. It is not
// part of the firmware; the machine models its rule: run the updater when
// the non-volatile boot mode is Update and the card holds the session file,
// otherwise boot the installed firmware (set the boot mode back to Normal;
// the run ends there with a summary of what is installed).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "si917.h"

namespace vantrel_sim {

constexpr const char* kSessionFilePath = "/ext/.update_session.json";

// What the installed firmware would find: the programmed flash, both Si917
// images and the card's resource set.
struct InstalledSummary {
    std::vector<std::pair<uint32_t, uint32_t>> flash_ranges;  // [start, end) of programmed pages
    uint32_t flash_crc = 0;       // CRC-32 of those pages, in address order
    bool si917_firmware = false;  // an image is installed ...
    uint32_t si917_firmware_size = 0, si917_firmware_crc = 0;
    bool si917_radio = false;
    uint32_t si917_radio_size = 0, si917_radio_crc = 0;
    std::string resource_version;  // the "V:" line of /ext/Manifest, "" without one
    std::string text() const;
};

// The rule, on the open chip (the non-volatile record) and the card image.
// False with `error` set when the card cannot be read.
bool boot_stage_runs_updater(const std::string& card_image, bool* run_updater, std::string* error);

// Sets the boot mode back to Normal and gathers the summary (chip open).
InstalledSummary boot_stage_boot_installed(const std::string& card_image, const vantrel_devices::Si917& si917);

}  // namespace vantrel_sim
