/*
 * Reads the update worker's log lines into stage spans and progress events, and turns a finished
 * run into its report. take_line is the single entry point: it strips the worker tag and the
 * colour reset, then reads either a "Stage N, progress P" line or the failure line. A new stage
 * closes the one before it, and a stage number of 13 or above closes it as failed.
 * update_log_from_run replays a whole run's log with each line's end time, and finish closes any
 * stage left open. run_outcome and run_report_json only read the resulting UpdateLog and the
 * MachineResult counters.
 */
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "json_text.h"

namespace vantrel_sim {
namespace {
using vantrel_json::json_string;

// The worker's log tag as a log line shows it, and the colour reset after it.
constexpr const char* kWorkerTag = "[UpdExecWorker] ";
// When this sequence follows the tag, it is skipped so the text starts at the worker's message.
constexpr const char* kColourReset = "\x1b[0m";
constexpr const char* kFailurePrefix = "Update failed: ";

}  // namespace

const char* update_stage_name(int stage) {
    static const char* const kNames[] = {
        "...",
        "Loading update manifest",
        "Checking DFU file",
        "Writing flash",
        "Validating flash",
        "Writing 917 Radio FW",
        "Installing 917 Radio FW",
        "Writing 917 FW",
        "Installing 917 FW",
        "Cleaning up files",
        "Cleaning up folders",
        "Extracting resources",
        "Restarting...",
        "Error",
    };
    // The index is the stage number: 12 is "Restarting..." (kStageCompleted) and 13 is "Error"
    // (kStageError). A number outside 0..13 gives "".
    return stage >= 0 && stage < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[stage] : "";
}

std::string seconds_text(uint64_t ns) {
    char buf[32];
    // Whole seconds, then the rest cut to microseconds and zero-padded to six digits. For example,
    // 12345678901 ns gives "12.345678", and the last 901 ns are dropped.
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, ns / uint64_t{1000000000}, ns % uint64_t{1000000000} / uint64_t{1000});
    return buf;
}

bool UpdateLog::take_line(uint64_t ns, const std::string& line) {
    const size_t tag = line.find(kWorkerTag);
    if (tag == std::string::npos) return false;
    size_t at = tag + std::strlen(kWorkerTag);
    if (line.compare(at, std::strlen(kColourReset), kColourReset) == 0) at += std::strlen(kColourReset);
    const std::string text = line.substr(at);

    int stage = 0, progress = 0;
    char tail = 0;
    // Exactly two conversions means nothing follows the progress number. "Stage 3, progress 50"
    // matches, but "Stage 3, progress 50%" fills tail, returns 3 and is not taken as a progress
    // line.
    if (std::sscanf(text.c_str(), "Stage %d, progress %d%c", &stage, &progress, &tail) == 2) {
        events_.push_back({ns, stage, progress});
        // The error stage opens no span of its own. The failing stage keeps the last progress it
        // reported.
        if (stage >= kStageError) {
            // The failing stage ends here; the failure line says how far it got.
            if (!stages_.empty() && !stages_.back().ended) {
                stages_.back().end_ns = ns;
                stages_.back().ended = true;
                stages_.back().failed = true;
            }
            failed_ = true;
            return true;
        }
        // A repeated report of the running stage only moves its progress.
        if (!stages_.empty() && stages_.back().stage == stage && !stages_.back().ended) {
            stages_.back().progress = progress;
            return true;
        }
        // A different stage number closes the previous stage at this line's time, marked as 100%.
        if (!stages_.empty() && !stages_.back().ended) {
            stages_.back().end_ns = ns;
            stages_.back().ended = true;
            stages_.back().progress = 100;
        }
        UpdateStageSpan span;
        span.stage = stage;
        span.start_ns = ns;
        span.progress = progress;
        stages_.push_back(span);
        if (stage == kStageCompleted) completed_ = true;
        return true;
    }
    if (text.compare(0, std::strlen(kFailurePrefix), kFailurePrefix) == 0) {
        // "Update failed: <message> #[<stage>-<progress>]"
        const std::string status = text.substr(std::strlen(kFailurePrefix));
        // The split is at the last " #[". "Update failed: Bad file #[3-40]" gives the message "Bad
        // file" and the code "#[3-40]". Without " #[", substr(0, npos) keeps the whole text and
        // the code stays empty.
        const size_t code = status.rfind(" #[");
        error_message_ = status.substr(0, code);
        error_code_ = code == std::string::npos ? "" : status.substr(code + 1);
        int s = 0, p = 0;
        if (std::sscanf(error_code_.c_str(), "#[%d-%d]", &s, &p) == 2) {
            // The search runs from the newest span, so when a stage number repeats, its latest
            // span is marked with stage 3 at 40%.
            for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
                if (it->stage == s) {
                    it->progress = p;
                    it->failed = true;
                    break;
                }
            }
        }
        failed_ = true;
        return true;
    }
    // Any other line after the tag still counts as the worker's, so on_line redraws for it too.
    return true;
}

void UpdateLog::finish(uint64_t end_ns) {
    // A stage left open keeps its last progress and is not marked failed.
    if (!stages_.empty() && !stages_.back().ended) {
        stages_.back().end_ns = end_ns;
        stages_.back().ended = true;
    }
}

void update_log_from_run(const MachineResult& run, UpdateLog* log) {
    size_t start = 0, index = 0;
    // Lines are split at '\n', and a '\r' before it is dropped. Text after the last '\n' is not
    // fed. Line k takes line_end_ns[k] when that entry exists, otherwise the run's total time.
    for (size_t i = 0; i < run.log.size(); i++) {
        if (run.log[i] != '\n') continue;
        size_t end = i;
        if (end > start && run.log[end - 1] == '\r') end--;
        const uint64_t ns = index < run.line_end_ns.size() ? run.line_end_ns[index] : run.total_ns;
        log->take_line(ns, run.log.substr(start, end - start));
        index++;
        start = i + 1;
    }
    log->finish(run.total_ns);
}

std::string run_outcome(const MachineResult& run, const UpdateLog& log) {
    // Booting the installed firmware counts as "installed" only when the worker reached stage 12
    // or logged no stage at all; a started update that never got there is "failed". A power cut is
    // checked before a failure seen in the log.
    if (run.booted_installed) return log.completed() || log.stages().empty() ? "installed" : "failed";
    if (run.power_cut) return "power cut";
    if (log.failed()) return "failed";
    return machine_stop_name(run.reason);
}

std::string run_report_json(const MachineResult& run, const UpdateLog& log, int exit_status, double wall_s) {
    std::string j = "{\n";
    j += "  \"result\": " + json_string(run_outcome(run, log)) + ",\n";
    j += "  \"exit_status\": " + std::to_string(exit_status) + ",\n";
    if (log.failed()) {
        j += "  \"error\": {\"message\": " + json_string(log.error_message()) +
             ", \"code\": " + json_string(log.error_code()) + "},\n";
    } else {
        j += "  \"error\": null,\n";
    }
    j += "  \"virtual_s\": " + seconds_text(run.total_ns) + ",\n";
    j += "  \"stages\": [";
    for (size_t i = 0; i < log.stages().size(); i++) {
        const UpdateStageSpan& s = log.stages()[i];
        j += std::string(i ? "," : "") + "\n    {\"stage\": " + std::to_string(s.stage) +
             ", \"name\": " + json_string(update_stage_name(s.stage)) + ", \"start_s\": " + seconds_text(s.start_ns) +
             ", \"end_s\": " + seconds_text(s.end_ns) + ", \"progress\": " + std::to_string(s.progress) +
             ", \"failed\": " + (s.failed ? "true" : "false") + "}";
    }
    // An empty array stays on one line as "[]".
    j += log.stages().empty() ? "],\n" : "\n  ],\n";
    j += "  \"progress_events\": [";
    for (size_t i = 0; i < log.events().size(); i++) {
        const UpdateProgressEvent& e = log.events()[i];
        j += std::string(i ? "," : "") + "\n    {\"t_s\": " + seconds_text(e.ns) +
             ", \"stage\": " + std::to_string(e.stage) + ", \"progress\": " + std::to_string(e.progress) + "}";
    }
    j += log.events().empty() ? "],\n" : "\n  ],\n";
    j += "  \"counts\": {\n";
    j += "    \"card_blocks_written\": " + std::to_string(run.card_blocks_written) + ",\n";
    j += "    \"card_blocks_read\": " + std::to_string(run.card_blocks_read) + ",\n";
    j += "    \"flash_pages_erased\": " + std::to_string(run.flash_page_erases) + ",\n";
    j += "    \"flash_bursts_programmed\": " + std::to_string(run.flash_bursts) + ",\n";
    j += "    \"flash_quad_words_programmed\": " + std::to_string(run.flash_quad_words) + ",\n";
    // Bursts are 128 bytes and quad words are 16 bytes, so 3 bursts and 2 quad words give 416
    // bytes.
    j += "    \"flash_bytes_programmed\": " + std::to_string(run.flash_bursts * 128 + run.flash_quad_words * 16) + ",\n";
    j += "    \"uart_bytes_to_si917\": " + std::to_string(run.si917_bytes_to) + ",\n";
    j += "    \"uart_bytes_from_si917\": " + std::to_string(run.si917_bytes_from) + ",\n";
    j += "    \"log_bytes\": " + std::to_string(run.log.size()) + "\n";
    j += "  },\n";
    j += "  \"heap\": {\"total\": " + std::to_string(run.heap_total) + ", \"peak\": " + std::to_string(run.heap_peak) +
         "},\n";
    char wall[48];
    // Wall time is the only value written with three decimals, and the only one taken from the
    // host clock.
    std::snprintf(wall, sizeof wall, "%.3f", wall_s);
    j += std::string("  \"wall_s\": ") + wall + "\n}\n";
    return j;
}

}  // namespace vantrel_sim
