/*
 * Turns the update worker's log lines into one text line per stage. on_line hands each line to the
 * UpdateLog and redraws only when the line was the worker's; finish closes the open stage and
 * flushes the rest. show prints ended stages once each and in order, with printed_ counting how
 * many are out. On a terminal it also redraws the running stage in place, and pending_ records
 * that this line still lacks its newline.
 */
#include "progress.h"

#include <cinttypes>

namespace vantrel_sim {

std::string ProgressLines::line_text(const UpdateStageSpan& span, uint64_t now_ns) {
    constexpr int kWidth = 24;
    const int progress = span.progress < 0 ? 0 : span.progress > 100 ? 100 : span.progress;
    // Progress is clamped to 0..100 before the bar is sized. For example, 37% of 24 cells gives 37
    // * 24 / 100 = 8 '#' and 16 '.'.
    const int filled = progress * kWidth / 100;
    const uint64_t end = span.ended ? span.end_ns : now_ns;
    // A stage still running is measured up to now_ns. A start later than the end gives 0 rather
    // than a wrapped difference.
    const uint64_t ms = (end > span.start_ns ? end - span.start_ns : 0) / 1000000ULL;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%2d %-24s [%s%s] %3d%% %5" PRIu64 ".%03" PRIu64 " s%s", span.stage,
                  update_stage_name(span.stage), std::string(static_cast<size_t>(filled), '#').c_str(),
                  std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), progress, ms / 1000, ms % 1000,
                  span.failed ? "  failed" : "");
    return buf;
}

void ProgressLines::on_line(uint64_t ns, const std::string& line) {
    now_ns_ = ns;
    if (log_.take_line(ns, line)) show(false);
}

void ProgressLines::finish(uint64_t end_ns) {
    now_ns_ = end_ns;
    log_.finish(end_ns);
    show(true);
}

void ProgressLines::show(bool final) {
    const auto& stages = log_.stages();
    while (printed_ < stages.size() && stages[printed_].ended) {
        const UpdateStageSpan& span = stages[printed_];
        // The failure line, right after the stage's end, tells how far it got.
        if (span.failed && log_.error_message().empty() && !final) break;
        // A leading "\r" writes the final line over a live line that has no newline yet.
        std::fprintf(out_, "%s%s\n", pending_ ? "\r" : "", line_text(span, now_ns_).c_str());
        if (span.failed && !log_.error_message().empty()) {
            std::fprintf(out_, "   update failed: %s %s\n", log_.error_message().c_str(), log_.error_code().c_str());
        }
        pending_ = false;
        printed_++;
    }
    // Only on a terminal: the running stage is drawn without a newline, so the next call can
    // overwrite it.
    if (live_ && printed_ < stages.size() && !stages[printed_].ended) {
        std::fprintf(out_, "\r%s", line_text(stages[printed_], now_ns_).c_str());
        pending_ = true;
    }
    std::fflush(out_);
}

}  // namespace vantrel_sim
