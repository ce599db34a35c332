// Runs the storage service on the virtual board for one test: power-on,
// board start-up, the "StorageSrv" service thread, and the test body in a
// thread of its own once the "storage" record exists. The card is an image
// file in a scratch folder, served by the SD host stand-in.
#pragma once

#include <functional>
#include <string>

#include <storage/storage.h>
#include <vcpu.h>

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

private:
    std::string dir_;
    std::string path_;
};

// Boots with `card` in the slot (or none when null) and runs `body`.
Result run(const CardImage* card, const std::function<void(Storage*)>& body);

// Runs `body` on a new thread with the given application id and waits for
// it to finish.
void run_as_app(const char* appid, const std::function<void()>& body);

// Shell command output; throws on a non-zero exit status.
std::string shell(const std::string& command);

}  // namespace storage_test
