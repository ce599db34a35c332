/*
 * Builds a card image for the coprocessor tests and runs firmware against it. The constructor
 * makes an empty 300M image with the card tool, and put copies bytes to a card path through the
 * same tool. The first run opens the image as the emulated card and keeps it open for later runs,
 * so every put must come before it. Each run attaches the card to the SDMMC slot, starts the
 * storage service, runs the body between opening and closing the storage record, then detaches the
 * card.
 */
#include "coproc_board.h"

#include <mivo/core.h>
#include <sd_bus.h>
#include <storage/storage.h>
#include <storage/storage_service.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace coproc_test {
namespace {

// Output is discarded; any nonzero exit status throws with the command text, so a failing tool
// stops the test.
void shell(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

Board::Board() {
    image_ = session_.dir() + "/card.img";
    shell(std::string(VANTREL_CARD_TOOL) + " create " + image_ + " --size 300M");
}

Board::~Board() { vantrel_chip::chip_sdmmc_attach(nullptr); }

void Board::put(const std::string& card_path, const Bytes& content) {
    if (card_open_) throw std::logic_error("put after the card went into the slot");
    const std::string local = session_.dir() + "/put.bin";
    {
        // The inner scope closes the stream before the tool reads the file; each call overwrites
        // the same put.bin.
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    shell(std::string(VANTREL_CARD_TOOL) + " put " + image_ + " " + local + " " + card_path);
}

core_test::RunResult Board::run(const std::function<void()>& body, uint64_t limit_s) {
    if (!card_open_) {
        std::string error;
        if (!card_.open(image_, vantrel_devices::SdCardConfig{}, &error)) throw std::runtime_error(error);
        card_open_ = true;
    }
    vantrel_chip::chip_sdmmc_attach(&card_);
    hal_test::RunOptions options;
    options.stack_size = 16384;
    // Seconds to nanoseconds: the default 3600 s gives 3.6e12 ns.
    options.limit_ns = limit_s * 1000000000ull;
    const core_test::RunResult result = hal_test::run(
        [&] {
            MivoThread* service = mivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
            mivo_thread_set_appid(service, "storage");
            mivo_thread_start(service);
            mivo_record_open(RECORD_STORAGE);
            body();
            mivo_record_close(RECORD_STORAGE);
        },
        options);
    vantrel_chip::chip_sdmmc_attach(nullptr);
    return result;
}

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

std::vector<std::string> lines_of(const std::string& log, const std::string& tag) {
    std::vector<std::string> out;
    // A tagged line is "[tag] \033[0m" then text up to CRLF, or to the end of the log when CRLF is
    // missing; "[SlUpdater] \033[0mStarting\r\n" gives "Starting".
    const std::string marker = "[" + tag + "] \033[0m";
    size_t at = 0;
    while ((at = log.find(marker, at)) != std::string::npos) {
        at += marker.size();
        const size_t end = log.find("\r\n", at);
        out.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

}  // namespace coproc_test
