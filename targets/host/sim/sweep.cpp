/*
 * Checks that a firmware update survives power cuts. A clean update runs once from a copied start
 * state, and its end state is reduced to a text fingerprint. Then, for each cut point (an
 * operation number or a virtual time), a forked process reruns the update with the power cut
 * there, powers on again and compares its fingerprint with the clean one. Each child reports one
 * line through a shared pipe, and the parent counts these lines to cap how many children run at
 * once. Failing points are sorted and printed with a replay command, and can also be written as
 * JSON and JUnit files.
 */
#include "sweep.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "card_layout.h"
#include "demo.h"
#include "json_text.h"

// Handed to posix_spawnp so the spawned checker inherits this process's environment, including
// PATH for the lookup.
extern char** environ;

namespace vantrel_sim {
namespace {
using vantrel_json::json_string;

namespace fs = std::filesystem;

// Spacing of time cut points: ms:100, ms:200, … up to, but not including, the clean run's length.
constexpr uint64_t kTimeStepMs = 100;
// Appended to a fingerprint when the volume check fails, so a broken volume shows up as a
// difference; the clean run is also searched for it.
constexpr const char* kFsckErrors = "fsck.exfat -n: the main volume has errors\n";

// One cut point; name() gives the same "op:N" / "ms:T" text that parse_point reads back, so names
// can round-trip through the pipe and --only.
struct Point {
    bool by_time = false;
    uint64_t value = 0;  // operation number (from 1) or virtual milliseconds
    std::string name() const { return (by_time ? "ms:" : "op:") + std::to_string(value); }
};

// Takes "op:" or "ms:" followed by decimal digits only: "op:12" gives {false, 12}, but "op:12x"
// fails on the trailing text and "op:0" fails because operations count from 1. "ms:0" is accepted.
bool parse_point(const std::string& text, Point* p) {
    if (text.size() < 4 || (text.compare(0, 3, "op:") != 0 && text.compare(0, 3, "ms:") != 0)) return false;
    char* end = nullptr;
    p->by_time = text[0] == 'm';
    p->value = std::strtoull(text.c_str() + 3, &end, 10);
    return *end == 0 && (p->by_time || p->value > 0);
}

// A copy of the start state to run on; the card image goes inside.
bool copy_state(const SweepOptions& o, const fs::path& to, std::string* error) {
    std::error_code ec;
    // The target is emptied first, so leftovers from an earlier run of the same point cannot leak
    // into this one.
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    for (const auto& entry : fs::directory_iterator(o.machine.state_dir, ec)) {
        if (entry.is_regular_file() &&
            !copy_file_sparse(entry.path().string(), (to / entry.path().filename()).string(), error)) {
            return false;
        }
    }
    // The card image is only copied if listing the state directory succeeded; otherwise that
    // listing error is what gets reported.
    if (!ec && !o.machine.card_slot.image.empty() &&
        !copy_file_sparse(o.machine.card_slot.image, (to / "card.img").string(), error)) {
        return false;
    }
    if (ec) *error = "copying the start state: " + ec.message();
    return !ec;
}

// Runs a program with its arguments (no shell), its output thrown away;
// true when it ran and exited with 0.
bool run_quietly(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv needs mutable char pointers, so the arguments are copied into strings this function
    // owns.
    std::vector<std::string> all = args;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout is opened on /dev/null and stderr is duplicated from it, so the checker prints
    // nothing.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0) return false;
    // The wait is retried when a signal interrupts it; any other wait failure counts as not clean.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `fsck.exfat -n` on the card's main volume (partition 2, from the MBR),
// copied out to a sparse file beside the image.
bool main_volume_clean(const std::string& image, std::string* error) {
    std::ifstream img(image, std::ios::binary);
    unsigned char mbr[512] = {};
    img.read(reinterpret_cast<char*>(mbr), sizeof mbr);
    uint32_t start = 0, count = 0;
    // The second MBR partition entry starts at 446 + 16; its start sector is at byte 8 and its
    // sector count at byte 12, with both read as 4-byte values.
    std::memcpy(&start, mbr + 446 + 16 + 8, 4);
    std::memcpy(&count, mbr + 446 + 16 + 12, 4);
    const std::string part = image + ".ext";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        img.seekg(static_cast<std::streamoff>(start) * 512);
        // The volume is copied in 64 KiB blocks, so a 2048-sector (1 MiB) partition takes 16
        // reads.
        std::vector<char> block(1 << 16);
        const std::vector<char> zeros(block.size(), 0);
        uint64_t left = uint64_t{count} * 512;
        while (left > 0 && img) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            img.read(block.data(), static_cast<std::streamsize>(n));
            // A short read means the image ends before the partition does; left stays nonzero and
            // the copy is reported as failed.
            if (static_cast<size_t>(img.gcount()) != n) break;
            // Zero stretches stay holes: the volume is mostly empty.
            if (std::memcmp(block.data(), zeros.data(), n) == 0) out.seekp(static_cast<std::streamoff>(n), std::ios::cur);
            else out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        if (left != 0 || !out) {
            *error = "cannot copy the main volume out of " + image;
            std::remove(part.c_str());
            return false;
        }
    }
    // Skipped zero blocks at the end leave the file short, so it is extended to the full partition
    // size before checking.
    if (truncate(part.c_str(), static_cast<off_t>(uint64_t{count} * 512)) != 0) {
        std::remove(part.c_str());
        return false;
    }
    const bool clean = run_quietly({"fsck.exfat", "-n", part});
    std::remove(part.c_str());
    return clean;
}

// What an end state holds: the summary of the installed firmware and every
// file of /ext (scratch files of stream editing aside), sorted.
bool fingerprint(const std::string& image, const MachineResult& r, bool fsck, std::string* out, std::string* error) {
    char* text = nullptr;
    char why[256] = "";
    // The digest text is allocated by the callee and released with free once it has been copied
    // into the stream.
    if (vantrel_card_layout_digest(image.c_str(), &text, why, sizeof why) != 0) {
        *error = std::string("reading /ext: ") + why;
        return false;
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    free(text);
    for (std::string line; std::getline(in, line);) {
        // Scratch pad files from stream editing are dropped so they do not make the fingerprints
        // differ.
        if (line.rfind("/ext/.scratch", 0) == 0 && line.find(".pad ") != std::string::npos) continue;
        lines.push_back(line);
    }
    // Sorting makes the fingerprint independent of the order in which the layout lists files.
    std::sort(lines.begin(), lines.end());
    *out = r.installed.text();
    for (const auto& l : lines) *out += l + "\n";
    // A false result here, including a failed copy-out, becomes the errors line in the
    // fingerprint; it does not make fingerprint itself fail.
    if (fsck && !main_volume_clean(image, error)) *out += kFsckErrors;
    return true;
}

// One update from the start state; with a cut, the cut run and then the
// power-on that finishes it. Runs in the calling process.
bool run_update(const SweepOptions& o, const fs::path& state, const Point* cut, MachineResult* end, std::string* why) {
    if (!copy_state(o, state, why)) return false;
    MachineOptions m = o.machine;
    m.state_dir = state.string();
    // The card image already sits in the copied state directory as card.img, so the slot's own
    // path is cleared.
    m.card_slot.image.clear();
    m.echo_log = false;
    m.boot_stage = true;
    if (cut) {
        MachineOptions c = m;
        if (cut->by_time) c.faults.power_cut_ms = static_cast<int64_t>(cut->value);
        else c.faults.power_cut_operation = cut->value;
        // The first run carries the power cut; without a cut, this block is skipped and only the
        // finishing run below happens.
        MachineResult first = machine_run_until_installed(c, o.entry);
        if (!first.started) {
            *why = first.error;
            return false;
        }
        if (!first.power_cut) {
            *end = first;
            return true;  // the update ended before the cut point
        }
        // The finishing power-on drops the start run's boot mode, debug flag, OTP target,
        // factory-new flag and battery setting.
        m.boot_mode = -1;
        m.debug_flag = false;
        m.otp1_target = -1;
        m.factory_new = false;
        m.battery_mv = 0;
    }
    *end = machine_run_until_installed(m, o.entry);
    if (!end->started) {
        *why = end->error;
        return false;
    }
    // The run has to end booted into the installed firmware; any other stop is reported with the
    // machine's stop reason.
    if (!end->booted_installed) {
        *why = std::string("the update did not end in the installed firmware (") + machine_stop_name(end->reason) + ")";
        return false;
    }
    return true;
}

// Escapes the characters that would break a quoted XML attribute or element text in the JUnit
// output.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The first line where two fingerprints differ.
std::string first_difference(const std::string& want, const std::string& got) {
    std::istringstream a(want), b(got);
    std::string la, lb;
    while (true) {
        const bool ha = static_cast<bool>(std::getline(a, la));
        const bool hb = static_cast<bool>(std::getline(b, lb));
        if (!ha && !hb) return "";
        if (!ha) return "extra: " + lb;
        if (!hb) return "missing: " + la;
        if (la != lb) return "expected \"" + la + "\", found \"" + lb + "\"";
    }
}

}  // namespace

int sweep_run(const SweepOptions& o) {
    // Without an explicit work directory, a sibling of the state directory named with a ".sweep"
    // suffix is used.
    const fs::path work = o.work_dir.empty() ? fs::path(o.machine.state_dir + ".sweep") : fs::path(o.work_dir);
    std::error_code ec;
    fs::create_directories(work, ec);
    std::string why;

    // The clean run.
    MachineResult clean;
    if (!run_update(o, work / "clean", nullptr, &clean, &why)) {
        std::fprintf(stderr, "vantrel-sim sweep: the clean run: %s\n", why.c_str());
        return 1;
    }
    std::string want;
    if (!fingerprint((work / "clean" / "card.img").string(), clean, o.fsck, &want, &why)) {
        std::fprintf(stderr, "vantrel-sim sweep: the clean run: %s\n", why.c_str());
        return 1;
    }
    fs::remove_all(work / "clean", ec);
    // Every cut point is compared against this fingerprint, so a clean run that is itself unsound
    // stops the sweep.
    if (o.fsck && want.find(kFsckErrors) != std::string::npos) {
        // Every point is held to this state: it must be sound itself.
        std::fprintf(stderr, "vantrel-sim sweep: the clean run: %s", kFsckErrors);
        return 1;
    }
    // Every card block write and flash operation is one op point. For example, 40 blocks plus 2
    // flash operations give op:1 through op:42.
    const uint64_t operations = clean.card_blocks_written + clean.flash_operations;
    const uint64_t length_ms = clean.end_ns / 1000000ULL;

    std::vector<Point> points;
    // --only runs exactly that one point, with no sampling or sharding.
    if (!o.only.empty()) {
        Point p;
        if (!parse_point(o.only, &p)) {
            std::fprintf(stderr, "vantrel-sim sweep: --only needs op:N or ms:T\n");
            return 2;
        }
        points.push_back(p);
    } else {
        std::vector<Point> every;
        for (uint64_t n = 1; n <= operations; n++) every.push_back({false, n});
        // With a clean run of 350 ms, this adds ms:100, ms:200 and ms:300; a run of exactly 300 ms
        // stops at ms:200.
        for (uint64_t t = kTimeStepMs; t < length_ms; t += kTimeStepMs) every.push_back({true, t});
        if (o.all || o.points >= every.size()) {
            points = every;
        } else {
            // Sampling is even across the full list: 10 points sampled down to 4 take indices 0,
            // 2, 5 and 7, so both op and ms points can be picked.
            for (uint64_t i = 0; i < o.points; i++) points.push_back(every[i * every.size() / o.points]);
        }
        std::vector<Point> mine;
        // Shards are counted from 1 and take every shards-th point. With 3 shards, shard 2 runs
        // indices 1, 4, 7 and so on.
        for (size_t i = 0; i < points.size(); i++)
            if (i % o.shards == o.shard - 1) mine.push_back(points[i]);
        points.swap(mine);
    }
    std::fprintf(stderr,
                 "vantrel-sim sweep: clean run: %llu card blocks written, %llu flash operations, %llu ms; %zu "
                 "point(s) to cut\n",
                 static_cast<unsigned long long>(clean.card_blocks_written),
                 static_cast<unsigned long long>(clean.flash_operations), static_cast<unsigned long long>(length_ms),
                 points.size());

    // Each point in a process of its own (the machine is one per process);
    // results come back as one line each through a pipe.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    std::vector<std::pair<Point, std::string>> failures;
    size_t next = 0, done = 0, running = 0;
    std::string pending;
    // Blocks until at least one complete result line arrives. Each line is counted as done and
    // frees one running slot, so the spawn loop can start another child.
    auto read_results = [&](bool block) {
        char buf[4096];
        while (running > 0) {
            if (!block) break;
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t at;
            bool got = false;
            while ((at = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                const size_t space = line.find(' ');
                Point p;
                // A line is the point name, one space, then the verdict; "ok" means the end state
                // matched.
                parse_point(line.substr(0, space), &p);
                const std::string verdict = line.substr(space + 1);
                if (verdict != "ok") failures.emplace_back(p, verdict);
                done++;
                running--;
                got = true;
            }
            if (got) break;
        }
        // Finished children are reaped without waiting, so zombies do not pile up during a long
        // sweep.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (o.progress) {
            const size_t width = 40;
            // The bar is 40 wide; 3 of 12 points done fills 10 cells.
            const size_t filled = points.empty() ? width : done * width / points.size();
            std::fprintf(stderr, "\r[%s%s] %zu/%zu, %zu failing", std::string(filled, '#').c_str(),
                         std::string(width - filled, '.').c_str(), done, points.size(), failures.size());
        }
    };
    while (done < points.size()) {
        // Keeps at most jobs children alive, and never fewer than one.
        while (next < points.size() && running < std::max<uint32_t>(1, o.jobs)) {
            const Point p = points[next++];
            // Stdio buffers are flushed before forking so the child cannot print the parent's
            // pending output a second time.
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                // The colon is replaced in the directory name, so op:12 runs in p-op-12.
                const fs::path dir = work / ("p-" + p.name().replace(2, 1, "-"));
                MachineResult end;
                std::string verdict = "ok", reason, got;
                if (!run_update(o, dir, &p, &end, &reason)) {
                    verdict = reason;
                } else if (!fingerprint((dir / "card.img").string(), end, o.fsck, &got, &reason)) {
                    verdict = reason;
                } else if (got != want) {
                    verdict = first_difference(want, got);
                }
                // The verdict has to fit on one pipe line, or the parent would split it into bogus
                // results.
                std::replace(verdict.begin(), verdict.end(), '\n', ' ');
                std::error_code e;
                fs::remove_all(dir, e);
                const std::string line = p.name() + " " + verdict + "\n";
                // _exit skips exit-time cleanup, which belongs to the parent; the exit status only
                // reflects whether the write failed.
                _exit(write(fds[1], line.data(), line.size()) < 0 ? 1 : 0);
            }
            if (pid < 0) return 1;
            running++;
        }
        read_results(true);
    }
    if (o.progress) std::fputc('\n', stderr);
    // Waits for any child still running before the pipe and work directory go away.
    while (wait(nullptr) > 0) {
    }
    close(fds[0]);
    close(fds[1]);
    fs::remove_all(work, ec);

    std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
        // Op points sort before ms points; within each kind, the order is by value.
        return a.first.by_time != b.first.by_time ? !a.first.by_time : a.first.value < b.first.value;
    });
    // Each failure gets a command that reruns just that point from the same start state.
    const std::string replay = o.self + " sweep --state " + o.machine.state_dir + " --only ";
    for (const auto& [p, verdict] : failures) {
        std::fprintf(stderr, "vantrel-sim sweep: %s: %s\n  replay: %s%s\n", p.name().c_str(), verdict.c_str(),
                     replay.c_str(), p.name().c_str());
    }
    if (!o.report.empty()) {
        std::ofstream r(o.report);
        r << "{\n  \"points\": " << points.size() << ",\n  \"card_blocks_written\": " << clean.card_blocks_written
          << ",\n  \"flash_operations\": " << clean.flash_operations << ",\n  \"length_ms\": " << length_ms
          << ",\n  \"failures\": [";
        for (size_t i = 0; i < failures.size(); i++) {
            // The first entry gets no leading comma. Below, the closing bracket gets its indent
            // only when the list is not empty.
            r << (i ? "," : "") << "\n    {\"point\": " << json_string(failures[i].first.name())
              << ", \"why\": " << json_string(failures[i].second)
              << ", \"replay\": " << json_string(replay + failures[i].first.name()) << "}";
        }
        r << (failures.empty() ? "" : "\n  ") << "]\n}\n";
    }
    if (!o.junit.empty()) {
        std::ofstream j(o.junit);
        // The tests count covers every point, but only failing points are written as test cases.
        j << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"power-cut sweep\" tests=\"" << points.size()
          << "\" failures=\"" << failures.size() << "\">\n";
        for (const auto& [p, verdict] : failures) {
            j << "  <testcase name=\"" << p.name() << "\"><failure message=\"" << xml_escape(verdict) << "\">"
              << xml_escape(replay + p.name()) << "</failure></testcase>\n";
        }
        j << "</testsuite>\n";
    }
    std::printf("vantrel-sim sweep: %zu point(s) end like the clean run, %zu end differently\n",
                points.size() - failures.size(), failures.size());
    // Setup errors return 1 and a bad --only returns 2; 9 means some points ended differently from
    // the clean run.
    return failures.empty() ? 0 : 9;
}

}  // namespace vantrel_sim
