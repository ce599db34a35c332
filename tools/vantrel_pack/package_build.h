// Making an update package: the DfuSe image, the resource archive with its
// Manifest, the payload files and the package manifest, in one folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vpack {

using Bytes = std::vector<uint8_t>;

// The flash the 8-bit page numbers of the device reach: 256 pages of 8 KiB.
constexpr uint32_t kFlashBase = 0x08000000U;
constexpr uint32_t kFlashPage = 8192;
constexpr uint32_t kAddressableEnd = kFlashBase + 256 * kFlashPage;
constexpr uint64_t kFlashEnd = kFlashBase + 0x400000ULL;  // the largest part

enum class Compress { None, Gzip, Heatshrink };

struct BuildOptions {
    std::string out_dir;
    std::string dfu_file;     // an existing DfuSe file
    std::string bin_file;     // or a raw image ...
    uint32_t bin_address = 0; // ... placed at this flash address
    std::string si917_fw, si917_radio;
    std::string resources_dir;
    Compress compress = Compress::None;
    std::string updater;      // the stage image (required)
    int target = 21;
    std::string name;
};

// Fixed names of the payloads inside a package folder.
constexpr const char* kManifestName = "update.json";
constexpr const char* kStageName = "updater.bin";
constexpr const char* kDfuName = "firmware.dfu";
constexpr const char* kSi917FwName = "si917_fw.rps";
constexpr const char* kSi917RadioName = "si917_radio.rps";

bool build_package(const BuildOptions& options, std::string* error);

// A DfuSe file with one target and one element at `address` (device
// identifiers 0x0483/0xDF11/0xFFFF, DFU 1.1a suffix and its CRC).
Bytes make_dfuse(uint32_t address, const Bytes& image);
// Checks a DfuSe file the way the device's validation does (prefix, suffix,
// identifiers, whole-file CRC) and that every element is page-aligned and
// inside the pages the device can address; false with the reason. Elements
// wholly outside the flash are skipped by the device: listed in `warnings`.
bool check_dfuse(const Bytes& file, std::string* why, std::vector<std::string>* warnings = nullptr);

bool read_file(const std::string& path, Bytes* out, std::string* error);
bool write_file(const std::string& path, const Bytes& data, std::string* error);
uint32_t crc32_of(const Bytes& data);

}  // namespace vpack
