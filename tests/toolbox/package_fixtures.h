// Builders of package files for the tests: DfuSe images, tar archives in
// memory, gzip and heatshrink streams (host zlib and heatshrink's encoder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pkg_test {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text);
// A reproducible, somewhat compressible byte pattern.
Bytes pattern(size_t size, uint32_t seed);

// ---- DfuSe ----
struct DfuElement {
    uint32_t address;
    Bytes data;
    // Declared size when it differs from data.size() (a lying header).
    int64_t declared_size = -1;
};
struct DfuTarget {
    std::vector<DfuElement> elements;
    // Declared element count when it differs.
    int64_t declared_elements = -1;
};
struct DfuOptions {
    uint16_t vendor = 0x0483;
    uint16_t product = 0xDF11;
    uint16_t device = 0xFFFF;
    uint16_t bcd_dfu = 0x011A;
    uint8_t suffix_length = 16;
    int image_size_delta = 0;  // added to size - 16
    int declared_targets = -1;
    bool good_crc = true;
};
Bytes make_dfuse(const std::vector<DfuTarget>& targets, const DfuOptions& options = {});
// Puts a valid DFU suffix CRC over the bytes before it.
void fix_dfu_crc(Bytes& file);

// ---- tar (memory) ----
struct TarEntry {
    std::string name;
    Bytes data;
    char type = '0';
    std::string linkname;
};
// Writes entries with our microtar writer.
Bytes make_tar(const std::vector<TarEntry>& entries);
// One raw 512-byte header with a correct checksum (fields as given).
Bytes raw_tar_header(const std::string& name, uint64_t size, char type, const std::string& magic = "ustar",
                     const std::string& prefix = "");

// ---- compression ----
Bytes gzip_bytes(const Bytes& data);
// Heatshrink stream with the "HSDS" header when `with_header`.
Bytes heatshrink_bytes(const Bytes& data, uint8_t window, uint8_t lookahead, bool with_header = true);

// ---- host files ----
std::string make_temp_dir();
void write_host_file(const std::string& path, const Bytes& data);
Bytes read_host_file(const std::string& path);
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace pkg_test
