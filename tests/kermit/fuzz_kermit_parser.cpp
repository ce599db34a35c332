// The sender's receive parser fed with arbitrary receiver bytes, after the
// Send-Init went out: nothing may crash or halt the board, and whatever the
// sender puts on the wire in answer must be well-formed packets within the
// limits in force; a transfer that completes must have carried the source
// exactly.
#include <kermit/kermit.h>
#include <mivo/core/log.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_machine.h"
#include "kermit_wire.h"

namespace {

using kermit_wire::Bytes;

struct FuzzLink {
    Bytes source;
    size_t position = 0;
    Bytes sent;
};

int32_t fuzz_read(void* context, uint8_t* buffer, size_t length) {
    FuzzLink* link = static_cast<FuzzLink*>(context);
    const size_t n = std::min(length, link->source.size() - link->position);
    std::copy_n(link->source.begin() + static_cast<long>(link->position), n, buffer);
    link->position += n;
    return static_cast<int32_t>(n);
}

int32_t fuzz_send(void* context, const uint8_t* buffer, size_t length) {
    FuzzLink* link = static_cast<FuzzLink*>(context);
    link->sent.insert(link->sent.end(), buffer, buffer + length);
    return static_cast<int32_t>(length);
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "fuzz_kermit_parser: %s\n", why.c_str());
    std::abort();
}

// One boot of the board serves every input: its body takes jobs from the
// fuzzer's thread one at a time, so an input costs the transfer only. A job
// that halts the board ends the boot, and the waiting input fails.
class Board {
public:
    // Ends the boot, so the process leaves with no run going. Registered
    // with atexit after the first job, which is after the test machine
    // registered the closing of its chip: it runs before that.
    static void shut_down();

    void run(const std::function<void()>& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!started_) {
            started_ = true;
            thread_ = std::thread([this] { boot(); });
        }
        job_ = &job;
        changed_.notify_all();
        changed_.wait(lock, [this] { return job_ == nullptr || ended_; });
        if (job_ != nullptr) fail("the board halted: " + log_);
        if (!exit_registered_) {
            exit_registered_ = true;
            std::atexit(shut_down);
        }
    }

private:
    void boot() {
        const core_test::RunResult result = core_test::run([this] {
            // The log of a whole campaign would only grow; a crash report
            // still comes out.
            mivo_log_set_level(MivoLogLevelNone);
            for (;;) {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return job_ != nullptr || quit_; });
                if (quit_) return;
                const std::function<void()>* job = job_;
                lock.unlock();
                (*job)();
                lock.lock();
                job_ = nullptr;
                changed_.notify_all();
            }
        });
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        log_ = result.log;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* job_ = nullptr;
    std::thread thread_;
    bool started_ = false;
    bool exit_registered_ = false;
    bool quit_ = false;
    bool ended_ = false;
    std::string log_;
};

Board board;

void Board::shut_down() {
    {
        std::unique_lock<std::mutex> lock(board.mutex_);
        board.quit_ = true;
        board.changed_.notify_all();
    }
    board.thread_.join();
}

}  // namespace

// 600 bytes with runs of NUL, "#" and high control bytes, so packets of
// every encoded size occur.
Bytes fuzz_source() {
    Bytes source(600);
    for (size_t i = 0; i < source.size(); i++) {
        source[i] = i < 100 ? 0x00 : i < 150 ? 0x23 : i < 200 ? 0x9B : static_cast<uint8_t>(i * 37 + (i >> 3));
    }
    return source;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzLink link;
    link.source = fuzz_source();
    const Bytes input(data, data + size);
    bool completed = false;
    uint32_t maxl = 0, maxlx = 0;
    board.run([&] {
        const kermit_io_t io = {fuzz_read, fuzz_send};
        kermit_t* kermit = kermit_alloc(&io, &link);
        kermit_start(kermit, 2);
        // The input arrives in pieces split at each carriage return, as a
        // receive interrupt may hand it over.
        size_t at = 0;
        while (at < input.size()) {
            size_t end = at;
            while (end < input.size() && input[end] != 0x0D) end++;
            if (end < input.size()) end++;
            if (!kermit_feed_serial_data(kermit, input.data() + at, end - at)) break;
            at = end;
        }
        completed = !kermit_is_active(kermit);
        maxl = kermit_get_max_packet_length(kermit);
        maxlx = kermit_get_max_ext_packet_length(kermit);
        kermit_free(kermit);
    });

    std::string error;
    const std::vector<kermit_wire::Packet> packets = kermit_wire::split(link.sent, &error);
    if (!error.empty()) fail("sender wrote a broken packet: " + error);
    Bytes received;
    for (size_t i = 0; i < packets.size(); i++) {
        const kermit_wire::Packet& p = packets[i];
        // The Send-Init goes out under the defaults, before the receiver
        // said anything.
        const uint32_t limit = i == 0 ? 94 : p.extended ? maxlx : maxl;
        if (p.length_field > limit) fail("packet above the limit in force");
        if (p.type != 'D') continue;
        const Bytes plain = kermit_wire::decode(p.data, &error);
        if (!error.empty()) fail("data packet with a dangling prefix");
        received.insert(received.end(), plain.begin(), plain.end());
    }
    if (completed && received != link.source) fail("completed transfer carried other data");
    return 0;
}
