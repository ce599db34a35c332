/*
 * Models the earlier boot stage in two steps: deciding from the backup-SRAM record and the card
 * whether the updater runs, and, when it does not, resetting the boot mode and summarising what
 * the installed firmware would find. Both read the card through the card layout reader, which
 * copies one named file out of the image into a buffer. The summary scans flash page by page,
 * takes the Si917 model's two images and the card's manifest, and text() renders it.
 */
#include "boot_stage.h"

#include <chip.h>
#include <mivo_hal/mivo_hal_nvm.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "board_records.h"
#include "card_layout.h"

namespace vantrel_sim {
namespace {

constexpr uint32_t kFlashAddress = 0x08000000;
constexpr size_t kPage = 8192;

// 0 read, 1 missing, -1 error.
int read_card_file(const std::string& image, const char* path, std::vector<unsigned char>* out, size_t capacity,
                   std::string* error) {
    // The buffer is sized to capacity before the read and cut to the file's size only on success,
    // so a missing file or an error leaves out empty; error is filled only on failure and only
    // when given.
    out->assign(capacity, 0);
    size_t size = 0;
    char why[256] = "";
    const int r = vantrel_card_layout_read_file(image.c_str(), path, out->data(), capacity, &size, why, sizeof why);
    if (r < 0 && error) *error = why;
    out->resize(r == 0 ? size : 0);
    return r;
}

uint32_t crc_of(const std::vector<uint8_t>& bytes) {
    return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace

std::string InstalledSummary::text() const {
    std::string out = "installed firmware:\n  flash:";
    char line[160];
    if (flash_ranges.empty()) out += " erased";
    for (const auto& [start, end] : flash_ranges) {
        std::snprintf(line, sizeof line, " 0x%08X-0x%08X", start, end);
        out += line;
    }
    std::snprintf(line, sizeof line, ", crc32 0x%08X\n", flash_crc);
    out += line;
    auto image = [&](const char* name, bool present, uint32_t size, uint32_t crc) {
        if (present) std::snprintf(line, sizeof line, "  %s: %u bytes, crc32 0x%08X\n", name, size, crc);
        else std::snprintf(line, sizeof line, "  %s: none\n", name);
        out += line;
    };
    image("si917 firmware", si917_firmware, si917_firmware_size, si917_firmware_crc);
    image("si917 radio", si917_radio, si917_radio_size, si917_radio_crc);
    out += "  resources: " + (resource_version.empty() ? std::string("no manifest") : "version " + resource_version) +
           "\n";
    return out;
}

bool boot_stage_runs_updater(const std::string& card_image, bool* run_updater, std::string* error) {
    uint32_t flags = 0;
    uint8_t mode = MivoHalNvmBootModeNormal;
    // Only a valid record in Update mode leads on to the card; any other mode or a bad record
    // returns true with run_updater false.
    if (!nvm_read(&flags, &mode)) mode = MivoHalNvmBootModeNormal;  // a damaged record boots normally
    *run_updater = false;
    if (mode != MivoHalNvmBootModeUpdate) return true;
    std::vector<unsigned char> content;
    // Only the result code matters here, so a one-byte buffer is passed and its content dropped; a
    // card read error is the one case that returns false.
    const int r = read_card_file(card_image, kSessionFilePath, &content, 1, error);
    if (r < 0) return false;
    *run_updater = r == 0;
    return true;
}

InstalledSummary boot_stage_boot_installed(const std::string& card_image, const vantrel_devices::Si917& si917) {
    uint32_t flags = 0;
    uint8_t mode = 0;
    // The flags survive the reset of the mode; an invalid record is replaced by a valid one with
    // no flags.
    if (!nvm_read(&flags, &mode)) flags = 0;
    nvm_write(flags, MivoHalNvmBootModeNormal);

    InstalledSummary s;
    const vantrel_chip::ChipMemory& memory = vantrel_chip::chip_memory();
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t offset = 0; offset + kPage <= memory.flash_size; offset += kPage) {
        const uint8_t* page = memory.flash_writable + offset;
        bool erased = true;
        // A page counts as programmed when any byte differs from 0xFF, the erased value; a tail
        // shorter than kPage is never scanned.
        for (size_t i = 0; i < kPage && erased; i++) erased = page[i] == 0xFF;
        if (erased) continue;
        const uint32_t address = kFlashAddress + static_cast<uint32_t>(offset);
        // Adjacent programmed pages merge: with offsets 0 and 0x2000 programmed, 0x4000 erased and
        // 0x6000 programmed, the ranges are [0x08000000, 0x08004000) and [0x08006000, 0x08008000).
        if (!s.flash_ranges.empty() && s.flash_ranges.back().second == address) {
            s.flash_ranges.back().second += kPage;
        } else {
            s.flash_ranges.emplace_back(address, address + static_cast<uint32_t>(kPage));
        }
        // Erased pages stay out of the CRC, which runs over programmed pages in address order;
        // with none it stays 0.
        crc = crc32(crc, page, kPage);
    }
    s.flash_crc = static_cast<uint32_t>(crc);

    using vantrel_devices::Si917Image;
    s.si917_firmware = si917.installed(Si917Image::Firmware);
    s.si917_firmware_size = static_cast<uint32_t>(si917.image(Si917Image::Firmware).size());
    s.si917_firmware_crc = crc_of(si917.image(Si917Image::Firmware));
    s.si917_radio = si917.installed(Si917Image::Radio);
    s.si917_radio_size = static_cast<uint32_t>(si917.image(Si917Image::Radio).size());
    s.si917_radio_crc = crc_of(si917.image(Si917Image::Radio));

    std::vector<unsigned char> manifest;
    std::string error;
    if (read_card_file(card_image, "/ext/Manifest", &manifest, 64 * 1024, &error) == 0) {
        const std::string text(manifest.begin(), manifest.end());
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            // The first line starting with V gives the version from its third character on, so V:0
            // followed by a carriage return becomes 0 after trimming; an unreadable manifest or
            // one with no such line leaves the version empty.
            if (line.size() >= 2 && line[0] == 'V') {
                s.resource_version = line.substr(2);
                break;
            }
            at = end + 1;
        }
    }
    return s;
}

}  // namespace vantrel_sim
