// The coprocessor path on the virtual board: a card with the images in the
// SDMMC1 slot, the storage service running, and whatever sits on USART2 and
// the Si917's reset and boot lines. The test body runs in a thread of its
// own once the "storage" record exists.
#pragma once

#include <sd_card.h>
#include <si917.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hal_machine.h"

namespace coproc_test {

using Bytes = std::vector<uint8_t>;

class Board {
public:
    Board();
    ~Board();
    // Stores `content` at a card path ("/ext/...") before the first run.
    void put(const std::string& card_path, const Bytes& content);
    const std::string& dir() const { return session_.dir(); }
    // The card image, for the card and package tools before the first run.
    const std::string& image() const { return image_; }
    vantrel_devices::SdCard& card() { return card_; }
    // Boots and runs `body`; the log of the whole run.
    core_test::RunResult run(const std::function<void()>& body, uint64_t limit_s = 3600);

private:
    hal_test::ChipSession session_;
    std::string image_;
    vantrel_devices::SdCard card_;
    bool card_open_ = false;
};

// The model on the board's wires for the lifetime of a test.
class Coprocessor {
public:
    explicit Coprocessor(const Board& board, uint64_t install_ns = 3000000000ULL) {
        vantrel_devices::Si917Config config;
        config.state_dir = board.dir() + "/si917";
        config.install_ns = install_ns;
        model_ = std::make_unique<vantrel_devices::Si917>(config);
        std::string error;
        if (!model_->load(&error)) throw std::runtime_error(error);
        model_->attach();
    }
    ~Coprocessor() { model_->detach(); }
    vantrel_devices::Si917& operator*() { return *model_; }
    vantrel_devices::Si917* operator->() { return model_.get(); }

private:
    std::unique_ptr<vantrel_devices::Si917> model_;
};

Bytes random_bytes(size_t size, uint32_t seed);

// Log lines (without tick and colour) of one tag, in order.
std::vector<std::string> lines_of(const std::string& log, const std::string& tag);

}  // namespace coproc_test
