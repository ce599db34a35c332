/*
 * Models an SD/MMC host register block in front of a card object. Register writes start commands
 * and data transfers, and scheduled virtual-CPU events deliver their results at times counted in
 * card clocks. A CMD write goes to send_command, which asks the card at once and schedules
 * command_done. finish_command then posts the flag, may start the armed data path and may schedule
 * busy_done. The data path moves from Idle to Armed (arm_data), to Transfer (start_data), and back
 * to Idle through finish_data, abort_data or advance_fifo. In FIFO mode advance_fifo works out
 * lazily, on each status or FIFO read, how many words have arrived by the current time. After each
 * register access update_irq recomputes the interrupt line as STA & MASK.
 */
#include "sdmmc.h"

#include <string.h>

#include <algorithm>

#include "chip_state.h"
#include "host_memory.h"

namespace vantrel_chip {

namespace {
constexpr int kIrq = 78;  // SDMMC1
// RCC: AHB2ENR1 / AHB2RSTR1 bit 27, CCIPR1 ICLKSEL 27:26, CCIPR2 SDMMCSEL 14.
constexpr uint32_t kEnr = 0x8C, kRstr = 0x64, kEnBit = 27;
// RCC offsets of the clock selection registers read by kernel_hz.
constexpr uint32_t kCcipr1 = 0xE0, kCcipr2 = 0xE4;

enum : uint32_t {
    CCRCFAIL = 1U << 0,
    DCRCFAIL = 1U << 1,
    CTIMEOUT = 1U << 2,
    DTIMEOUT = 1U << 3,
    TXUNDERR = 1U << 4,
    RXOVERR = 1U << 5,
    CMDREND = 1U << 6,
    CMDSENT = 1U << 7,
    DATAEND = 1U << 8,
    DBCKEND = 1U << 10,
    DABORT = 1U << 11,
    DPSMACT = 1U << 12,
    CPSMACT = 1U << 13,
    TXFIFOHE = 1U << 14,
    RXFIFOHF = 1U << 15,
    RXFIFOF = 1U << 17,
    TXFIFOE = 1U << 18,
    RXFIFOE = 1U << 19,
    BUSYD0 = 1U << 20,
    BUSYD0END = 1U << 21,
    IDMATE = 1U << 27,
    // The set of STA bits that a write to offset 0x38 may clear.
    kStaticFlags = 0x1FE00FFFU,
};
enum : uint32_t { CMD_CMDTRANS = 1U << 6, CMD_CMDSTOP = 1U << 7, CMD_CPSMEN = 1U << 12 };
enum : uint32_t { DCTRL_DTEN = 1U << 0, DCTRL_DTDIR = 1U << 1, DCTRL_FIFORST = 1U << 13 };
// FIFO depth in 32-bit words: half full at 8 words, full at 16.
constexpr uint32_t kFifoWords = 16;

}  // namespace

Sdmmc::Sdmmc() = default;

// peek32, read32, write32 and the 64-bit base access all check this first. They read 0 or ignore
// the write unless the enable bit is set and the reset bit is clear.
bool Sdmmc::clocked() const {
    const Rcc& r = chip().rcc;
    return r.clock_on(kEnr, kEnBit) && !r.in_reset(kRstr, kEnBit);
}

uint32_t Sdmmc::kernel_hz() const {
    Rcc& r = chip().rcc;
    // Returns 0 when the PLL output's enable bit is clear or the PLL is not ready. PLL n's
    // configuration word is at 0x28 + 4n and its divider word at 0x34 + 8n, counting from PLL1 as
    // 0.
    auto pll_out = [&](Osc pll, int field_pos, int enable_bit) -> uint32_t {
        uint32_t i = static_cast<uint32_t>(pll) - static_cast<uint32_t>(Osc::PLL1);
        uint32_t cfg = r.peek32(0x28 + 4 * i), divr = r.peek32(0x34 + 8 * i);
        if (!(cfg & (1U << enable_bit)) || !r.ready(pll)) return 0;
        // osc_hz gives the R output; P and Q share its VCO.
        uint64_t vco = uint64_t{r.osc_hz(pll)} * (((divr >> 24) & 0x7FU) + 1);
        // Example: an R output of 100 MHz with an R field of 1 (divide by 2) gives a 200 MHz VCO;
        // a selected field of 3 then yields 50 MHz.
        return static_cast<uint32_t>(vco / (((divr >> field_pos) & 0x7FU) + 1));
    };
    // CCIPR2 bit 14 overrides the ICLK choice entirely.
    if (r.peek32(kCcipr2) & (1U << 14)) return pll_out(Osc::PLL1, 9, 16);  // PLL1 P
    switch ((r.peek32(kCcipr1) >> 26) & 3U) {                                 // ICLK
        case 0: return r.ready(Osc::HSI48) ? 48000000U : 0;
        case 1: return pll_out(Osc::PLL2, 16, 17);
        case 2: return pll_out(Osc::PLL1, 16, 17);
        // Selection 3 returns the MSIK rate without checking readiness, unlike the HSI48 case.
        default: return r.osc_hz(Osc::MSIK);
    }
}

// Width and DDR are always reported. clock_hz stays at its SdBusSettings default unless both low
// POWER bits are set and the block is clocked.
SdBusSettings Sdmmc::bus() const {
    SdBusSettings b;
    uint32_t widbus = (clkcr_ >> 14) & 3U;
    // WIDBUS 0 gives 1 line, 1 gives 4 lines, and 2 or 3 give 8 lines.
    b.width = widbus == 0 ? 1 : widbus == 1 ? 4 : 8;
    b.ddr = (clkcr_ >> 18) & 1U;
    if ((power_ & 3U) != 3U || !clocked()) return b;
    uint32_t k = kernel_hz(), div = clkcr_ & 0x3FFU;
    // Example: a 48 MHz kernel clock with CLKDIV 60 gives 400 kHz; CLKDIV 0 passes the kernel
    // clock through undivided.
    b.clock_hz = div == 0 ? k : k / (2 * div);
    return b;
}

uint64_t Sdmmc::clocks_ns(uint64_t clocks) const {
    uint32_t hz = bus().clock_hz;
    if (hz == 0) return 1000000;  // no clock: nothing moves; give up after a while
    // Rounds up. At 400 kHz, 56 clocks take exactly 140000 ns; one clock at 48 MHz gives 21 ns
    // from 20.83.
    return (clocks * 1000000000ULL + hz - 1) / hz;
}

void Sdmmc::cancel_events() {
    if (cmd_ev_) vcpu_event_cancel(cmd_ev_);
    if (busy_ev_) vcpu_event_cancel(busy_ev_);
    if (data_ev_) vcpu_event_cancel(data_ev_);
    cmd_ev_ = busy_ev_ = data_ev_ = 0;
}

// With cancel false the event ids are only zeroed. The interrupt line is pushed to Nvic only if it
// was raised.
void Sdmmc::reset(bool cancel) {
    if (cancel) cancel_events();
    cmd_ev_ = busy_ev_ = data_ev_ = 0;
    power_ = clkcr_ = arg_ = cmdr_ = respcmd_ = dtimer_ = dlen_ = dctrl_ = 0;
    mask_ = acktime_ = idmactrl_ = idmabsize_ = idmalar_ = idmabar_ = 0;
    idmabase_ = 0;
    memset(resp_, 0, sizeof(resp_));
    flags_ = 0;
    busy_ = false;
    dpsm_ = Dpsm::Idle;
    fifo_words_total_ = fifo_in_ = fifo_out_ = 0;
    poll_.forget();
    if (line_) {
        line_ = false;
        chip().nvic.set_line(kIrq, false);
    }
}

void Sdmmc::reset_if_held() {
    if (chip().rcc.in_reset(kRstr, kEnBit)) reset(true);
}

// ---- status and interrupt ----------------------------------------------------

void Sdmmc::advance_fifo() {
    // Only FIFO-mode reception advances here; DMA and transmit transfers finish through data_done.
    if (dpsm_ != Dpsm::Transfer || dma_ || !rx_) return;
    uint64_t t = now_ns();
    // Catches up every word whose arrival time has passed, spaced word_ns_ apart.
    while (fifo_in_ < fifo_words_total_ && fifo_next_ns_ <= t) {
        // Sixteen unread words fill the FIFO. With flow control, arrivals stop until read32
        // restarts them; without it, the transfer drops to Idle with RXOVERR and no end flag, and
        // the remaining words never arrive.
        if (fifo_in_ - fifo_out_ >= kFifoWords) {
            if (clkcr_ & (1U << 17)) {  // flow control: the clock stops until a word is read
                fifo_next_ns_ = kNever;
                break;
            }
            flags_ |= RXOVERR;
            dpsm_ = Dpsm::Idle;
            return;
        }
        fifo_in_++;
        if (fifo_in_ < fifo_words_total_) {
            fifo_next_ns_ += word_ns_;
        } else if (data_end_flag_ == DATAEND) {
            // A stalled clock moves the end (CRC and end bit after the last word).
            uint64_t end = fifo_next_ns_ + clocks_ns(16);
            // A stall can only push the end time later, never earlier.
            if (end > data_end_ns_) data_end_ns_ = end;
        }
    }
    // The end flag appears only when every word is in and the end time has passed. DATAEND also
    // brings DBCKEND.
    if (fifo_in_ == fifo_words_total_ && t >= data_end_ns_) {
        flags_ |= data_end_flag_;
        if (data_end_flag_ == DATAEND) flags_ |= DBCKEND;
        dpsm_ = Dpsm::Idle;
    }
}

// The dynamic bits are rebuilt on each call. Calling advance_fifo first keeps the FIFO level and
// end flags current, so even a status read changes data path state.
uint32_t Sdmmc::sta() {
    advance_fifo();
    uint32_t v = flags_;
    if (cmd_ev_) v |= CPSMACT;
    if (dpsm_ != Dpsm::Idle) v |= DPSMACT;
    // BUSYD0 shows only while the card reports a busy end still in the future.
    if (busy_ && card && card->busy_until_ns() > now_ns()) v |= BUSYD0;
    uint32_t level = fifo_in_ - fifo_out_;
    if (level == 0) v |= RXFIFOE;
    if (level >= kFifoWords / 2) v |= RXFIFOHF;
    if (level >= kFifoWords) v |= RXFIFOF;
    // The transmit FIFO reads as empty except during a transmit transfer, since transmit data
    // never passes through this FIFO.
    if (!(dpsm_ == Dpsm::Transfer && !rx_)) v |= TXFIFOE | TXFIFOHE;
    return v;
}

// Nvic is told only on a change of level; calling sta() here may also advance the FIFO.
void Sdmmc::update_irq() {
    bool level = (sta() & mask_) != 0;
    if (level != line_) {
        line_ = level;
        chip().nvic.set_line(kIrq, level);
    }
}

// Returns the earliest time at which status can change, or kNever. read32 uses it to run a polling
// guest forward.
uint64_t Sdmmc::next_change_ns() const {
    uint64_t next = kNever;
    if (cmd_ev_) next = cmd_end_ns_;
    if (data_ev_ && data_end_ns_ < next) next = data_end_ns_;
    if (dpsm_ == Dpsm::Transfer && !dma_ && rx_) {
        // While words remain this is the next arrival; after the last word it is the data end
        // time.
        uint64_t f = fifo_in_ < fifo_words_total_ ? fifo_next_ns_ : data_end_ns_;
        if (f < next) next = f;
    }
    if (busy_ && card) {
        uint64_t b = card->busy_until_ns();
        if (b > now_ns() && b < next) next = b;
    }
    return next;
}

// ---- command path -------------------------------------------------------------

void Sdmmc::send_command(uint32_t cmd) {
    // CMD is stored even without CPSMEN, but a command is sent only with CPSMEN.
    cmdr_ = cmd;
    if (!(cmd & CMD_CPSMEN)) return;
    // A new command replaces one still in flight, and the old command's flag never appears.
    if (cmd_ev_) vcpu_event_cancel(cmd_ev_), cmd_ev_ = 0;
    if ((cmd & CMD_CMDSTOP) && dpsm_ != Dpsm::Idle) {
        abort_data();
        flags_ |= DABORT;
    }
    uint8_t index = cmd & 0x3FU;
    uint32_t waitresp = (cmd >> 8) & 3U;
    SdBusSettings b = bus();
    // Arming before the card sees the command lets finish_command start the data path when this
    // command's response arrives.
    if (cmd & CMD_CMDTRANS) arm_data(now_ns()), armed_by_command_ = true;
    SdResponse resp;
    // The card is asked only while the card clock runs; otherwise resp keeps its
    // default-constructed value.
    if (card && b.clock_hz > 0) resp = card->command(index, arg_, b);
    uint64_t clocks;
    // Times in card clocks: 56 with no response expected, 112 for a timeout, 104 for a short
    // response and 192 for a long one (waitresp 3).
    if (waitresp == 0) {
        clocks = 48 + 8;
        pending_flag_ = CMDSENT;
    } else if (!resp.answered) {
        clocks = 48 + 64;
        pending_flag_ = CTIMEOUT;
    } else {
        clocks = 48 + 8 + (waitresp == 3 ? 136 : 48);
        // With waitresp 2, a failed CRC still yields CMDREND.
        pending_flag_ = (waitresp != 2 && !resp.crc_ok) ? CCRCFAIL : CMDREND;
    }
    pending_ = resp;
    // Busy is tracked only for an answered response that signals busy.
    pending_busy_ = waitresp != 0 && resp.answered && resp.busy;
    cmd_end_ns_ = now_ns() + clocks_ns(clocks);
    cmd_ev_ = vcpu_event_schedule(cmd_end_ns_, command_done, this);
    // Clears poll tracking so the next status read is not taken as a repeat.
    poll_.forget();
    update_irq();
}

void Sdmmc::command_done(void* self) { static_cast<Sdmmc*>(self)->finish_command(); }

void Sdmmc::finish_command() {
    cmd_ev_ = 0;
    // The response registers change only when a response arrived, even with a bad CRC. After
    // CMDSENT or CTIMEOUT they keep their earlier contents.
    if (pending_flag_ & (CMDREND | CCRCFAIL)) {
        respcmd_ = pending_.index;
        memcpy(resp_, pending_.r, sizeof(resp_));
    }
    flags_ |= pending_flag_;
    // An armed data path starts at the moment the response ends, even when its CRC failed.
    if (dpsm_ == Dpsm::Armed && (pending_flag_ & (CMDREND | CCRCFAIL))) {
        start_data(now_ns());
    } else if (dpsm_ == Dpsm::Armed && armed_by_command_ && pending_flag_ == CTIMEOUT) {
        // The data path waited for this command's response, which never came.
        if (data_ev_) vcpu_event_cancel(data_ev_), data_ev_ = 0;
        dpsm_ = Dpsm::Idle;
    }
    if (pending_busy_ && card) {
        uint64_t until = card->busy_until_ns(), t = now_ns();
        if (until > t) {
            busy_ = true;
            // DTIMER 0 means no deadline. The event fires at the earlier of the card's busy end
            // and the data timer; with neither, none is scheduled.
            uint64_t deadline = dtimer_ ? t + clocks_ns(dtimer_) : kNever;
            uint64_t at = until < deadline ? until : deadline;
            if (at != kNever) busy_ev_ = vcpu_event_schedule(at, busy_done, this);
        }
    }
    update_irq();
}

void Sdmmc::busy_done(void* self) {
    auto* s = static_cast<Sdmmc*>(self);
    s->busy_ev_ = 0;
    // The cause is decided by comparing times. If the card is still busy, the deadline came first,
    // so DTIMEOUT is set and busy_ stays true.
    if (s->card && s->card->busy_until_ns() <= now_ns()) {
        s->busy_ = false;
        s->flags_ |= BUSYD0END;
    } else {
        s->flags_ |= DTIMEOUT;  // busy for longer than the data timer allows
    }
    s->update_irq();
}

// ---- data path -------------------------------------------------------------------

void Sdmmc::arm_data(uint64_t at_ns) {
    if (data_ev_) vcpu_event_cancel(data_ev_), data_ev_ = 0;
    dpsm_ = Dpsm::Armed;
    armed_by_command_ = false;
    armed_ns_ = at_ns;
    // Direction, DMA use, length and block size are latched here, so later register writes do not
    // affect this transfer.
    rx_ = dctrl_ & DCTRL_DTDIR;
    dma_ = idmactrl_ & 1U;
    data_len_ = dlen_;
    uint32_t bs = (dctrl_ >> 4) & 15U;
    // Fields 0..14 give 1 << bs bytes; for example 9 gives 512. Field 15 gives 0, which start_data
    // treats as 1-byte blocks.
    block_size_ = bs > 14 ? 0 : 1U << bs;
    fifo_words_total_ = fifo_in_ = fifo_out_ = 0;
    // Only reception runs the data timer while armed; an armed transmit waits with no event until
    // a response starts it.
    if (rx_) {
        // The card must start sending within the data timer.
        data_end_ns_ = at_ns + clocks_ns(dtimer_);
        data_end_flag_ = DTIMEOUT;
        data_ev_ = vcpu_event_schedule(data_end_ns_, data_done, this);
    }
}

void Sdmmc::start_data(uint64_t at) {
    if (data_ev_) vcpu_event_cancel(data_ev_), data_ev_ = 0;
    dpsm_ = Dpsm::Transfer;
    data_start_ns_ = at;
    SdBusSettings b = bus();
    // Bits moved per card clock; for example, 4 lines with DDR move 8.
    uint32_t bits_per_clock = b.width * (b.ddr ? 2U : 1U);
    uint32_t bsize = block_size_ ? block_size_ : 1;
    uint64_t blocks = (data_len_ + bsize - 1) / bsize;
    // Per block: data clocks plus 18 for CRC, start and end bits. A 512-byte block on 4 lines
    // without DDR takes 1024 + 18 = 1042 clocks.
    uint64_t block_clk = uint64_t{bsize} * 8 / bits_per_clock + 16 + 2;
    uint64_t timer_ns = clocks_ns(dtimer_);
    // A zero length ends at once with DATAEND.
    if (data_len_ == 0) {
        data_end_ns_ = at;
        data_end_flag_ = DATAEND;
    } else if (rx_) {
        // The card delivers its data immediately into buffer_; the timing below only decides when
        // the guest sees it.
        buffer_.resize(data_len_);
        SdDataResult res;
        if (card) res = card->read_data(buffer_.data(), data_len_, b);
        uint64_t ok_blocks = res.bytes / bsize;
        uint64_t lat = res.latency_ns;
        data_good_ = res.bytes;
        // Latency beyond the data timer gives DTIMEOUT at timer expiry, with nothing delivered.
        if (lat > timer_ns) {
            data_good_ = 0;
            data_end_ns_ = at + timer_ns;
            data_end_flag_ = DTIMEOUT;
        } else if (res.status == SdDataStatus::Ok) {
            data_end_ns_ = at + lat + clocks_ns(ok_blocks * block_clk);
            data_end_flag_ = DATAEND;
        } else if (res.status == SdDataStatus::CrcError) {
            // A CRC error costs the good blocks plus the failed one. For example, 1 good 512-byte
            // block of a 2048-byte read makes data_good_ 1024.
            data_end_ns_ = at + lat + clocks_ns((ok_blocks + 1) * block_clk);
            data_end_flag_ = DCRCFAIL;
            data_good_ = static_cast<uint32_t>(std::min<uint64_t>(data_len_, (ok_blocks + 1) * bsize));
        } else {
            // Any other failure ends after the good blocks plus a full data timer wait.
            data_end_ns_ = at + lat + clocks_ns(ok_blocks * block_clk) + timer_ns;
            data_end_flag_ = DTIMEOUT;
        }
        if (!dma_) {
            // Words enter the FIFO at the bus rate after the card's latency.
            fifo_words_total_ = (data_end_flag_ == DTIMEOUT ? res.bytes : data_good_) / 4;
            if (data_end_flag_ == DCRCFAIL) fifo_words_total_ = static_cast<uint32_t>(ok_blocks * bsize / 4);
            // Example: 4 lines without DDR take 8 clocks per word.
            word_ns_ = clocks_ns(32 / bits_per_clock);
            fifo_next_ns_ = at + lat + word_ns_;
            if (data_end_flag_ == DATAEND) data_end_ns_ = fifo_next_ns_ + word_ns_ * (fifo_words_total_ - 1) + clocks_ns(16);
        }
    } else {
        if (!dma_) {
            // Host-to-card data only goes through the internal DMA here.
            data_end_ns_ = at + clocks_ns(8);
            data_end_flag_ = TXUNDERR;
        } else {
            // Transmit with DMA: each block costs 8 clocks beyond its bus time.
            data_end_ns_ = at + clocks_ns(blocks * (block_clk + 8));
            data_end_flag_ = DATAEND;  // decided when the card has taken the data
        }
    }
    data_ev_ = vcpu_event_schedule(data_end_ns_, data_done, this);
}

void Sdmmc::data_done(void* self) {
    auto* s = static_cast<Sdmmc*>(self);
    s->data_ev_ = 0;
    s->finish_data();
    s->update_irq();
}

void Sdmmc::finish_data() {
    if (dpsm_ == Dpsm::Armed) {  // nothing came
        flags_ |= DTIMEOUT;
        dpsm_ = Dpsm::Idle;
        return;
    }
    if (dpsm_ != Dpsm::Transfer) return;
    if (!dma_) {
        if (rx_) {
            advance_fifo();  // ends the transfer once every word is in
        } else {
            flags_ |= data_end_flag_;
            dpsm_ = Dpsm::Idle;
        }
        return;
    }
    uint32_t flag = data_end_flag_;
    // DMA enable is checked again at the end. Switching it off mid-transfer turns success into
    // IDMATE but keeps a failure flag.
    if (!(idmactrl_ & 1U)) {
        flag = data_end_flag_ == DATAEND ? IDMATE : data_end_flag_;  // the DMA was switched off under the transfer
    } else if (rx_) {
        if (data_good_ > 0) {
            // Reception copies data_good_ bytes to idmabase_ only now, at the end. If that memory
            // is not usable, nothing is copied and IDMATE is set.
            if (host_memory_usable(idmabase_, data_good_, true)) memcpy(reinterpret_cast<void*>(idmabase_), buffer_.data(), data_good_);
            else flag = IDMATE;
        }
    } else {
        // Transmit takes the whole data_len_ from memory at the end of the transfer time and hands
        // it to the card in one call.
        if (!host_memory_usable(idmabase_, data_len_, false)) {
            flag = IDMATE;
        } else {
            SdDataResult res;
            if (card) res = card->write_data(reinterpret_cast<const uint8_t*>(idmabase_), data_len_, bus());
            flag = res.status == SdDataStatus::Ok ? DATAEND
                   : res.status == SdDataStatus::CrcError ? DCRCFAIL
                                                           : DTIMEOUT;
        }
    }
    flags_ |= flag;
    if (flag == DATAEND) flags_ |= DBCKEND;
    dpsm_ = Dpsm::Idle;
}

// Sets no flag itself. send_command adds DABORT, while a FIFORST abort adds nothing.
void Sdmmc::abort_data() {
    if (data_ev_) vcpu_event_cancel(data_ev_), data_ev_ = 0;
    dpsm_ = Dpsm::Idle;
    fifo_words_total_ = fifo_in_ = fifo_out_ = 0;
}

// ---- registers ------------------------------------------------------------------

uint32_t Sdmmc::peek32(uint32_t offset) {
    if (!clocked()) return 0;
    switch (offset) {
        case 0x00: return power_;
        case 0x04: return clkcr_;
        case 0x08: return arg_;
        case 0x0C: return cmdr_;
        case 0x10: return respcmd_;
        case 0x14: case 0x18: case 0x1C: case 0x20: return resp_[(offset - 0x14) / 4];
        case 0x24: return dtimer_;
        case 0x28: return dlen_;
        case 0x2C: return dctrl_;
        case 0x30:
            if (dpsm_ == Dpsm::Armed) return data_len_;
            // DCOUNT counts bytes not yet arrived in FIFO reception; for example, 512 bytes with
            // 10 words in reads 472. Other transfers read the full length until they end, and Idle
            // reads 0.
            if (dpsm_ == Dpsm::Transfer && !dma_ && rx_) return data_len_ - fifo_in_ * 4;
            return dpsm_ == Dpsm::Transfer ? data_len_ : 0;
        case 0x34: return sta();
        case 0x3C: return mask_;
        case 0x40: return acktime_;
        case 0x50: return idmactrl_;
        case 0x54: return idmabsize_;
        case 0x58: return static_cast<uint32_t>(idmabase_);
        case 0x64: return idmalar_;
        case 0x68: return idmabar_;
        default: return 0;
    }
}

uint32_t Sdmmc::read32(uint32_t offset) {
    if (!clocked()) return 0;
    // Every offset in 0x80..0xBF pops the next word; an empty FIFO returns 0 without moving.
    if (offset >= 0x80 && offset < 0xC0) {  // FIFO
        poll_.forget();
        advance_fifo();
        if (fifo_out_ >= fifo_in_) return 0;
        uint32_t i = fifo_out_++ * 4;
        // Words are assembled little-endian from buffer_.
        uint32_t w = uint32_t{buffer_[i]} | uint32_t{buffer_[i + 1]} << 8 | uint32_t{buffer_[i + 2]} << 16 |
                     uint32_t{buffer_[i + 3]} << 24;
        if (fifo_next_ns_ == kNever) fifo_next_ns_ = now_ns() + word_ns_;  // flow control lets the clock run again
        // A second pass lets words that are already due enter the FIFO freed by this read.
        advance_fifo();
        update_irq();
        return w;
    }
    uint32_t v = peek32(offset);
    if (offset == 0x34) {
        update_irq();
        // A repeated, unchanged status read lets the virtual CPU run to the next change before the
        // value is returned.
        if (poll_.repeated(offset, v) && may_wait()) {
            // Polled without change: run to the next moment this block changes.
            vcpu_wait_for_event(next_change_ns());
            v = peek32(offset);
            update_irq();
            poll_.forget();
        }
    }
    return v;
}

void Sdmmc::write32(uint32_t offset, uint32_t value) {
    if (!clocked()) return;
    poll_.forget();
    switch (offset) {
        case 0x00:
            power_ = value & 0x1FU;
            // When power is not fully on, events are cancelled and busy and data state are
            // dropped. The flags and FIFO counters are kept.
            if ((power_ & 3U) != 3U) {
                cancel_events();
                busy_ = false;
                dpsm_ = Dpsm::Idle;
            }
            break;
        case 0x04: clkcr_ = value & 0x003FF3FFU; break;
        case 0x08: arg_ = value; break;
        // Only the low 17 bits reach the command path.
        case 0x0C: send_command(value & 0x1FFFFU); break;
        case 0x24: dtimer_ = value; break;
        case 0x28: dlen_ = value & 0x1FFFFFFU; break;
        case 0x2C:
            // FIFORST aborts only a FIFO-mode transfer; a DMA transfer continues. The FIFO
            // counters are cleared in both cases.
            if (value & DCTRL_FIFORST) {
                if (dpsm_ == Dpsm::Transfer && !dma_) abort_data();
                fifo_words_total_ = fifo_in_ = fifo_out_ = 0;
            }
            dctrl_ = value & 0x1FFFU;
            // DTEN arms only from Idle and is ignored while armed or transferring.
            if ((value & DCTRL_DTEN) && dpsm_ == Dpsm::Idle) arm_data(now_ns());
            break;
        // Write-one-to-clear, limited to the static flags.
        case 0x38: flags_ &= ~(value & kStaticFlags); break;
        case 0x3C: mask_ = value & 0x1FFFFFFFU; break;
        case 0x40: acktime_ = value & 0x1FFFFFFU; break;
        case 0x50: idmactrl_ = value & 3U; break;
        case 0x54: idmabsize_ = value & 0x1FFE0U; break;
        case 0x58: idmabase_ = value & ~3U; break;
        case 0x64: idmalar_ = value; break;
        case 0x68: idmabar_ = value; break;
        default: break;
    }
    update_irq();
}

// Offset 0x58 returns the full 64-bit base; every other offset goes through the 32-bit path.
uint64_t Sdmmc::read_address(uint32_t offset) {
    if (offset == 0x58 && clocked()) return idmabase_;
    return read(offset, 4);
}

// Offsets other than 0x58 keep only the low 32 bits of the value.
void Sdmmc::write_address(uint32_t offset, uint64_t value) {
    if (offset != 0x58) {
        write(offset, 4, static_cast<uint32_t>(value));
        return;
    }
    if (!clocked()) return;
    idmabase_ = value & ~uint64_t{3};  // the address's two low bits are not implemented
}

// ---- host API ------------------------------------------------------------------------

void chip_sdmmc_attach(SdBusDevice* card) { chip().sdmmc.card = card; }
// chip_sdmmc_attach replaces any earlier card pointer; these accessors return the current card and
// bus settings.
SdBusDevice* chip_sdmmc_card() { return chip().sdmmc.card; }
SdBusSettings chip_sdmmc_bus() { return chip().sdmmc.bus(); }

}  // namespace vantrel_chip
