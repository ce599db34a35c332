// A stand-in for the SD/MMC host driver: the block interface the storage
// backend calls, served from a card image file, with switches for the
// faults a card can show. Host code; its state outlives machine runs the way
// a card outlives a reset.
#pragma once

#include <cstdint>
#include <string>

namespace sd_fake {

struct Stats {
    uint64_t read_calls = 0;
    uint64_t write_calls = 0;
    uint64_t blocks_read = 0;
    uint64_t blocks_written = 0;
};

// Puts a card built on the image file into the slot (size from the file).
void insert(const std::string& image_path);
// Empties the slot: the card no longer answers.
void remove();
// A write touching this block fails (UINT64_MAX: off).
void fail_write_at(uint64_t block);
// Every transfer fails from now on, as a card pulled out while running.
void pull_out();
void clear_faults();
Stats stats();
void reset_stats();

}  // namespace sd_fake
