// The firmware's Kermit sender against independent receivers: gkermit -r and
// C-Kermit in receive mode, each on the far side of a raw pseudo-terminal.
// Both answer the Send-Init with 22 parameter bytes, which the sender refuses
// on purpose (the coprocessor's bootloader answers with exactly 13), so a
// small relay in between trims that answer to 13 bytes and sets the extended
// length the test wants; everything else passes unchanged.
#include <gtest/gtest.h>

#include <kermit/kermit.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "kermit_link.h"
#include "kermit_wire.h"

namespace {

using kermit_wire::Bytes;

// Display name plus the command line run on the pseudo-terminal; argv[0] is also the program
// looked up on PATH by have and execvp.
struct PeerTool {
    const char* name;
    std::vector<std::string> argv;
};

const PeerTool kGkermit = {"gkermit", {"gkermit", "-r", "-i", "-q", "-P"}};
const PeerTool kCkermit = {"C-Kermit", {"kermit", "-Y", "-B", "-q", "-i", "-P", "-r"}};

// Asks the shell whether the program is on PATH; all output is discarded and only a zero exit
// status counts as present.
bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A receiver process on the slave side of a fresh raw pseudo-terminal,
// working in a scratch folder.
class Peer {
public:
    // The child opens the slave in a new session and makes it its controlling terminal. It sets
    // the line raw so CR and control bytes pass without line-discipline changes, and wires the
    // slave to stdin and stdout. stderr goes to peer.err in the scratch folder. Exit code 126
    // means the folder could not be entered, 127 that execvp failed.
    Peer(const PeerTool& tool) {
        char pattern[] = "/tmp/kermit_peer_XXXXXX";
        dir_ = mkdtemp(pattern);
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // A failure in any of the three pseudo-terminal steps throws before fork, so no child
        // exists yet.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("pty");
        // ptsname returns static storage, so the name is copied before forking.
        const std::string slave_name = ptsname(master_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int slave = open(slave_name.c_str(), O_RDWR);
            ioctl(slave, TIOCSCTTY, 0);
            termios mode;
            tcgetattr(slave, &mode);
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
            dup2(slave, 0);
            dup2(slave, 1);
            const int quiet = open((dir_ + "/peer.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(quiet, 2);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (const auto& a : tool.argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    // Kills and reaps a receiver that finish did not collect, then closes the master if it is
    // still open and deletes the scratch folder, ignoring errors.
    ~Peer() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int master() const { return master_; }
    // Closes our side and waits for the receiver to end; its exit status.
    int finish() {
        // Closing the master hangs up the receiver's line; master_ is set to -1 so the destructor
        // does not close it again.
        close(master_);
        master_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        // A receiver ended by a signal is reported as 128 plus the signal number, so it can never
        // look like exit status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The one file the receiver wrote (besides our error capture).
    bool received(Bytes* content, std::string* name) const {
        // Returns the first directory entry other than peer.err; iteration order is unspecified,
        // so this is meaningful only when the receiver wrote a single file.
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (entry.path().filename() == "peer.err") continue;
            *name = entry.path().filename();
            std::ifstream in(entry.path(), std::ios::binary);
            content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return true;
        }
        return false;
    }

private:
    std::string dir_;
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Rewrites the first packet from the receiver (its Send-Init answer): keeps
// 13 parameter bytes and puts `maxlx` into the extended-length pair.
class Relay {
public:
    // With trim false every chunk passes through unchanged. Otherwise bytes are held back until
    // the receiver's first whole packet has arrived; after that one rewrite, pass is a plain copy.
    Relay(bool trim, uint32_t maxlx) : trim_(trim), maxlx_(maxlx) {}
    Bytes pass(const uint8_t* data, size_t size) {
        if (!trim_ || done_) return Bytes(data, data + size);
        pending_.insert(pending_.end(), data, data + size);
        // The answer is SOH LEN SEQ TYPE DATA CHECK CR.
        const auto mark = std::find(pending_.begin(), pending_.end(), 0x01);
        if (mark == pending_.end() || pending_.end() - mark < 2) return {};
        const size_t at = static_cast<size_t>(mark - pending_.begin());
        // LEN counts SEQ, TYPE, the data and the check byte, so SOH, LEN and the final CR add 3.
        // Example: 22 parameter bytes give LEN 25 (byte 57) and a total of 28 bytes.
        const size_t total = static_cast<size_t>(pending_[at + 1] - 32) + 3;
        if (pending_.size() - at < total) return {};
        // The parameters run from just after TYPE (offset 4) up to, not including, the check byte
        // and the CR.
        Bytes params(pending_.begin() + static_cast<long>(at + 4),
                     pending_.begin() + static_cast<long>(at + total - 2));
        original_size_ = params.size();
        params.resize(13);
        // Parameters 11 and 12 hold the extended length as a base-95 pair, each digit offset by
        // 32. Example: maxlx 8000 gives digits 84 and 20, sent as bytes 116 ('t') and 52 ('4').
        params[11] = static_cast<uint8_t>(maxlx_ / 95 + 32);
        params[12] = static_cast<uint8_t>(maxlx_ % 95 + 32);
        Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(at));
        // Rebuilt with the original type and sequence, so LEN and the check byte match the
        // shortened data.
        const Bytes answer = kermit_wire::packet(pending_[at + 3], pending_[at + 2] - 32, params);
        out.insert(out.end(), answer.begin(), answer.end());
        // Bytes that followed the answer in the same buffered input are appended unchanged.
        out.insert(out.end(), pending_.begin() + static_cast<long>(at + total), pending_.end());
        done_ = true;
        return out;
    }
    // Size of the receiver's own parameter list before trimming; it stays 0 until a packet is
    // rewritten, and so always 0 with trim off.
    size_t original_size() const { return original_size_; }

private:
    bool trim_;
    uint32_t maxlx_;
    bool done_ = false;
    Bytes pending_;
    size_t original_size_ = 0;
};

struct Outcome {
    bool completed = false;
    bool feed_failed = false;
    std::string stall;  // the receiver fell silent
    std::string log;
};

// Repeats partial writes until all bytes are out; on an error or a zero-byte write it returns the
// count written so far instead of the full length.
int32_t send_to_pty(void* context, const uint8_t* buffer, size_t length) {
    const int fd = *static_cast<int*>(context);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, buffer + done, length - done);
        if (n <= 0) return static_cast<int32_t>(done);
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(length);
}

// Context for both callbacks: the master descriptor for output and an in-memory source with its
// read offset; unlike Link it has no failure point.
struct PtyLink {
    int fd;
    Bytes source;
    size_t position = 0;
};

// Returns 0 once the source is exhausted and never reports an error.
int32_t read_source(void* context, uint8_t* buffer, size_t length) {
    PtyLink* link = static_cast<PtyLink*>(context);
    const size_t n = std::min(length, link->source.size() - link->position);
    std::copy_n(link->source.begin() + static_cast<long>(link->position), n, buffer);
    link->position += n;
    return static_cast<int32_t>(n);
}

int32_t send_link(void* context, const uint8_t* buffer, size_t length) {
    return send_to_pty(&static_cast<PtyLink*>(context)->fd, buffer, length);
}

// The sender on the virtual board, its wire being the pseudo-terminal.
Outcome send_file(Peer& peer, Relay& relay, const Bytes& source) {
    Outcome out;
    out.log = kermit_test::on_board([&] {
        PtyLink link{peer.master(), source};
        const kermit_io_t io = {read_source, send_link};
        kermit_t* kermit = kermit_alloc(&io, &link);
        // A failed start is recorded as feed_failed, which also keeps the loop below from running.
        if (!kermit_start(kermit, 2)) {
            out.feed_failed = true;
        }
        uint8_t chunk[4096];
        // Each chunk read from the master goes through the relay before the sender sees it. The
        // loop ends when the sender goes inactive, a feed fails, or the receiver stays silent for
        // 20 s or closes the line.
        while (!out.feed_failed && kermit_is_active(kermit)) {
            pollfd p = {peer.master(), POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) {
                out.stall = "receiver silent for 20 s";
                break;
            }
            const ssize_t n = read(peer.master(), chunk, sizeof(chunk));
            if (n <= 0) {
                out.stall = "receiver closed the line";
                break;
            }
            const Bytes passed = relay.pass(chunk, static_cast<size_t>(n));
            // An empty result means the relay is still holding back a partial answer, so nothing
            // is fed this round.
            if (!passed.empty() && !kermit_feed_serial_data(kermit, passed.data(), passed.size())) {
                out.feed_failed = true;
            }
        }
        // completed reflects only whether the sender went inactive; stalls and feed failures are
        // reported in their own fields.
        out.completed = !kermit_is_active(kermit);
        kermit_free(kermit);
    });
    return out;
}

// Fixed seeds make every run produce the same content.
Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// Each installed receiver gets four contents at two extended lengths. A fresh receiver and relay
// are built per case because the relay rewrites only one answer.
TEST(KermitPeer, ReceiversGetTheFileByteForByte) {
    struct Content {
        const char* name;
        Bytes bytes;
    };
    const Content contents[] = {
        {"random", random_bytes(150000, 11)},
        {"all 0x00", Bytes(30000, 0x00)},
        {"all 0x23", Bytes(30000, 0x23)},
        {"empty", Bytes{}},
    };
    // gkermit drops extended packets of 8993 bytes or more; 8000 keeps every
    // packet (at most the extended length + 8 bytes) below that.
    for (const PeerTool& tool : {kGkermit, kCkermit}) {
        // GTEST_SKIP returns from the whole test, so a missing first tool also skips the second.
        if (!have(tool.argv[0].c_str())) GTEST_SKIP() << tool.argv[0] << " is not installed (scripts/setup.sh)";
        for (const uint32_t maxlx : {8000U, 500U}) {
            for (const Content& c : contents) {
                SCOPED_TRACE(std::string(tool.name) + ", " + c.name + ", MAXLX " + std::to_string(maxlx));
                Peer peer(tool);
                Relay relay(true, maxlx);
                const Outcome out = send_file(peer, relay, c.bytes);
                EXPECT_TRUE(out.completed) << out.stall << out.log;
                EXPECT_FALSE(out.feed_failed) << out.log;
                // Confirms the receiver really answered with 22 parameter bytes, so the trim was
                // exercised.
                EXPECT_EQ(relay.original_size(), 22U);
                // finish waits for the receiver to exit before its written file is read back.
                EXPECT_EQ(peer.finish(), 0);
                Bytes got;
                std::string name;
                ASSERT_TRUE(peer.received(&got, &name));
                EXPECT_EQ(name, "FIRMWA.RPS");
                EXPECT_TRUE(got == c.bytes) << "received " << got.size() << " of " << c.bytes.size();
            }
        }
    }
}

// Without trimming, the 22-byte answer reaches the sender, which must refuse it, log the size and
// stay active.
TEST(KermitPeer, UntrimmedAnswerIsRefused) {
    for (const PeerTool& tool : {kGkermit, kCkermit}) {
        if (!have(tool.argv[0].c_str())) GTEST_SKIP() << tool.argv[0] << " is not installed (scripts/setup.sh)";
        SCOPED_TRACE(tool.name);
        Peer peer(tool);
        Relay relay(false, 0);
        const Outcome out = send_file(peer, relay, Bytes(1000, 'a'));
        EXPECT_TRUE(out.feed_failed);
        EXPECT_FALSE(out.completed);
        EXPECT_NE(out.log.find("Invalid ACK packet size: 22"), std::string::npos) << out.log;
    }
}

}  // namespace
