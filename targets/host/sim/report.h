// What a run of the update did, told from the outside: the firmware's log
// lines (the update worker's "Stage N, progress P" and its failure line) with
// the virtual time each line ended, and the models' counters. The run report
// (`--report FILE`, JSON) and the per-stage progress lines are made from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine.h"

namespace vantrel_sim {

// The status text of each stage of the update worker (what the screens show
// on entering it); "" for numbers outside the stage list.
const char* update_stage_name(int stage);

constexpr int kStageCompleted = 12;
constexpr int kStageError = 13;

struct UpdateProgressEvent {
    uint64_t ns = 0;  // virtual time of the log line
    int stage = 0;
    int progress = 0;
};

struct UpdateStageSpan {
    int stage = 0;
    uint64_t start_ns = 0, end_ns = 0;
    bool ended = false;
    int progress = 0;     // the stage's progress when it ended (100 when a later stage followed)
    bool failed = false;  // the update failed in this stage
};

// Follows the worker's log lines of one update (fed one line at a time, so it
// also drives the live progress lines).
class UpdateLog {
public:
    // Takes one log line; returns true when it was one of the worker's.
    bool take_line(uint64_t ns, const std::string& line);
    // The run stopped at `end_ns`: an open stage ends there.
    void finish(uint64_t end_ns);

    const std::vector<UpdateProgressEvent>& events() const { return events_; }
    const std::vector<UpdateStageSpan>& stages() const { return stages_; }
    bool failed() const { return failed_; }
    bool completed() const { return completed_; }
    // The failure screen's text: the message and the "#[stage-progress]" code.
    const std::string& error_message() const { return error_message_; }
    const std::string& error_code() const { return error_code_; }

private:
    std::vector<UpdateProgressEvent> events_;
    std::vector<UpdateStageSpan> stages_;
    bool failed_ = false, completed_ = false;
    std::string error_message_, error_code_;
};

// Feeds every line of a finished run to `log` and ends it at the run's end.
void update_log_from_run(const MachineResult& run, UpdateLog* log);

// How the run ended, in one word for the report: "installed" (the reset into
// the new firmware and the boot stage booted it), "failed" (the worker
// stopped on an error), "power cut", or the machine's stop reason.
std::string run_outcome(const MachineResult& run, const UpdateLog& log);

// The run report as JSON. Every value but "wall_s" depends only on the run,
// so two runs of the same state give the same bytes except that line.
std::string run_report_json(const MachineResult& run, const UpdateLog& log, int exit_status, double wall_s);

// A virtual time as seconds with six decimals ("12.345678").
std::string seconds_text(uint64_t ns);

}  // namespace vantrel_sim
