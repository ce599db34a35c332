// Runs the GUI service on the virtual board for one test: the storage
// service over a card image, the font registry's startup hook, small
// stand-ins for the power and display services that publish their records
// and keep every frame handed to the displays' draw operations, then the
// GUI service thread and the test body.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gui/gui.h>
#include <storage/storage.h>

#include "storage_harness.h"

namespace gui_test {

struct Frames {
    std::vector<std::vector<uint8_t>> front;  // 72 x 16 x 3, blue, green, red
    std::vector<std::vector<uint8_t>> back;   // 160 x 80, L8
};

// Every frame drawn so far in this run (a copy, taken under the displays'
// lock).
Frames frames();
size_t front_draws();
size_t back_draws();

struct Result {
    bool finished = false;
    std::string log;
    std::string crash;  // reason line of a crash report, or ""
};

// A card with the product's card contents: fonts and animations from
// assets/ unless left out.
struct CardContents {
    bool fonts = true;
    bool animations = true;
};
void make_card(storage_test::CardImage& card, const CardContents& contents = {});

// Boots and runs `body` with the GUI up; `card` may be null (empty slot).
Result run(const storage_test::CardImage* card, const std::function<void(Gui*, Storage*)>& body);

// The same with an empty card slot, for runs that are meant to stop on a
// failed check: the body need not finish.
Result run_bare(const std::function<void(Gui*)>& body);

// Lets the GUI thread render: advances virtual time by `ms`.
void settle(uint32_t ms = 100);

// Compares an image with tests/gui/golden/<name>.png; "" when equal. With
// VANTREL_UPDATE_GOLDENS=1 the golden is written instead. A mismatch writes
// <name>.actual.png under the build tree and says where.
std::string check_front(const std::vector<uint8_t>& frame, const std::string& name);
std::string check_back(const std::vector<uint8_t>& frame, const std::string& name);

}  // namespace gui_test

#define EXPECT_FRONT_GOLDEN(frame, name) EXPECT_EQ(gui_test::check_front((frame), (name)), "")
#define EXPECT_BACK_GOLDEN(frame, name) EXPECT_EQ(gui_test::check_back((frame), (name)), "")
