// Why a test's run of the virtual CPU stopped. Checks written inside a body
// only count if the body ran to its end, so a run that stopped early (a halt,
// a deadlock, the stop time) fails the test unless the caller looks at the
// reason. Shared by the kernel and chip test harnesses.
#pragma once

#include <gtest/gtest.h>

#include "vcpu.h"

namespace vantrel_test {

class RunResult {
public:
    RunResult(VcpuStopReason reason, bool finished) : reason_(reason), finished_(finished) {}
    RunResult(const RunResult&) = delete;
    RunResult& operator=(const RunResult&) = delete;
    ~RunResult() {
        if (!finished_ && !read_)
            ADD_FAILURE() << "the run stopped (reason " << static_cast<int>(reason_)
                          << ") before its body finished, and nobody checked why";
    }
    operator VcpuStopReason() const {
        read_ = true;
        return reason_;
    }

private:
    VcpuStopReason reason_;
    bool finished_;
    mutable bool read_ = false;
};

}  // namespace vantrel_test
