// Runs the storage service on the virtual board for one test: power-on,
// board start-up, the "StorageSrv" service thread, and the test body in a
// thread of its own once the "storage" record exists. The card is an image
// file in a scratch folder behind an SD card model in the SDMMC1 slot, so
// every request goes through the firmware's SD host driver.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include <storage/storage.h>
#include <vcpu.h>

#include "card_model.h"

namespace storage_test {

struct Result {
    VcpuStopReason reason;
    std::string log;
};

// A scratch folder holding card.img; removed at the end.
class CardImage {
public:
    CardImage();
    ~CardImage();
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }
    // The product layout (256 MiB "/bkp" + the rest "/ext", exFAT), made by
    // the card tool.
    void create_product(const std::string& size = "1G");
    // All zeros, no partition table.
    void create_blank(uint64_t sectors);
    // Runs the card tool on this image ("ls", "cat", "put" ...) and returns
    // its standard output; a failing command throws.
    std::string tool(const std::string& arguments) const;
    // Stores `content` at a card path with the card tool.
    void put(const std::string& card_path, const std::string& content) const;

private:
    std::string dir_;
    std::string path_;
};

// The card model of the current run (null when the slot is empty), for its
// fault switches and command log.
vantrel_devices::CardModel* card_in_slot();

// Boots with `card` in the slot (or none when null) and runs `body`; a
// body that does not return (blocked for good) is a test failure.
Result run(const CardImage* card, const std::function<void(Storage*)>& body);

// A thread of the given application running `body`; finish() joins and
// frees it.
struct Side;
Side* start_side(const char* appid, std::function<void()> body);
void finish(Side* side);
// Both at once: runs `body` as that application and waits for it.
void run_as_app(const char* appid, std::function<void()> body);

// A reproducible byte pattern.
std::vector<uint8_t> pattern(size_t size, uint32_t seed);
// Whole-file helpers over the API; a failure gives false or an empty vector.
bool write_file(Storage* storage, const char* path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_file(Storage* storage, const char* path);

// Shell command output; throws on a non-zero exit status.
std::string shell(const std::string& command);

}  // namespace storage_test
