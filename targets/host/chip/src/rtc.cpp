// Real-time clock (the backup domain).
//
// The calendar is kept as a reference state (date, time, sub-second and
// asynchronous prescaler counters) at a reference instant and advanced in
// whole RTCCLK ticks derived from virtual time, so it reads exactly at any
// moment without periodic events. Shadow registers are copied every two
// RTCCLK ticks; reading SSR or TR freezes them until DR is read, as on the
// chip.

#include "chip_state.h"

namespace vantrel_chip {
namespace {
// Converts 0..99 to two BCD nibbles, e.g. 59 becomes 0x59; unbcd turns the two nibbles back into a
// number.
int bcd(int v) { return ((v / 10) << 4) | (v % 10); }
int unbcd(uint32_t v) { return static_cast<int>(((v >> 4) & 0xF) * 10 + (v & 0xF)); }
bool leap(int y) { return (y % 4) == 0; }  // two-digit years 2000..2099
int days_in(int y, int m) {
    static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && leap(y)) ? 29 : d[(m - 1) % 12];
}
// Chooses the RTCCLK rate from bits 8-9 of bdcr: 1 gives 32768 Hz, 2 gives 32000 Hz, 3 gives the
// configured HSE rate over 32, and 0 gives no clock, which stops the calendar.
uint64_t rtcclk_hz() {
    Rcc& r = chip().rcc;
    switch ((r.bdcr >> 8) & 3U) {
        case 1: return 32768;
        case 2: return 32000;
        case 3: return chip().config.hse_hz / 32;
        default: return 0;
    }
}
uint64_t rtcclk_ready_at() {
    Rcc& r = chip().rcc;
    switch ((r.bdcr >> 8) & 3U) {
        case 1: return r.ready_at(Osc::LSE);
        case 2: return r.ready_at(Osc::LSI);
        case 3: return r.ready_at(Osc::HSE);
        default: return kNever;
    }
}
// Rounds up, giving the first nanosecond at which tick_at reports `tick`. For example, tick 2 at
// 32768 Hz gives 61036 ns, while tick_at(61035) is still 1.
uint64_t ns_of_tick(uint64_t tick, uint64_t hz) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(tick) * 1000000000U + hz - 1) / hz);
}
}  // namespace

void Calendar::add_seconds(uint64_t s) {
    if (s == 0) return;
    // Folds the time of day and the added seconds into whole days plus a remainder. The weekday
    // advances by those days modulo 7 and stays within 1..7.
    uint64_t total = static_cast<uint64_t>(hour) * 3600 + minute * 60 + second + s;
    uint64_t days = total / 86400;
    total %= 86400;
    hour = static_cast<int>(total / 3600), minute = static_cast<int>((total / 60) % 60), second = static_cast<int>(total % 60);
    weekday = static_cast<int>((static_cast<uint64_t>(weekday - 1) + days) % 7) + 1;
    // Walks month by month, and the two-digit year wraps from 99 to 0. For example, April 30 plus
    // 3 days has left 0, so it moves to May 1 with 2 days to go and ends on May 3.
    while (days > 0) {
        int left = days_in(year, month) - day;  // days until the month's last day
        if (days <= static_cast<uint64_t>(left)) {
            day += static_cast<int>(days);
            break;
        }
        days -= static_cast<uint64_t>(left) + 1;
        day = 1;
        if (++month > 12) month = 1, year = (year + 1) % 100;
    }
}

uint32_t Calendar::tr() const {
    return static_cast<uint32_t>(bcd(hour) << 16 | bcd(minute) << 8 | bcd(second));
}
uint32_t Calendar::dr() const {
    return static_cast<uint32_t>(bcd(year) << 16 | (weekday & 7) << 13 | bcd(month) << 8 | bcd(day));
}
void Calendar::set_tr(uint32_t v) {
    // Out-of-range fields wrap rather than being rejected, e.g. hour 0x25 stores 1.
    hour = unbcd((v >> 16) & 0x3F) % 24, minute = unbcd((v >> 8) & 0x7F) % 60, second = unbcd(v & 0x7F) % 60;
}
void Calendar::set_dr(uint32_t v) {
    year = unbcd((v >> 16) & 0xFF) % 100;
    month = unbcd((v >> 8) & 0x1F);
    if (month < 1 || month > 12) month = 1;
    day = unbcd(v & 0x3F);
    // Invalid months and days fall back to 1, and weekday 0 falls back to 1.
    if (day < 1 || day > days_in(year, month)) day = 1;
    weekday = static_cast<int>((v >> 13) & 7U);
    if (weekday == 0) weekday = 1;
}

// Counts whole RTCCLK ticks from time 0 to t, rounded down; 1 s at 32768 Hz gives 32768.
uint64_t Rtc::tick_at(uint64_t t) const {
    uint64_t hz = rtcclk_hz();
    return static_cast<uint64_t>((static_cast<unsigned __int128>(t) * hz) / 1000000000U);
}

// The calendar counts only with bit 15 of bdcr set, a source selected and init mode off.
bool Rtc::running() const { return (chip().rcc.bdcr & (1U << 15)) && rtcclk_hz() != 0 && !init; }

void Rtc::advance_to(uint64_t t) {
    uint64_t ref = ref_ns;
    if (t <= ref) return;
    // ref_ns moves to t even while the calendar is stopped, so time spent stopped is never counted
    // later.
    ref_ns = t;
    if (!running()) return;
    uint64_t start = rtcclk_ready_at();
    if (start == kNever || start >= t) return;
    // Ticks before the source is ready or before the previous reference are not counted.
    if (start < ref) start = ref;
    uint64_t n = tick_at(t) - tick_at(start);
    if (n == 0) return;
    // async_count counts down and reloads from a_max. Each reload is one edge for ss, which in
    // turn reloads from s_max and yields a second. For example, with async_count 127, a_max 127
    // and n 300: rest is 172, edges is 2, and async_count ends at 127 - 44 = 83.
    uint64_t a_max = (prer >> 16) & 0x7F, s_max = prer & 0x7FFF;
    uint64_t edges = 0;
    if (n >= async_count + 1) {
        uint64_t rest = n - (async_count + 1);
        edges = 1 + rest / (a_max + 1);
        async_count = static_cast<uint32_t>(a_max - rest % (a_max + 1));
    } else {
        async_count -= static_cast<uint32_t>(n);
    }
    uint64_t secs = 0;
    if (edges >= ss + 1ULL) {
        uint64_t rest = edges - (ss + 1ULL);
        secs = 1 + rest / (s_max + 1);
        ss = static_cast<uint32_t>(s_max - rest % (s_max + 1));
    } else {
        ss -= static_cast<uint32_t>(edges);
    }
    cal.add_seconds(secs);
}

void Rtc::backup_domain_reset() {
    cal = Calendar{};
    ss = 0xFF, async_count = 0x7F, prer = 0x007F00FF, cr = 0, calr = 0, wutr = 0xFFFF, privcfgr = 0, seccfgr = 0;
    alrmar = alrmassr = alrmbr = alrmbssr = 0;
    init = false;
    shadow_locked = false;
    system_reset();
}

void Rtc::system_reset() {
    // Relocks write protection and drops a half-entered key sequence, but keeps the calendar.
    locked_keys = true;
    key_stage = 0;
    rsf_cleared = true;
    rsf_clear_tick = 0;
    shadow_locked = false;
    poll_.forget();
}

// The stored calendar state is kept; only the time origin is moved to the new run's 0.
void Rtc::rebase_to_zero() {
    ref_ns = 0;
    if (init) init_set_ns = 0;
    rsf_clear_tick = 0;
}

void Rtc::clock_changed() { advance_to(now_ns()); }

bool Rtc::writable() const { return backup_writable() && rtc_clocked(); }

uint32_t Rtc::peek32(uint32_t offset) {
    if (!rtc_clocked()) return 0;
    uint64_t t = now_ns();
    switch (offset) {
        case 0x0C: {
            uint32_t v = 0;
            // WUTWF reads set while bit 10 of cr is clear, and INITS reads set once the year is
            // nonzero.
            if (!(cr & (1U << 10))) v |= 1U << 2;  // WUTWF
            if (cal.year != 0) v |= 1U << 4;       // INITS
            uint64_t hz = rtcclk_hz();
            // INITF rises two RTCCLK ticks after init was requested, e.g. 61036 ns later at 32768
            // Hz.
            bool initf = init && hz != 0 && t >= init_set_ns + ns_of_tick(2, hz);
            if (initf) v |= 1U << 6;
            if (init) v |= 1U << 7;
            if (!init && running() && rtcclk_ready_at() <= t) {
                uint64_t now_tick = tick_at(t);
                // RSF is set once a later tick pair has begun than the one in which it was
                // cleared. For example, cleared at tick 5, it reads set from tick 6.
                if (!rsf_cleared || now_tick / 2 > rsf_clear_tick / 2) v |= 1U << 5;
            }
            return v;
        }
        case 0x10: return prer;
        case 0x14: return wutr;
        case 0x18: return cr;
        case 0x1C: return privcfgr;
        case 0x20: return seccfgr;
        case 0x28: return calr;
        case 0x40: return alrmar;
        case 0x44: return alrmassr;
        case 0x48: return alrmbr;
        case 0x4C: return alrmbssr;
        default: return 0;
    }
}

uint32_t Rtc::read32(uint32_t offset) {
    if (!rtc_clocked()) return 0;
    uint64_t t = now_ns();
    if (offset <= 0x08) {
        // With bit 5 of cr set, the live calendar is returned instead of the shadow copy.
        bool bypass = (cr & (1U << 5)) != 0;
        if (bypass) {
            advance_to(t);
            return offset == 0 ? cal.tr() : offset == 4 ? cal.dr() : ss;
        }
        if (!shadow_locked) {
            // The shadow copy is taken every two RTCCLK ticks.
            uint64_t hz = rtcclk_hz();
            // Copies the state at the latest even tick at or before t, e.g. at tick 7 it copies
            // the state of tick 6.
            uint64_t copy_t = hz != 0 ? ns_of_tick(tick_at(t) & ~1ULL, hz) : t;
            advance_to(copy_t);
            shadow_tr = cal.tr(), shadow_dr = cal.dr(), shadow_ss = ss;
        }
        // Reading offset 0 or 8 keeps the copy. Reading offset 4 returns the frozen DR and lets
        // the next read take a fresh copy.
        if (offset == 0x04)
            shadow_locked = false;
        else
            shadow_locked = true;
        return offset == 0 ? shadow_tr : offset == 4 ? shadow_dr : shadow_ss;
    }
    uint32_t v = peek32(offset);
    if (offset == 0x0C && poll_.repeated(offset, v) && may_wait()) {
        // RSF or INITF being polled: jump to the next RTCCLK sync point.
        uint64_t hz = rtcclk_hz(), ready = rtcclk_ready_at();
        // Waits only while the polled flag is still clear. In init mode the wait ends two ticks
        // after init_set_ns; when running, it ends at the next even tick after the later of now
        // and the source's ready time.
        if (hz != 0 && ready != kNever && ((init && !(v & (1U << 6))) || (!init && running() && !(v & (1U << 5))))) {
            uint64_t target = init ? init_set_ns + ns_of_tick(2, hz) : ns_of_tick((tick_at(t > ready ? t : ready) / 2 + 1) * 2, hz);
            if (target < ready) target = ready;
            if (target > t) {
                vcpu_wait_for_event(target);
                v = peek32(offset);
                poll_.forget();
            }
        }
    }
    return v;
}

void Rtc::write32(uint32_t offset, uint32_t value) {
    if (!writable()) return;
    poll_.forget();
    uint64_t t = now_ns();
    if (offset == 0x24) {  // WPR
        uint32_t key = value & 0xFF;
        // The lock opens only when key 0xCA is directly followed by 0x53. Any other byte, or 0x53
        // alone, relocks and restarts the sequence.
        if (key == 0xCA) {
            key_stage = 1;
        } else if (key == 0x53 && key_stage == 1) {
            locked_keys = false;
            key_stage = 0;
        } else {
            locked_keys = true;
            key_stage = 0;
        }
        return;
    }
    if (offset == 0x0C) {
        // RSF is cleared by writing 0 to it, with or without the keys.
        if (!(value & (1U << 5))) rsf_cleared = true, rsf_clear_tick = tick_at(t);
        if (locked_keys) return;
        bool want_init = (value & (1U << 7)) != 0;
        // Entering init first brings the calendar up to t, so the time already counted is kept;
        // init_set_ns starts the INITF delay.
        if (want_init && !init) {
            advance_to(t);
            init = true;
            init_set_ns = t;
        } else if (!want_init && init) {
            // Leaving init restarts counting at t with both counters reloaded from prer, so time
            // spent in init is not counted, and clears RSF as of this tick.
            init = false;
            ref_ns = t;
            async_count = (prer >> 16) & 0x7F;
            ss = prer & 0x7FFF;
            rsf_cleared = true, rsf_clear_tick = tick_at(t);
        }
        return;
    }
    if (offset == 0x5C) return;  // no alarm or wake-up flags are raised
    if (locked_keys) return;
    uint64_t hz = rtcclk_hz();
    // Time, date and prescaler writes take effect only once INITF is set; the other registers need
    // just the unlocked keys.
    bool initf = init && hz != 0 && t >= init_set_ns + ns_of_tick(2, hz);
    switch (offset) {
        case 0x00:
            if (initf) cal.set_tr(value);
            break;
        case 0x04:
            if (initf) cal.set_dr(value);
            break;
        case 0x10:
            if (initf) prer = value & 0x007F7FFFU, async_count = (prer >> 16) & 0x7F, ss = prer & 0x7FFF;
            break;
        case 0x14: wutr = value; break;
        case 0x18: cr = value; break;
        case 0x1C: privcfgr = value & 0xE00FU; break;
        case 0x20: seccfgr = value & 0xE00FU; break;
        case 0x28: calr = value; break;
        case 0x40: alrmar = value; break;
        case 0x44: alrmassr = value; break;
        case 0x48: alrmbr = value; break;
        case 0x4C: alrmbssr = value; break;
        default: break;
    }
}

// Host-side readout that advances the calendar to the present before formatting it.
uint32_t chip_rtc_tr() {
    Rtc& r = chip().rtc;
    r.advance_to(now_ns());
    return r.cal.tr();
}
uint32_t chip_rtc_dr() {
    Rtc& r = chip().rtc;
    r.advance_to(now_ns());
    return r.cal.dr();
}

}  // namespace vantrel_chip
