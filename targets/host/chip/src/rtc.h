// Real-time clock (backup domain).
#pragma once

#include "model_base.h"

namespace vantrel_chip {

struct Calendar {
    int year = 0;  // 0..99
    int month = 1, day = 1, weekday = 1;
    int hour = 0, minute = 0, second = 0;
    void add_seconds(uint64_t s);
    uint32_t tr() const;
    uint32_t dr() const;
    void set_tr(uint32_t v);
    void set_dr(uint32_t v);
};

class Rtc : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void backup_domain_reset();
    void system_reset();
    void rebase_to_zero();  // the next run starts at virtual time 0
    void clock_changed();   // RTCSEL / LSE / RTCEN changed
    // Calendar, sub-seconds and prescaler state at `t`.
    void advance_to(uint64_t t);
    bool running() const;
    Calendar cal;
    uint32_t ss = 0xFF, async_count = 0x7F;
    uint32_t prer = 0x007F00FF, cr = 0, calr = 0, wutr = 0xFFFF, privcfgr = 0, seccfgr = 0;
    uint32_t alrmar = 0, alrmassr = 0, alrmbr = 0, alrmbssr = 0;
    bool init = false, locked_keys = true;
    int key_stage = 0;
    uint64_t ref_ns = 0;  // the instant the calendar state below belongs to
    uint64_t init_set_ns = 0;
    uint64_t rsf_clear_tick = 0;
    bool rsf_cleared = true;
    bool shadow_locked = false;
    uint32_t shadow_tr = 0, shadow_dr = 0, shadow_ss = 0;

private:
    uint64_t tick_at(uint64_t t) const;
    bool writable() const;
    PollWatch poll_;
};

}  // namespace vantrel_chip
