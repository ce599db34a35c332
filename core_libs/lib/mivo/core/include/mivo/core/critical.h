// Critical sections usable from threads, interrupts and before the kernel.
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} MivoCriticalToken;

MivoCriticalToken __mivo_critical_enter(void);
void __mivo_critical_exit(MivoCriticalToken info);

#define MIVO_CRITICAL_ENTER() MivoCriticalToken __mivo_critical_token = __mivo_critical_enter()
#define MIVO_CRITICAL_EXIT() __mivo_critical_exit(__mivo_critical_token)

#ifdef __cplusplus
}

namespace mivo {
// Bracket for the few statements shared with interrupt handlers.
class CriticalSection {
public:
    CriticalSection() : token_(__mivo_critical_enter()) {}
    ~CriticalSection() { __mivo_critical_exit(token_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    MivoCriticalToken token_;
};
}  // namespace mivo
#endif
