// Regenerates the fuzz seed corpora: make_package_seeds tests/toolbox/fuzz_corpus
#include <filesystem>
#include <string>

#include "package_fixtures.h"

using namespace pkg_test;

namespace {
// Writes one seed under root/target, where target is the fuzzer's name, and creates the folder
// when needed.
void put(const std::string& root, const std::string& target, const std::string& name, const Bytes& data) {
    std::filesystem::create_directories(root + "/" + target);
    write_host_file(root + "/" + target + "/" + name, data);
}
// Puts the mode byte that fuzz_tar reads from byte 0 in front of the data: 0 plain, 1 gzip, 2
// heatshrink.
Bytes with_mode(uint8_t mode, const Bytes& data) {
    Bytes out{mode};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
}  // namespace

int main(int argc, char** argv) {
    // Takes exactly one argument, the corpus root; any other count exits with status 2.
    if (argc != 2) return 2;
    const std::string root = argv[1];
    put(root, "fuzz_update_manifest", "full.json", bytes_of(R"({"version": 1, "target": 21,
 "updater_stage_crc32": 4294967295, "updater_stage": "updater.bin", "updater_resources": "resources.tar",
 "updater_sil_fw": "si917.rps", "updater_sil_radio_fw": "radio.rps", "updater_dfu": "/firmware.dfu",
 "update_name": "demo", "security_flags": 0})"));
    // Negative, out-of-range and fractional values for the numeric fields.
    put(root, "fuzz_update_manifest", "odd_numbers.json", bytes_of(R"({"version": -1, "target": 1e40, "security_flags": 0.5})"));
    put(root, "fuzz_update_manifest", "array.json", bytes_of("[1, 2, {\"version\": 1}]"));
    put(root, "fuzz_pointer_file", "path.txt", bytes_of("/ext/update/pkg/update.json"));
    put(root, "fuzz_pointer_file", "line_end.txt", bytes_of("/ext/update/../x/./m.json\r\n"));
    // An upper-case key, and a number where a bool is expected.
    put(root, "fuzz_session_file", "partial.json", bytes_of(R"({"DO_UPDATE_RESOURCES": false, "do_update_u5_firmware": 1})"));
    put(root, "fuzz_session_file", "full.json", bytes_of(R"({"do_update_u5_firmware": true, "do_update_917_firmware": false,
 "do_update_917_radio_stack": true, "do_update_resources": false})"));
    // Lines with a short hash, an empty size and a climbing directory sit among well-formed ones.
    put(root, "fuzz_resource_manifest", "manifest.txt", bytes_of(
        "V:1\nT:1700000000\nD:apps\nD:apps/x\nF:00112233445566778899aabbccddeeff:12345:apps/x/a.bin\r\n"
        "F:0011:1:short\nF:00112233445566778899aabbccddeeff::empty\nD:../up\n"));
    // The second target lies at 0x09000000, outside the fuzzer's in_flash range, so the
    // address-checked pass skips it.
    put(root, "fuzz_dfuse", "two_targets.dfu",
        make_dfuse({{{{0x08002000, pattern(300, 1)}, {0x08010000, pattern(20, 2)}}}, {{{0x09000000, pattern(8, 3)}}}}));
    // Declares 5000 bytes for an element that holds only 10.
    put(root, "fuzz_dfuse", "lying_element.dfu", make_dfuse({{{{0x08002000, pattern(10, 1), 5000}}}}));
    // A directory, two regular files, a symlink, and a pax record whose length prefix 20 matches
    // its own 20 bytes and which sets a climbing path.
    Bytes tar = make_tar({{"dir", {}, '5'}, {"dir/a.txt", bytes_of("hello"), '0'},
                          {"x", bytes_of("20 path=../evil.txt\n"), 'x'}, {"dir/b.bin", pattern(1500, 2), '0'},
                          {"link", {}, '2', "dir/a.txt"}});
    put(root, "fuzz_tar", "plain.tar", with_mode(0, tar));
    put(root, "fuzz_tar", "archive.tar.gz", with_mode(1, gzip_bytes(tar)));
    put(root, "fuzz_tar", "archive.tar.hs", with_mode(2, heatshrink_bytes(tar, 10, 5)));
    // A header that claims 077777777777 bytes over only 1024 zero bytes, wrapped in gzip, so the
    // compressed path meets it with no size limit.
    Bytes lying = raw_tar_header("x", 077777777777ull, '0');
    lying.resize(lying.size() + 1024, 0);
    put(root, "fuzz_tar", "lying_size.tar.gz", with_mode(1, gzip_bytes(lying)));
    return 0;
}
