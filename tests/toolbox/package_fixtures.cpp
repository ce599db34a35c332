/*
 * Builds package-shaped byte buffers for the tests and the seed generator: DfuSe images with a DFU
 * suffix and CRC, tar archives written through microtar into memory, hand-made tar headers, gzip
 * streams and heatshrink streams. make_tar drives the microtar writer through memory callbacks
 * that append to a byte vector, so archives never touch disk. The DfuSe and tar builders can
 * declare sizes or counts that differ from the data, which produces malformed files. The host-file
 * helpers make a temporary folder, write and read whole files, and run shell commands with stderr
 * merged into the output.
 */
#include "package_fixtures.h"

#include <microtar.h>
#include <zlib.h>

#include <heatshrink_encoder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pkg_test {

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The seed is scrambled into the start value, and x is stepped once per byte. Bytes whose 64-byte
// block index is a multiple of 3 take x's top byte, and the rest take a letter that changes every
// 7 bytes. For example, i=70 is in block 1 and gives 'a'+10 = 'k'.
Bytes pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // Runs of repeated bytes mixed with noise: both coders get work.
        out[i] = (i / 64) % 3 == 0 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>('a' + (i / 7) % 11);
    }
    return out;
}

namespace {
// Little-endian: 0x011A is stored as 1A 01.
void put16(Bytes& b, uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
// Little-endian, low byte first: 0x08002000 is stored as 00 20 00 08.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((v >> (8 * i)) & 0xFF);
}
}  // namespace

void fix_dfu_crc(Bytes& file) {
    // The CRC covers everything except the last four bytes, which are the suffix's CRC field.
    // zlib's crc32 returns the inverted value; complementing it stores the uninverted register,
    // little-endian.
    uint32_t crc = static_cast<uint32_t>(crc32(0, file.data(), static_cast<uInt>(file.size() - 4)));
    uint32_t reg = ~crc;
    for (int i = 0; i < 4; i++) file[file.size() - 4 + i] = (reg >> (8 * i)) & 0xFF;
}

// Each target is a 274-byte prefix ("Target", its index, a 1 at byte 7, a name from byte 11, the
// byte size at 266 and the element count at 270), followed by its elements as address, size and
// data.
Bytes make_dfuse(const std::vector<DfuTarget>& targets, const DfuOptions& o) {
    Bytes body;
    for (size_t t = 0; t < targets.size(); t++) {
        Bytes target(274, 0);
        memcpy(target.data(), "Target", 6);
        target[6] = static_cast<uint8_t>(t);
        target[7] = 1;
        memcpy(target.data() + 11, "ST...", 5);
        uint32_t target_size = 0;
        // Each element counts 8 header bytes plus its data: elements of 300 and 20 bytes give
        // 8+300+8+20 = 336.
        for (const auto& e : targets[t].elements) target_size += 8 + static_cast<uint32_t>(e.data.size());
        // A negative declared count means the real count is used.
        uint32_t count = targets[t].declared_elements >= 0 ? static_cast<uint32_t>(targets[t].declared_elements)
                                                           : static_cast<uint32_t>(targets[t].elements.size());
        for (int i = 0; i < 4; i++) target[266 + i] = (target_size >> (8 * i)) & 0xFF;
        for (int i = 0; i < 4; i++) target[270 + i] = (count >> (8 * i)) & 0xFF;
        body.insert(body.end(), target.begin(), target.end());
        for (const auto& e : targets[t].elements) {
            put32(body, e.address);
            put32(body, e.declared_size >= 0 ? static_cast<uint32_t>(e.declared_size)
                                             : static_cast<uint32_t>(e.data.size()));
            body.insert(body.end(), e.data.begin(), e.data.end());
        }
    }
    Bytes file;
    // The 11-byte file prefix holds "DfuSe", version 1, the 4-byte image size and the target
    // count.
    for (char c : std::string("DfuSe")) file.push_back(static_cast<uint8_t>(c));
    file.push_back(1);
    // The image size is the file length minus the 16-byte suffix, shifted by image_size_delta. One
    // target with one 100-byte element gives 11 + 274 + 108 = 393.
    uint32_t total = static_cast<uint32_t>(11 + body.size() + 16 - 16 + o.image_size_delta);
    put32(file, total);
    // When more than 255 targets are passed, the count is cut to 8 bits.
    file.push_back(static_cast<uint8_t>(o.declared_targets >= 0 ? o.declared_targets : targets.size()));
    file.insert(file.end(), body.begin(), body.end());
    // The 16-byte suffix holds device, product, vendor, bcdDFU, "UFD", its own length byte and a
    // CRC field that stays zero until fix_dfu_crc fills it.
    put16(file, o.device);
    put16(file, o.product);
    put16(file, o.vendor);
    put16(file, o.bcd_dfu);
    file.push_back('U');
    file.push_back('F');
    file.push_back('D');
    file.push_back(o.suffix_length);
    put32(file, 0);
    if (o.good_crc) fix_dfu_crc(file);
    return file;
}

namespace {
struct MemTar {
    Bytes data;
    size_t pos = 0;
};
// All or nothing: a read past the end fails and copies nothing.
int mem_read(mtar_t* t, void* d, unsigned n) {
    auto* m = static_cast<MemTar*>(t->stream);
    if (m->pos + n > m->data.size()) return MTAR_EREADFAIL;
    memcpy(d, m->data.data() + m->pos, n);
    m->pos += n;
    return MTAR_ESUCCESS;
}
// Appends at the end whatever pos is, then moves pos on by n, so pos matches the buffer size as
// long as the writer only appends.
int mem_write(mtar_t* t, const void* d, unsigned n) {
    auto* m = static_cast<MemTar*>(t->stream);
    const auto* b = static_cast<const uint8_t*>(d);
    m->data.insert(m->data.end(), b, b + n);
    m->pos += n;
    return MTAR_ESUCCESS;
}
int mem_seek(mtar_t* t, uint64_t p) {
    auto* m = static_cast<MemTar*>(t->stream);
    if (p > m->data.size()) return MTAR_ESEEKFAIL;
    m->pos = p;
    return MTAR_ESUCCESS;
}
int mem_close(mtar_t*) {
    return MTAR_ESUCCESS;
}
const mtar_ops_t kMemOps = {mem_read, mem_write, mem_seek, mem_close};
}  // namespace

Bytes make_tar(const std::vector<TarEntry>& entries) {
    MemTar m;
    mtar_t tar;
    if (mtar_init(&tar, "w", &kMemOps, &m) != MTAR_ESUCCESS) throw std::runtime_error("mtar_init");
    for (const auto& e : entries) {
        mtar_header_t h{};
        snprintf(h.name, sizeof h.name, "%s", e.name.c_str());
        snprintf(h.linkname, sizeof h.linkname, "%s", e.linkname.c_str());
        h.type = static_cast<unsigned char>(e.type);
        // Only regular, 'L' and pax entries declare a size; other kinds record 0 even when data is
        // given.
        h.size = e.type == '0' || e.type == 'L' || e.type == 'x' ? e.data.size() : 0;
        h.mode = e.type == '5' ? 0755 : 0644;
        h.mtime = 1700000000;
        // The writer only counts regular data; other kinds are written raw.
        if (mtar_write_header(&tar, &h) != MTAR_ESUCCESS) throw std::runtime_error("header " + e.name);
        if (!e.data.empty()) {
            if (e.type == '0') {
                mtar_write_data(&tar, e.data.data(), static_cast<unsigned>(e.data.size()));
            } else {
                // Advancing tar.pos by the same count keeps the writer's offset equal to the bytes
                // already in the buffer.
                m.data.insert(m.data.end(), e.data.begin(), e.data.end());
                tar.pos += e.data.size();
            }
        }
    }
    // Writes the end records; the Microtar test checks that the total is a multiple of 512.
    mtar_finalize(&tar);
    return m.data;
}

// Fields sit at the ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
// checksum 148, type 156, magic 257, prefix 345.
Bytes raw_tar_header(const std::string& name, uint64_t size, char type, const std::string& magic,
                     const std::string& prefix) {
    Bytes h(512, 0);
    // A name of exactly 100 bytes is copied with no terminator, and longer names are cut to 100.
    memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    snprintf(reinterpret_cast<char*>(h.data()) + 100, 8, "%07o", 0644);
    snprintf(reinterpret_cast<char*>(h.data()) + 108, 8, "%07o", 0);
    snprintf(reinterpret_cast<char*>(h.data()) + 116, 8, "%07o", 0);
    char size_field[13];
    // Eleven octal digits and a NUL fill the 12-byte size field; 077777777777 just fits.
    snprintf(size_field, sizeof size_field, "%011llo", static_cast<unsigned long long>(size));
    memcpy(h.data() + 124, size_field, 12);
    snprintf(reinterpret_cast<char*>(h.data()) + 136, 12, "%011o", 0);
    h[156] = static_cast<uint8_t>(type);
    // "ustar" writes the POSIX magic and version, "gnu" writes the GNU form, and any other value
    // leaves the magic zero.
    if (magic == "ustar") {
        memcpy(h.data() + 257, "ustar\0" "00", 8);
    } else if (magic == "gnu") {
        memcpy(h.data() + 257, "ustar  \0", 8);
    }
    memcpy(h.data() + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    // The checksum is the byte sum taken while its own field reads as eight spaces. It is then
    // written as six octal digits, a NUL and a space.
    memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h) sum += b;
    snprintf(reinterpret_cast<char*>(h.data()) + 148, 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

Bytes gzip_bytes(const Bytes& data) {
    z_stream zs{};
    // windowBits 31 (15 + 16) asks zlib for a gzip wrapper.
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus some slack lets a single Z_FINISH call produce the whole stream.
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

Bytes heatshrink_bytes(const Bytes& data, uint8_t window, uint8_t lookahead, bool with_header) {
    heatshrink_encoder* hse = heatshrink_encoder_alloc(window, lookahead);
    if (!hse) throw std::runtime_error("heatshrink_encoder_alloc");
    Bytes out;
    if (with_header) {
        // The 7-byte header is "HSDS", a 1, then window and lookahead, which fuzz_tar reads back
        // at bytes 5 and 6.
        out = {'H', 'S', 'D', 'S', 1, window, lookahead};
    }
    uint8_t buffer[512];
    size_t at = 0;
    // Sinks as much input as the encoder takes, polls until it has no more output, and repeats
    // until all input is in.
    while (at < data.size()) {
        size_t sunk = 0;
        heatshrink_encoder_sink(hse, const_cast<uint8_t*>(data.data()) + at, data.size() - at, &sunk);
        at += sunk;
        HSE_poll_res pres;
        do {
            size_t n = 0;
            pres = heatshrink_encoder_poll(hse, buffer, sizeof buffer, &n);
            out.insert(out.end(), buffer, buffer + n);
        } while (pres == HSER_POLL_MORE);
    }
    // Finishes the stream, polling out the remaining output for as long as the encoder reports
    // more.
    while (heatshrink_encoder_finish(hse) == HSER_FINISH_MORE) {
        size_t n = 0;
        heatshrink_encoder_poll(hse, buffer, sizeof buffer, &n);
        out.insert(out.end(), buffer, buffer + n);
    }
    heatshrink_encoder_free(hse);
    return out;
}

std::string make_temp_dir() {
    // mkdtemp replaces the XXXXXX in place, so the buffer then holds the created path.
    char templ[] = "/tmp/pkgtest-XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
    return templ;
}

void write_host_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // If the open or the write fails, an error naming the path is thrown.
    if (!out) throw std::runtime_error("write " + path);
}

// A file that cannot be opened gives empty bytes.
Bytes read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the command through the shell with stderr merged into the returned output. With status, the
// exit code is stored and nothing is thrown; without it, a nonzero result throws with the output.
std::string run_command(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int rc = pclose(pipe);
    if (status) {
        *status = WEXITSTATUS(rc);
    } else if (rc != 0) {
        throw std::runtime_error(command + " failed: " + output);
    }
    return output;
}

}  // namespace pkg_test
