/*
 * Builds the demo's starting state once and hands each run a fresh copy of it. demo_prepare
 * generates deterministic payloads and resources under build, then drives the vantrel-pack and
 * vantrel-card tools to make a package and a card holding an old resource set with the package
 * installed, leaving template/card.img; its presence makes later calls return at once.
 * demo_fresh_copy replaces run with copies of the template's files, kept sparse so a mostly empty
 * card image stays small on disk.
 */
#include "demo.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// environ is passed to posix_spawn so the tools inherit this process's environment.
extern char** environ;

namespace vantrel_sim {
namespace {

namespace fs = std::filesystem;

// Runs a tool with its arguments (no shell); its output goes to `log`.
bool tool(const std::string& program, const std::vector<std::string>& args, const fs::path& log, std::string* error) {
    std::vector<char*> argv;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened in append mode on the log and standard error is duplicated onto
    // it, so all tools of one preparation write into one log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A spawn failure, a failed wait, a signal death or a non-zero exit all count as failure; the
    // message names the program's file name and its first argument.
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = fs::path(program).filename().string() + " " + (args.empty() ? "" : args[0]) + " failed (see " +
                 log.string() + ")";
        return false;
    }
    return true;
}

// A deterministic generator, so every demo is the same.
struct Lcg {
    uint32_t state;
    uint32_t next() {
        // A linear congruential step modulo 2^32, returning the upper 24 bits, whose period is
        // longer than the low bits'; from seed 1 the state becomes 1015568748 and next returns
        // 3967065.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// Firmware-like content: runs of instruction-like words, literal tables and
// padding, about as compressible as a real image.
std::vector<uint8_t> firmware_like(size_t size, uint32_t seed) {
    std::vector<uint8_t> out;
    out.reserve(size);
    Lcg g{seed};
    static const uint16_t kOps[] = {0xB580, 0xAF00, 0x4618, 0x6878, 0xF000, 0xBD80, 0x2300, 0x4770, 0x6003, 0x3301};
    while (out.size() < size) {
        // Of eight kinds, five emit words from the opcode table, two emit random words and one
        // emits 0xFFFF padding; each run covers 16 to 256 bytes.
        const uint32_t kind = g.next() % 8;
        const size_t run = 16 + g.next() % 240;
        for (size_t i = 0; i < run && out.size() < size; i += 2) {
            uint16_t w = kind < 5 ? kOps[g.next() % 10] : kind < 7 ? static_cast<uint16_t>(g.next()) : 0xFFFF;
            out.push_back(static_cast<uint8_t>(w));
            // Words are stored low byte first; when size is odd the last word gives only its low
            // byte.
            if (out.size() < size) out.push_back(static_cast<uint8_t>(w >> 8));
        }
    }
    return out;
}

// Text-like content for resource files.
std::vector<uint8_t> text_like(size_t size, uint32_t seed) {
    static const char* kWords[] = {"vantrel ", "update ", "display ", "battery ", "frame ", "card ", "radio ",
                                   "resource ", "version ", "level ", "\n"};
    std::vector<uint8_t> out;
    out.reserve(size);
    Lcg g{seed};
    while (out.size() < size) {
        // The last of the 11 entries is a newline, so lines vary in length; the final word is cut
        // to fit size.
        const char* w = kWords[g.next() % 11];
        for (const char* c = w; *c && out.size() < size; c++) out.push_back(static_cast<uint8_t>(*c));
    }
    return out;
}

bool write(const fs::path& path, const std::vector<uint8_t>& bytes, std::string* error) {
    std::error_code ec;
    // A failure to create the parent folders shows up only as the stream failing to open.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) *error = "writing " + path.string();
    return static_cast<bool>(out);
}

}  // namespace

bool demo_prepare(const std::string& dir, const std::string& tools_dir, const std::string& assets_dir,
                  std::string* error) {
    const fs::path root(dir);
    const fs::path tmpl = root / "template";
    // An existing template card means the state is complete and nothing is rebuilt; without it,
    // build is wiped and everything is made again.
    if (fs::exists(tmpl / "card.img")) return true;
    std::error_code ec;
    fs::remove_all(root / "build", ec);
    fs::create_directories(root / "build", ec);
    fs::create_directories(tmpl, ec);
    const fs::path src = root / "build";
    const fs::path log = root / "build.log";
    const std::string card = (tmpl / "card.img").string();
    const std::string vcard = (fs::path(tools_dir) / "vantrel-card").string();
    const std::string vpack = (fs::path(tools_dir) / "vantrel-pack").string();

    // The payloads.
    if (!write(src / "updater.bin", firmware_like(192 * 1024, 1), error) ||
        !write(src / "demo_app.bin", firmware_like(384 * 1024, 2), error) ||
        !write(src / "si917_firmware.rps", firmware_like(1024 * 1024 + 4321, 3), error) ||
        !write(src / "si917_radio.rps", firmware_like(1536 * 1024 + 1234, 4), error)) {
        return false;
    }
    const fs::path res = src / "resources";
    // Only .font and .anim files in these asset folders are copied, into resources/shared; a
    // missing folder is skipped.
    for (const char* folder : {"fonts", "animations"}) {
        const fs::path from = fs::path(assets_dir) / folder;
        if (!fs::is_directory(from)) continue;
        fs::create_directories(res / "shared" / folder, ec);
        for (const auto& e : fs::directory_iterator(from)) {
            const std::string ext = e.path().extension().string();
            if (e.is_regular_file() && (ext == ".font" || ext == ".anim")) {
                fs::copy_file(e.path(), res / "shared" / folder / e.path().filename(), ec);
            }
        }
    }
    // Twelve 256 KiB media clips and twelve 16 KiB text files, each with its own seed so their
    // contents differ.
    for (int i = 0; i < 12; i++) {
        if (!write(res / "media" / ("clip_" + std::to_string(i) + ".bin"), firmware_like(256 * 1024, 100 + i), error) ||
            !write(res / "text" / ("notes_" + std::to_string(i) + ".txt"), text_like(16 * 1024, 200 + i), error)) {
            return false;
        }
    }
    // The resource set already on the card, for the update to replace.
    const fs::path old = src / "old";
    if (!write(old / "media/old_clip.bin", firmware_like(64 * 1024, 300), error) ||
        !write(old / "Manifest", [] {
            const std::string hash(32, '0');
            const std::string m = "V:0\nD:media\nF:" + hash + ":65536:media/old_clip.bin\n";
            return std::vector<uint8_t>(m.begin(), m.end());
        }(), error)) {
        return false;
    }

    // The steps run in order and stop at the first failure: pack with the app at 0x08000000,
    // create a 1G card, put the old media and Manifest under /ext, then install the package.
    return tool(vpack, {"build", (src / "package").string(), "--updater", (src / "updater.bin").string(), "--bin",
                        (src / "demo_app.bin").string() + "@0x08000000", "--si917-fw",
                        (src / "si917_firmware.rps").string(), "--si917-radio", (src / "si917_radio.rps").string(),
                        "--resources", res.string(), "--compress", "gz", "--name", "Vantrel demo update"},
                log, error) &&
           tool(vcard, {"create", card, "--size", "1G", "--force"}, log, error) &&
           tool(vcard, {"put", card, (old / "media").string(), "/ext/"}, log, error) &&
           tool(vcard, {"put", card, (old / "Manifest").string(), "/ext/Manifest"}, log, error) &&
           tool(vpack, {"install", card, (src / "package").string(), "--name", "demo"}, log, error);
}

bool copy_file_sparse(const std::string& from, const std::string& to, std::string* error) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (in < 0 || fstat(in, &st) != 0) {
        *error = "cannot read " + from + ": " + std::strerror(errno);
        if (in >= 0) close(in);
        return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        *error = "cannot write " + to + ": " + std::strerror(errno);
        close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buf(1 << 20);
    off_t pos = 0;
    while (ok && pos < st.st_size) {
        // SEEK_DATA finds the next data at or after pos and SEEK_HOLE the end of that extent; only
        // data extents are copied, at the same offsets, so the source's holes stay unwritten in
        // the output.
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            data = pos;                 // no hole support: copy everything
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        // Without hole support the extent runs to the end of the file, so the whole rest is
        // copied.
        if (hole < 0) hole = st.st_size;
        for (off_t at = data; ok && at < hole;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
            const ssize_t n = pread(in, buf.data(), want, at);
            ok = n > 0 && pwrite(out, buf.data(), static_cast<size_t>(n), at) == n;
            at += n > 0 ? n : 0;
        }
        pos = hole;
    }
    // Truncating to the source size sets the length even when the source ends in a hole that was
    // never written.
    ok = ok && ftruncate(out, st.st_size) == 0;
    if (close(out) != 0) ok = false;
    close(in);
    if (!ok) *error = "copying " + from + " to " + to + ": " + std::strerror(errno);
    return ok;
}

bool demo_fresh_copy(const std::string& dir, std::string* run_state, std::string* error) {
    const fs::path run = fs::path(dir) / "run";
    std::error_code ec;
    fs::remove_all(run, ec);
    fs::create_directories(run, ec);
    // Only regular files are copied; the iterator's error, such as a missing template, is checked
    // after the loop and fails the call.
    for (const auto& entry : fs::directory_iterator(fs::path(dir) / "template", ec)) {
        if (!entry.is_regular_file()) continue;
        if (!copy_file_sparse(entry.path().string(), (run / entry.path().filename()).string(), error)) return false;
    }
    if (ec) {
        *error = "copying the demo state: " + ec.message();
        return false;
    }
    *run_state = run.string();
    return true;
}

}  // namespace vantrel_sim
