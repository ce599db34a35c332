// One line per stage of the update on a terminal or in a pipe, made from the
// worker's log lines as they go by: the stage's number and text, a bar of how
// far it got, and its virtual duration. On a terminal the running stage's
// line is drawn at once and redrawn as it moves on; elsewhere each line is
// printed once its stage has ended.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "report.h"

namespace vantrel_sim {

class ProgressLines {
public:
    ProgressLines(FILE* out, bool live) : out_(out), live_(live) {}
    // A log line (MachineOptions::on_log_line).
    void on_line(uint64_t ns, const std::string& line);
    // The run stopped: the last stage's line is completed.
    void finish(uint64_t end_ns);

    // The text of one stage's line (no newline).
    static std::string line_text(const UpdateStageSpan& span, uint64_t now_ns);

private:
    void show(bool final);
    FILE* out_;
    bool live_;
    UpdateLog log_;
    size_t printed_ = 0;  // stages whose final line is out
    bool pending_ = false;  // a live line without its newline is on the terminal
    uint64_t now_ns_ = 0;
};

}  // namespace vantrel_sim
