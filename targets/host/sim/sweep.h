// The power-cut sweep: a clean update from a start state counts every storage
// operation (card block write, flash operation) and its virtual length; then,
// for each chosen cut point, the same update from the same start state loses
// its power there, powers on again, lets the boot stage and the updater
// finish, and must end in the clean run's state.
#pragma once

#include <string>

#include "machine.h"

namespace vantrel_sim {

struct SweepOptions {
    MachineOptions machine;  // state_dir: the start state (never changed)
    bool all = false;        // every point
    uint64_t points = 20;    // else this many, spread evenly
    uint32_t jobs = 1;       // local processes
    uint32_t shard = 1, shards = 1;  // this machine's share: points i with i % shards == shard - 1
    std::string only;        // one point ("op:N" or "ms:T"), to replay a failure
    std::string work_dir;    // scratch for the runs (default: a folder beside the start state)
    std::string report;      // JSON report of the failing points
    std::string junit;       // JUnit report
    bool progress = true;    // a progress bar on stderr
    bool fsck = true;        // fsck.exfat -n on every end state's main volume
    std::string self;        // the program, for the replay command lines
    void (*entry)(void) = nullptr;  // the image's reset entry
};

// Runs the sweep; the exit status vantrel-sim returns (0 every point ends
// like the clean run, 1 setup error, 9 some point ends differently).
int sweep_run(const SweepOptions& options);

}  // namespace vantrel_sim
