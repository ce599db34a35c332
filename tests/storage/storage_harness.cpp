/*
 * Builds scratch card images with the external card tool and runs test bodies on the virtual
 * board. run drops any previous card, puts a new SdCard model opened on the image into the SDMMC1
 * slot, then inside hal_test::run starts the storage service thread, opens the storage record and
 * calls the body. The global g_card is shared by run, empty_slot and card_in_slot. The CardImage
 * destructor empties the slot before deleting the folder. Side threads run a body under a chosen
 * application id, and the pattern and whole-file helpers give tests comparable data.
 */
#include "storage_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <stdexcept>

#include <mivo/core.h>
#include <storage/storage_service.h>

#include "hal_machine.h"
#include "sd_bus.h"
#include "sd_card.h"

namespace storage_test {

namespace {
// The card in the SDMMC1 slot: it outlives machine runs, as a card outlives
// a reset.
std::unique_ptr<vantrel_devices::SdCard> g_card;

void empty_slot() {
    // The model is detached from the chip before it is destroyed, so the chip is not left holding
    // a freed model; the guard lets this run before any chip was opened.
    if (vantrel_chip::chip_is_open()) vantrel_chip::chip_sdmmc_attach(nullptr);
    g_card.reset();
}
}  // namespace

vantrel_devices::CardModel* card_in_slot() { return g_card.get(); }

std::string shell(const std::string& command) {
    // stderr is merged into the pipe so a thrown error carries the command's messages too.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    int status = ::pclose(pipe);
    // Any non-zero pclose status, a signal included, throws with the collected output.
    if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
    return out;
}

CardImage::CardImage() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/storage_test_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    path_ = dir_ + "/card.img";
}

CardImage::~CardImage() {
    empty_slot();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

void CardImage::create_product(const std::string& size) {
    shell(std::string(VANTREL_CARD_TOOL) + " create " + path_ + " --size " + size + " --force");
}

void CardImage::create_blank(uint64_t sectors) {
    // Replaces any earlier image; resize_file then extends the empty file with zeros, so 2048
    // sectors give 1 MiB.
    std::filesystem::remove(path_);
    FILE* f = fopen(path_.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path_);
    fclose(f);
    std::filesystem::resize_file(path_, sectors * 512);
}

std::string CardImage::tool(const std::string& arguments) const {
    return shell(std::string(VANTREL_CARD_TOOL) + " " + arguments);
}

Result run(const CardImage* card, const std::function<void(Storage*)>& body) {
    // With a null card the slot stays empty for the whole run.
    empty_slot();
    if (card) {
        // Each run opens a new model on the same image file, so data written in one run is on the
        // card for the next.
        g_card = std::make_unique<vantrel_devices::SdCard>();
        std::string error;
        if (!g_card->open(card->path(), vantrel_devices::SdCardConfig{}, &error)) {
            throw std::runtime_error("cannot put " + card->path() + " in the slot: " + error);
        }
        core_test::open_chip();
        vantrel_chip::chip_sdmmc_attach(g_card.get());
    }
    hal_test::RunOptions options;
    options.stack_size = 16384;
    bool finished = false;
    auto result = hal_test::run([&] {
        // The service thread is started before the record is opened, and the record is closed only
        // after the body returns.
        MivoThread* service = mivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        mivo_thread_set_appid(service, "storage");
        mivo_thread_start(service);
        Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
        body(storage);
        mivo_record_close(RECORD_STORAGE);
        // A failed ASSERT in the body only returns from it, so this is still reached; only a body
        // that never returns leaves finished false.
        finished = true;
    }, options);
    // A body blocked for good also ends the run, at the time limit: that is
    // a hang, not a pass.
    EXPECT_TRUE(finished) << "the test body did not finish (blocked for good)\n" << result.log;
    return {result.reason, result.log};
}

struct Side {
    MivoThread* thread;
    std::function<void()> body;
};

namespace {
int32_t side_entry(void* context) {
    static_cast<Side*>(context)->body();
    return 0;
}
}  // namespace

Side* start_side(const char* appid, std::function<void()> body) {
    // Heap-allocated so the pointer handed to the thread stays valid until finish frees it.
    Side* side = new Side{nullptr, std::move(body)};
    side->thread = mivo_thread_alloc_ex("Side", 16384, side_entry, side);
    mivo_thread_set_appid(side->thread, appid);
    mivo_thread_start(side->thread);
    return side;
}

void finish(Side* side) {
    // The thread is joined before it is freed, so the body has ended before Side is deleted.
    mivo_thread_join(side->thread);
    mivo_thread_free(side->thread);
    delete side;
}

void run_as_app(const char* appid, std::function<void()> body) {
    finish(start_side(appid, std::move(body)));
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // The seed is spread before the first step, and each byte takes bits 16 to 23 of the next
    // state. The same size and seed always give the same bytes, so tests compare read data with a
    // recomputed pattern.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

bool write_file(Storage* storage, const char* path, const std::vector<uint8_t>& data) {
    File* file = storage_file_alloc(storage);
    // A short write counts as a failure, the same as a failed open.
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, data.data(), data.size()) == data.size();
    // Close is called first so it runs even when the open or write already failed.
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

std::vector<uint8_t> read_file(Storage* storage, const char* path) {
    File* file = storage_file_alloc(storage);
    std::vector<uint8_t> data;
    if (storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // The second resize trims to the bytes actually read, so a short read gives a short
        // vector; a failed open gives an empty one.
        data.resize(storage_file_size(file));
        data.resize(storage_file_read(file, data.data(), data.size()));
    }
    storage_file_free(file);
    return data;
}

void CardImage::put(const std::string& card_path, const std::string& content) const {
    // The content is staged in the scratch folder, reusing put.tmp on every call, then copied onto
    // the card by the tool.
    std::string local = dir_ + "/put.tmp";
    FILE* f = fopen(local.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + local);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    tool("put " + path_ + " " + local + " " + card_path);
}

}  // namespace storage_test
