// vantrel-pack build: every file of a package folder.
#include "package_build.h"

#include <heatshrink_encoder.h>
#include <microtar.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "json_text.h"
#include "md5.h"

namespace fs = std::filesystem;

namespace vpack {
namespace {
using vantrel_json::json_string;

// Identifiers written into the DfuSe suffix and required there: device, product, vendor, and DFU
// version 1.1a as 0x011A.
constexpr uint16_t kVendor = 0x0483, kProduct = 0xDF11, kDevice = 0xFFFF, kBcdDfu = 0x011A;
// Byte sizes of the DfuSe parts. Prefix 11 = "DfuSe" 5 + version 1 + image size 4 + target count
// 1. Target prefix 274 = "Target" 6 + alternate setting 1 + named flag 4 + name 255 + target size
// 4 + element count 4. Element header 8 = address 4 + size 4. Suffix 16 = four 16-bit fields 8 +
// "UFD" 3 + length 1 + CRC 4.
constexpr size_t kPrefix = 11, kTargetPrefix = 274, kElementHeader = 8, kSuffix = 16;
// The device's tar reader takes names of up to 100 bytes, without the ustar prefix.
constexpr size_t kTarNameMax = 99;
// Heatshrink parameters as base-2 logarithms: a 2^10 = 1024-byte window and a 2^5 = 32-byte
// look-ahead. Both are also written into the archive header.
constexpr uint8_t kHsWindow = 10, kHsLookahead = 5;

// Stores the reason and returns false, so callers can write return fail(...).
bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

// Little-endian, as every DfuSe field is: put16(0xDF11) appends 0x11 and then 0xDF.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Little-endian readers; the caller must make sure the bytes up to at + 1 (or at + 3) lie inside
// b.
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

// ---- resource archive --------------------------------------------------------

int tar_write(mtar_t* tar, const void* data, unsigned size) {
    // Write callback that appends microtar's output to the Bytes the stream points at. The archive
    // is built in memory and written to disk later by build_package.
    auto* out = static_cast<Bytes*>(tar->stream);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
    return MTAR_ESUCCESS;
}
// The archive is only ever written, so reading and seeking report failure.
int tar_read(mtar_t*, void*, unsigned) { return MTAR_EREADFAIL; }
int tar_seek(mtar_t*, uint64_t) { return MTAR_ESEEKFAIL; }
int tar_close(mtar_t*) { return MTAR_ESUCCESS; }
const mtar_ops_t kTarOps = {tar_read, tar_write, tar_seek, tar_close};

// A name the device's extraction accepts as it is.
bool archive_name_ok(const std::string& name, std::string* why) {
    // Folder names arrive with their trailing '/', so a 99-byte folder name becomes 100 bytes and
    // is refused.
    if (name.size() > kTarNameMax) {
        *why = "name longer than " + std::to_string(kTarNameMax) + " bytes";
        return false;
    }
    for (unsigned char c : name) {
        // Bytes 0x80 and above pass, so UTF-8 names are kept.
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') {
            *why = "name with a control character, a backslash or a colon";
            return false;
        }
    }
    return true;
}

// One archive member: name is its path inside the archive, host is the path read on this machine.
struct ResourceEntry {
    std::string name;  // relative, with "/" separators
    bool directory;
    fs::path host;
};

// Walks root recursively without following symbolic links and refuses the whole folder at the
// first bad entry. The result is sorted by name.
bool collect_resources(const fs::path& root, std::vector<ResourceEntry>* out, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fail(error, root.string() + ": not a folder");
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    if (ec) return fail(error, root.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(error, root.string() + ": " + ec.message());
        const fs::path& p = it->path();
        // generic_string gives '/' separators on every host, matching the names used in the
        // archive and its manifest.
        const std::string rel = fs::relative(p, root, ec).generic_string();
        std::string why;
        if (!archive_name_ok(rel + (it->is_directory() ? "/" : ""), &why)) return fail(error, p.string() + ": " + why);
        // Only a top-level "Manifest" clashes; "docs/Manifest" has a different relative name and
        // is accepted.
        if (rel == "Manifest") return fail(error, p.string() + ": the archive's own Manifest would replace it");
        if (it->is_symlink()) return fail(error, p.string() + ": a symbolic link (only files and folders go in)");
        if (it->is_directory()) {
            out->push_back({rel, true, p});
        } else if (it->is_regular_file()) {
            out->push_back({rel, false, p});
        } else {
            return fail(error, p.string() + ": not a regular file or folder");
        }
    }
    // Byte order puts each folder before its contents, because "a" is a prefix of "a/b" and sorts
    // first. Directory headers therefore precede their files, and the archive order does not
    // depend on the directory walk.
    std::sort(out->begin(), out->end(), [](const ResourceEntry& a, const ResourceEntry& b) { return a.name < b.name; });
    return true;
}

// The resource manifest: version, timestamp, then every folder and file.
bool make_resource_archive(const fs::path& root, Bytes* tar_bytes, std::string* error) {
    std::vector<ResourceEntry> entries;
    if (!collect_resources(root, &entries, error)) return false;
    // Parallel to entries: each file's contents are read once for its MD5 line and reused when the
    // archive is written. Folder slots stay empty.
    std::vector<Bytes> contents(entries.size());
    std::string manifest = "V:1\n";
    // Reproducible: the newest modification time of the inputs, or
    // SOURCE_DATE_EPOCH when the build sets it.
    long long stamp = 0;
    // atoll gives 0 for a value that is not numeric.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) stamp = std::atoll(epoch);
    std::string lines;
    for (size_t i = 0; i < entries.size(); i++) {
        const auto& e = entries[i];
        // Without SOURCE_DATE_EPOCH the stamp is the largest mtime of all entries, folders
        // included; an empty tree gives T:0.
        if (!std::getenv("SOURCE_DATE_EPOCH")) {
            struct stat st;
            if (stat(e.host.c_str(), &st) == 0) stamp = std::max<long long>(stamp, st.st_mtime);
        }
        if (e.directory) {
            lines += "D:" + e.name + "\n";
            continue;
        }
        if (!read_file(e.host.string(), &contents[i], error)) return false;
        if (contents[i].size() > UINT32_MAX) return fail(error, e.host.string() + ": larger than 4 GiB");
        Md5 md5;
        md5.update(contents[i].data(), contents[i].size());
        const auto digest = md5.finish();
        // A file line reads F:<32 hex digits>:<size in bytes>:<name>, so a 5-byte "docs/a.txt"
        // ends in :5:docs/a.txt. Folder lines are D:<name>.
        lines += "F:" + hex(digest.data(), digest.size()) + ":" + std::to_string(contents[i].size()) + ":" + e.name + "\n";
    }
    // The stamp line sits between V:1 and the entry lines, so the entry lines are collected first
    // and joined once the newest mtime is known.
    manifest += "T:" + std::to_string(stamp) + "\n" + lines;

    mtar_t tar;
    int r = mtar_init(&tar, "w", &kTarOps, tar_bytes);
    // r holds the first microtar error. Once it is set, every later header or data write is
    // skipped, and the error is reported after mtar_close.
    auto add_file = [&](const std::string& name, const uint8_t* data, size_t size) {
        if (r == MTAR_ESUCCESS) r = mtar_write_file_header(&tar, name.c_str(), size);
        size_t done = 0;
        while (r == MTAR_ESUCCESS && done < size) {
            // Data goes in pieces of at most 1 MiB because mtar_write_data takes an unsigned
            // length; a 2.5 MiB file takes three pieces.
            const unsigned piece = static_cast<unsigned>(std::min<size_t>(size - done, 1U << 20));
            r = mtar_write_data(&tar, data + done, piece);
            done += piece;
        }
    };
    // Manifest is the first member, ahead of every resource entry.
    add_file("Manifest", reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size());
    for (size_t i = 0; i < entries.size() && r == MTAR_ESUCCESS; i++) {
        if (entries[i].directory)
            r = mtar_write_dir_header(&tar, entries[i].name.c_str());
        else
            add_file(entries[i].name, contents[i].data(), contents[i].size());
    }
    // The tar end marker is written only if everything before it succeeded.
    if (r == MTAR_ESUCCESS) r = mtar_finalize(&tar);
    mtar_close(&tar);
    if (r != MTAR_ESUCCESS) return fail(error, std::string("resource archive: ") + mtar_strerror(r));
    return true;
}

// Compresses the whole tar in one deflate call, at level 9 with memory level 8.
bool gzip(const Bytes& in, Bytes* out, std::string* error) {
    z_stream z{};
    // Window bits 31: the gzip wrapper; no name and modification time 0 in
    // its header, so the same input gives the same bytes.
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail(error, "zlib: deflateInit2 failed");
    // deflateBound plus a margin leaves room for the whole output, so one Z_FINISH call can reach
    // Z_STREAM_END. The buffer is then cut to the bytes actually produced.
    out->resize(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<Bytes::value_type*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(out->size());
    const int r = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END) return fail(error, "zlib: deflate did not finish");
    return true;
}

// "HSDS", version 1, window and look-ahead, then the heatshrink stream.
bool heatshrink(const Bytes& in, Bytes* out, std::string* error) {
    // Header layout: magic, format version 1, then the two parameters; 7 bytes before the
    // compressed stream.
    heatshrink_encoder* hse = heatshrink_encoder_alloc(kHsWindow, kHsLookahead);
    if (hse == nullptr) return fail(error, "heatshrink: no encoder");
    *out = {'H', 'S', 'D', 'S', 1, kHsWindow, kHsLookahead};
    uint8_t buf[4096];
    size_t at = 0;
    // Polls the encoder until it has no more output, appending each batch; a negative poll result
    // is an error.
    auto drain = [&]() -> bool {
        HSE_poll_res p;
        do {
            size_t n = 0;
            p = heatshrink_encoder_poll(hse, buf, sizeof buf, &n);
            if (p < 0) return false;
            out->insert(out->end(), buf, buf + n);
        } while (p == HSER_POLL_MORE);
        return true;
    };
    bool ok = true;
    while (ok && at < in.size()) {
        size_t sunk = 0;
        // The encoder may take only part of the input per call. at advances by what it took, and
        // the output is drained after each call so the encoder can accept more.
        if (heatshrink_encoder_sink(hse, const_cast<uint8_t*>(in.data()) + at, in.size() - at, &sunk) < 0) ok = false;
        at += sunk;
        if (ok) ok = drain();
    }
    // finish reports more output pending until everything is flushed; each such round is drained
    // until it reports DONE.
    while (ok) {
        const HSE_finish_res f = heatshrink_encoder_finish(hse);
        if (f == HSER_FINISH_DONE) break;
        if (f < 0 || !drain()) ok = false;
    }
    heatshrink_encoder_free(hse);
    if (!ok) return fail(error, "heatshrink: encoding failed");
    return true;
}

// Copies a payload file into the package. When content is given it keeps the bytes for the caller,
// which build_package uses for the stage CRC; an empty file is refused.
bool copy_payload(const std::string& from, const fs::path& to, Bytes* content, std::string* error) {
    Bytes local;
    Bytes& data = content ? *content : local;
    if (!read_file(from, &data, error)) return false;
    if (data.empty()) return fail(error, from + ": empty file");
    return write_file(to.string(), data, error);
}

}  // namespace

// Reads a whole regular file into out; folders, devices and missing paths are refused before
// opening.
bool read_file(const std::string& path, Bytes* out, std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail(error, path + ": not a readable regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, path + ": cannot open: " + std::strerror(errno));
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(error, path + ": read error");
    return true;
}

// Writes to path + ".part" and renames it over path, so path appears only when complete. On any
// failure the .part file is removed.
bool write_file(const std::string& path, const Bytes& data, std::string* error) {
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return fail(error, tmp + ": cannot create: " + std::strerror(errno));
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return fail(error, path + ": cannot write: " + std::strerror(errno));
    }
    return true;
}

// zlib's CRC-32 over data, fed in 1 GiB pieces because crc32 takes a uInt length; 3 GiB of data
// takes three calls.
uint32_t crc32_of(const Bytes& data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t at = 0;
    while (at < data.size()) {
        const uInt piece = static_cast<uInt>(std::min<size_t>(data.size() - at, 1U << 30));
        crc = crc32(crc, data.data() + at, piece);
        at += piece;
    }
    return static_cast<uint32_t>(crc);
}

// Wraps a raw image as a DfuSe file with one target holding one element at address. A 1024-byte
// image gives 11 + 274 + 8 + 1024 + 16 = 1333 bytes, of which DFUImageSize counts 1317.
Bytes make_dfuse(uint32_t address, const Bytes& image) {
    Bytes f = {'D', 'f', 'u', 'S', 'e'};
    f.reserve(kPrefix + kTargetPrefix + kElementHeader + image.size() + kSuffix);
    f.push_back(1);  // bVersion
    put32(f, 0);     // DFUImageSize, below
    f.push_back(1);  // bTargets
    // Target prefix: "Target", alternate setting 0, named, the name, size, one element.
    for (char c : {'T', 'a', 'r', 'g', 'e', 't'}) f.push_back(static_cast<uint8_t>(c));
    f.push_back(0);
    // Together with the three zero bytes below, this writes the 32-bit named flag 1 in
    // little-endian.
    f.push_back(1);
    f.insert(f.end(), 3, 0);
    // The name field is always 255 bytes; the bytes after "Internal Flash" are zero.
    char name[255] = "Internal Flash";
    f.insert(f.end(), name, name + sizeof name);
    // Target size is the element header plus the image; the element count 1 follows.
    put32(f, static_cast<uint32_t>(kElementHeader + image.size()));
    put32(f, 1);
    put32(f, address);
    put32(f, static_cast<uint32_t>(image.size()));
    f.insert(f.end(), image.begin(), image.end());
    // Suffix: device, product, vendor, DFU version, "UFD", length, CRC.
    put16(f, kDevice);
    put16(f, kProduct);
    put16(f, kVendor);
    put16(f, kBcdDfu);
    f.push_back('U');
    f.push_back('F');
    f.push_back('D');
    f.push_back(static_cast<uint8_t>(kSuffix));
    // The file size including the 4 CRC bytes still to come. Offset 6 receives that minus the
    // suffix, which is every byte before the suffix.
    const uint32_t size = static_cast<uint32_t>(f.size() + 4);
    for (int i = 0; i < 4; i++) f[6 + static_cast<size_t>(i)] = static_cast<uint8_t>((size - kSuffix) >> (8 * i));
    // The DFU suffix CRC: the CRC register over everything before it, without
    // the final inversion. The whole file then has the CRC-32 0xFFFFFFFF.
    put32(f, ~crc32_of(f));
    return f;
}

// Checks a DfuSe file the way the device reads it, and also which elements would reach the flash.
// Prefix and suffix fields are checked first, then the CRC, then the walk.
bool check_dfuse(const Bytes& f, std::string* why, std::vector<std::string>* warnings) {
    auto bad = [&](const std::string& w) {
        *why = w;
        return false;
    };
    if (f.size() < kPrefix + kSuffix) return bad("too short for a DfuSe file");
    if (std::memcmp(f.data(), "DfuSe", 5) != 0 || f[5] != 1) return bad("no DfuSe prefix (signature \"DfuSe\", version 1)");
    // The offset-6 field must count every byte before the 16-byte suffix.
    if (get32(f, 6) != f.size() - kSuffix) return bad("DFUImageSize is not the file size minus 16");
    // s is where the suffix starts: device at s, product at s+2, vendor at s+4, DFU version at
    // s+6, "UFD" at s+8..s+10, its length at s+11 and the CRC at s+12.
    const size_t s = f.size() - kSuffix;
    if (f[s + 11] != kSuffix || get16(f, s + 6) != kBcdDfu) return bad("no DFU 1.1a suffix");
    if (get16(f, s + 4) != kVendor || get16(f, s + 2) != kProduct || get16(f, s) != kDevice)
        return bad("device identifiers are not 0x0483/0xDF11/0xFFFF");
    // Over the whole file, stored CRC included, a correct suffix gives 0xFFFFFFFF, as make_dfuse
    // arranges.
    if (crc32_of(f) != 0xFFFFFFFFU) return bad("the suffix CRC does not match the file");
    if (f[10] == 0) return bad("no targets");
    size_t at = kPrefix;
    size_t elements_total = 0;
    for (unsigned t = 0; t < f[10]; t++) {
        // Bounds are tested as s - at, with at never past s, so a huge element size cannot make a
        // sum wrap.
        if (s - at < kTargetPrefix) return bad("target " + std::to_string(t) + " runs past the image");
        // The element count sits at offset 270 of the target prefix: 6 + 1 + 4 + 255 + 4.
        const uint32_t n = get32(f, at + 270);
        at += kTargetPrefix;
        for (uint32_t e = 0; e < n; e++) {
            if (s - at < kElementHeader) return bad("element header runs past the image");
            // Widened to 64 bits so address + size cannot wrap below.
            const uint64_t address = get32(f, at), size = get32(f, at + 4);
            at += kElementHeader;
            if (s - at < size) return bad("element data runs past the image");
            at += size;
            char where[64];
            std::snprintf(where, sizeof where, "element at 0x%08llX", static_cast<unsigned long long>(address));
            // Alignment is checked before the flash range, so even elements that are later skipped
            // must start on a page.
            if (address % kFlashPage != 0) return bad(std::string(where) + " does not start on a flash page");
            // An element wholly outside the flash only warns. One that overlaps the flash must lie
            // within kFlashBase..kAddressableEnd, so an element starting a page below kFlashBase
            // and running into the flash is refused.
            if (address + size <= kFlashBase || address >= kFlashEnd) {
                if (warnings) warnings->push_back(std::string(where) + " lies outside the flash: the device skips it");
                continue;
            }
            if (address < kFlashBase || address + size > kAddressableEnd)
                return bad(std::string(where) + " reaches past 0x08000000..0x08200000, the pages the device can address");
            elements_total++;
        }
    }
    // Warnings alone are not enough: at least one element must land in the flash.
    if (elements_total == 0) return bad("no image element inside the flash: the device would write nothing");
    return true;
}

// Validates the options first, then writes the stage image, the optional DFU, Si917 and resource
// files, and the manifest last. The manifest names only payloads already written; on failure it
// returns and leaves the files written so far in place.
bool build_package(const BuildOptions& o, std::string* error) {
    if (o.updater.empty()) return fail(error, "--updater is required: the device refuses a package without a stage image");
    if (!o.dfu_file.empty() && !o.bin_file.empty()) return fail(error, "--dfu and --bin exclude each other");
    if (o.target < 0 || o.target > 255) return fail(error, "--target must be 0..255");
    if (o.compress != Compress::None && o.resources_dir.empty()) return fail(error, "--compress needs --resources");
    std::error_code ec;
    const fs::path out(o.out_dir);
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out)) return fail(error, o.out_dir + ": cannot create the folder");

    // The manifest JSON is assembled by hand. The stage CRC line has no trailing comma and each
    // optional key adds its own leading ",\n", so the object never ends with a comma.
    std::string manifest = "{\n  \"version\": 1,\n  \"target\": " + std::to_string(o.target) + ",\n";
    if (!o.name.empty()) manifest += "  \"update_name\": " + json_string(o.name) + ",\n";

    Bytes stage;
    if (!copy_payload(o.updater, out / kStageName, &stage, error)) return false;
    manifest += "  \"updater_stage\": \"" + std::string(kStageName) + "\",\n";
    // The CRC-32 of the stage bytes as copied, written in decimal.
    manifest += "  \"updater_stage_crc32\": " + std::to_string(crc32_of(stage));

    if (!o.dfu_file.empty() || !o.bin_file.empty()) {
        Bytes dfu;
        if (!o.dfu_file.empty()) {
            if (!read_file(o.dfu_file, &dfu, error)) return false;
        } else {
            Bytes image;
            if (!read_file(o.bin_file, &image, error)) return false;
            if (image.empty()) return fail(error, o.bin_file + ": empty image");
            dfu = make_dfuse(o.bin_address, image);
        }
        std::string why;
        std::vector<std::string> warnings;
        // The error names the input file the user gave, whether it came from --dfu or --bin.
        if (!check_dfuse(dfu, &why, &warnings)) return fail(error, (o.dfu_file.empty() ? o.bin_file : o.dfu_file) + ": " + why);
        for (const auto& w : warnings) std::fprintf(stderr, "vantrel-pack: warning: %s\n", w.c_str());
        if (!write_file((out / kDfuName).string(), dfu, error)) return false;
        manifest += ",\n  \"updater_dfu\": \"" + std::string(kDfuName) + "\"";
    }
    if (!o.si917_fw.empty()) {
        if (!copy_payload(o.si917_fw, out / kSi917FwName, nullptr, error)) return false;
        manifest += ",\n  \"updater_sil_fw\": \"" + std::string(kSi917FwName) + "\"";
    }
    if (!o.si917_radio.empty()) {
        if (!copy_payload(o.si917_radio, out / kSi917RadioName, nullptr, error)) return false;
        manifest += ",\n  \"updater_sil_radio_fw\": \"" + std::string(kSi917RadioName) + "\"";
    }
    if (!o.resources_dir.empty()) {
        Bytes tar, packed;
        if (!make_resource_archive(o.resources_dir, &tar, error)) return false;
        std::string name = "resources.tar";
        if (o.compress == Compress::Gzip) {
            if (!gzip(tar, &packed, error)) return false;
            name += ".gz";
        } else if (o.compress == Compress::Heatshrink) {
            if (!heatshrink(tar, &packed, error)) return false;
            name += ".hs";
        } else {
            packed = std::move(tar);
        }
        if (!write_file((out / name).string(), packed, error)) return false;
        manifest += ",\n  \"updater_resources\": \"" + name + "\"";
    }
    manifest += "\n}\n";
    // Written last, so the manifest appears only after every payload it names is in place.
    return write_file((out / kManifestName).string(), Bytes(manifest.begin(), manifest.end()), error);
}

}  // namespace vpack
