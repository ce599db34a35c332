// The receiver against real Kermit senders: G-Kermit and C-Kermit send a file
// over a raw pseudo-terminal, the receiver answers, and the file it keeps
// must be the one sent.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kermit_receiver.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vantrel_devices::KermitReceiver;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/kermit_peer_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made != nullptr) path = made;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

struct SenderRun {
    bool started = false;
    bool exited = false;
    int status = -1;
    std::string problem;
};

// Runs `argv` in `dir` with a pseudo-terminal as its standard input and
// output and lets the receiver answer everything it sends. Ends when the
// sender exits (or after a generous wall-clock limit, for a hung peer).
SenderRun run_sender(const std::vector<std::string>& argv, const std::string& dir, KermitReceiver* rx) {
    SenderRun run;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        run.problem = "openpty failed";
        return run;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    pid_t pid = fork();
    if (pid == 0) {
        // C-Kermit talks only on its controlling terminal.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        close(master);
        close(slave);
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(slave);
    if (pid < 0) {
        close(master);
        run.problem = "fork failed";
        return run;
    }
    run.started = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (waitpid(pid, &run.status, WNOHANG) == pid) {
            run.exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &run.status, 0);
            run.problem = "the sender did not finish";
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) continue;  // EIO once the sender has closed its side
        Bytes out;
        rx->feed(buf, static_cast<size_t>(n), &out);
        size_t done = 0;
        while (done < out.size()) {
            ssize_t w = write(master, out.data() + done, out.size() - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    }
    close(master);
    return run;
}

Bytes make_file(const char* kind, size_t size) {
    Bytes f(size);
    std::string k = kind;
    if (k == "random") {
        std::mt19937 rng(917);
        for (auto& b : f) b = static_cast<uint8_t>(rng());
    } else if (k == "zeros") {
        std::fill(f.begin(), f.end(), 0x00);
    } else if (k == "hashes") {
        std::fill(f.begin(), f.end(), 0x23);
    } else if (k == "every byte") {
        for (size_t i = 0; i < size; i++) f[i] = static_cast<uint8_t>(i);
    }
    return f;
}

TEST(KermitPeer, RealSendersDeliverFilesByteForByte) {
    // C-Kermit leaves most control bytes unprefixed unless told otherwise;
    // the receiver takes only prefixed ones, as the bootloader's sender sends.
    struct Sender {
        const char* name;
        std::vector<std::string> argv;
    } senders[] = {
        {"G-Kermit", {"gkermit", "-i", "-q", "-s", "image.rps"}},
        {"C-Kermit",
         {"kermit", "-Y", "-q", "-C", "set prefixing all, set file type binary, send image.rps, exit"}},
    };
    struct File {
        const char* kind;
        size_t size;
    } files[] = {{"random", 200000}, {"zeros", 30000}, {"hashes", 20000}, {"every byte", 2560}, {"empty", 0}};
    for (const Sender& sender : senders) {
        for (const File& file : files) {
            SCOPED_TRACE(std::string(sender.name) + ", " + file.kind);
            TempDir dir;
            ASSERT_FALSE(dir.path.empty());
            const Bytes data = make_file(file.kind, file.size);
            {
                std::ofstream out(dir.path + "/image.rps", std::ios::binary);
                out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
            }
            KermitReceiver rx;
            SenderRun run = run_sender(sender.argv, dir.path, &rx);
            ASSERT_TRUE(run.started) << run.problem;
            EXPECT_TRUE(run.exited) << run.problem;
            ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
            EXPECT_EQ(WEXITSTATUS(run.status), 0);
            EXPECT_EQ(rx.state(), KermitReceiver::State::Done) << rx.error();
            ASSERT_EQ(rx.files().size(), 1U);
            EXPECT_EQ(rx.files()[0].data, data);
            EXPECT_EQ(rx.naks(), 0);
        }
    }
}

}  // namespace
