/*
 * Runs a USB Power Delivery sink on the UCPD HAL, with work split across the interrupt handler
 * pd_isr, two timer callbacks and handlers run by the owner's event loop. pd_isr turns CC changes,
 * received frames and hard resets into PdMessages on message_queue and sends GoodCRC replies
 * itself. power_usb_pd_msg_handler takes one message per call and dispatches it to the protocol
 * functions. The thread and the interrupt share the transmitter through tx_idle_sem and tx_owner.
 * caps and the accepted capability are read and written under cap_mutex. Until the queued start
 * runs, no interrupt is installed and the CC poll timer has not been started, so a request made
 * before then finds no capabilities and sends nothing.
 */
#include <usb_pd/power_usb_pd.h>

#include <stdlib.h>
#include <string.h>

#include <mivo_hal/mivo_hal_interrupt.h>
#include <mivo_hal/mivo_hal_ucpd.h>

#define TAG "UsbPD"

namespace {

// This one queue is fed by the interrupt, both timers and the public calls. The interrupt and the
// timers put with no wait, so their messages are dropped when it is full.
constexpr uint32_t kQueueLength = 16;
// The interrupt turns Type-C detection off at each event, and every poll period turns it back on.
constexpr uint32_t kCcPollMs = 500;
// A PPS contract is requested again at this interval to keep it alive.
constexpr uint32_t kKeepAliveMs = 10000;
// The longest frame lasts about 1.3 ms on the wire: a transmitter held for
// much longer than that has lost its completion.
constexpr uint32_t kTxWaitMs = 20;
// The transmitter is taken back only when kTxWaitMs has passed without the semaphore and the
// holder has also been transmitting for longer than this.
constexpr uint32_t kTxStallMs = 10;
// The first Type-C event after the block comes up; none means nothing on
// the CC lines, and the CC poll takes over.
constexpr uint32_t kTypeCWaitMs = 100;
// A packed CC pair (cc1 | cc2 << 2) is at most 15, so this value never matches one, and the first
// Type-C event after allocation is always queued.
constexpr uint8_t kNoPair = 0xFF;

// Who holds the transmitter (tx_idle_sem): only that transmission's end
// releases it.
enum TxOwner : uint8_t { TxOwnerNone = 0, TxOwnerThread = 1, TxOwnerInterrupt = 2 };

// Sink_Capabilities: 5 V 3 A and 9 V 3 A, USB communications capable.
constexpr uint32_t kSinkPdo5V = 0x0401912CUL;
constexpr uint32_t kSinkPdo9V = 0x0402D12CUL;

// The queue's item size is sizeof(PdMessage): one event byte, padding, then a 36-byte union
// aligned for its 32-bit members.
static_assert(sizeof(PdMessage) == 40, "PdMessage is 40 bytes");

}  // namespace

struct PowerUsbPd {
    MivoMessageQueue* message_queue;
    MivoTimer* cc_poll_timer;
    MivoTimer* pps_keep_alive_timer;
    MivoSemaphore* tx_idle_sem;
    MivoMutex* cap_mutex;
    PowerUsbPdCapability caps;
    // Position of the last requested capability. It is copied into caps.cap_id_current only when
    // the source sends Accept.
    uint8_t req_cap_id;
    // req_voltage and req_current are reported when PS_RDY arrives and are requested again by the
    // PPS keep-alive.
    uint32_t req_voltage;
    uint32_t req_current;
    // cc_line is 0 (none), 1 or 2. cc_line_level is the PdCClineLevel of that line.
    uint8_t cc_line;
    uint8_t cc_line_level;
    // The last CC pair the interrupt managed to queue, packed as cc1 | cc2 << 2. An event with the
    // same pair is not queued again.
    uint8_t cc_irq_last;
    // The hardware receives straight into rx_msg.rx_done.data. The interrupt fills in the other
    // fields and queues the whole message before it rearms reception into the same buffer.
    PdMessage rx_msg;
    // The ordered set seen at detection, stored here so it can be attached to the frame when
    // reception ends.
    uint8_t rx_irq_ord_set;
    uint8_t tx_buf[32];
    uint32_t tx_len;
    // A 3-bit MessageID that goes into outgoing headers. It advances only when a GoodCRC is
    // received, and it restarts at 0 on attach and on hard reset.
    uint8_t tx_msg_id;
    // The revision taken from the source's last acknowledged message, used in every header this
    // code sends. Each attach starts it again at PD 3.0.
    uint8_t src_rev_id;
    // Counts hard resets since the last CC line change. The third one triggers the fallback to
    // passive mode.
    uint8_t hrst_count;
    bool started;
    // Set while a keep-alive request is in flight, so the PS_RDY that answers it is not reported
    // as a new contract.
    bool pps_keep_alive;
    // The interrupt's GoodCRC has a buffer of its own: the thread may be
    // filling tx_buf when a message arrives.
    uint8_t goodcrc_buf[2];
    // tx_owner and tx_started_tick are written both by the interrupt and by the thread. The thread
    // changes them only inside critical sections.
    volatile uint8_t tx_owner;
    volatile uint32_t tx_started_tick;
    // MessageID of the last message taken from the source (-1: none since
    // attach or reset); a repeat of it is a retry of one already handled.
    int8_t rx_last_msg_id;
    PowerUsbPdReportCallback report;
    void* report_context;
};

namespace {

// A disconnected level and the default USB level both map to 500 mA.
uint32_t level_current(uint8_t level) {
    switch (level) {
        case PdCClineLevel1500ma: return PdCClineCurrent1500ma;
        case PdCClineLevel3000ma: return PdCClineCurrent3000ma;
        default: return PdCClineCurrentUsb500ma;
    }
}

// Exactly one line with a voltage is the attached one; none or both is no
// attachment.
uint8_t pick_line(uint8_t cc1, uint8_t cc2, uint8_t* level) {
    if (cc1 && !cc2) {
        *level = cc1;
        return 1;
    }
    if (cc2 && !cc1) {
        *level = cc2;
        return 2;
    }
    *level = PdCClineLevelNC;
    return 0;
}

// Does nothing when no callback has been set.
void report(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    if (pd->report) pd->report(pd->report_context, voltage_mv, current_ma);
}

// ---- transmitter ownership ----------------------------------------------------

// From the interrupt handler: the end of a transmission (sent, discarded,
// aborted, underrun) gives the transmitter back, once, for its taker.
void tx_finished_from_isr(PowerUsbPd* pd) {
    if (pd->tx_owner == TxOwnerNone) return;
    pd->tx_owner = TxOwnerNone;
    mivo_semaphore_release(pd->tx_idle_sem);
}

// From the thread, after a Hard Reset either way: a frame on its way is gone.
void tx_reset(PowerUsbPd* pd) {
    bool held = false;
    MIVO_CRITICAL_ENTER();
    if (pd->tx_owner != TxOwnerNone) {
        pd->tx_owner = TxOwnerNone;
        held = true;
    }
    MIVO_CRITICAL_EXIT();
    if (held) mivo_semaphore_release(pd->tx_idle_sem);
}

// Waits up to 20 ms for the transmitter. Failing that, it takes over a transmission held for more
// than 10 ms, leaving the semaphore taken and only changing the owner. Otherwise the message is
// dropped. For example, a GoodCRC whose completion interrupt was lost is reclaimed on the first
// failed wait.
bool tx_take(PowerUsbPd* pd, uint8_t msg_type) {
    if (mivo_semaphore_acquire(pd->tx_idle_sem, mivo_ms_to_ticks(kTxWaitMs)) == MivoStatusOk) {
        MIVO_CRITICAL_ENTER();
        pd->tx_owner = TxOwnerThread;
        pd->tx_started_tick = mivo_get_tick();
        MIVO_CRITICAL_EXIT();
        return true;
    }
    bool reclaimed = false;
    MIVO_CRITICAL_ENTER();
    // The unsigned tick subtraction still gives the elapsed time after the tick counter wraps.
    if (pd->tx_owner != TxOwnerNone && mivo_get_tick() - pd->tx_started_tick > mivo_ms_to_ticks(kTxStallMs)) {
        pd->tx_owner = TxOwnerThread;
        pd->tx_started_tick = mivo_get_tick();
        reclaimed = true;
    }
    MIVO_CRITICAL_EXIT();
    if (reclaimed) {
        MIVO_LOG_W(TAG, "Tx stalled, transmitter taken back");
        return true;
    }
    MIVO_LOG_W(TAG, "Tx busy, msg %u dropped", msg_type);
    return false;
}

// Builds the header with the sink power role and the UFP data role, then the objects in
// little-endian order. Seven objects fill 30 of tx_buf's 32 bytes. The MessageID is not advanced
// here but when the source's GoodCRC comes back.
void send_message(PowerUsbPd* pd, uint8_t msg_type, const uint32_t* objects, uint8_t count) {
    if (!tx_take(pd, msg_type)) return;
    PdHeaderSop0 h = {};
    h.msg_type = msg_type;
    h.data_role = PdDataRoleUFP;
    h.revision = pd->src_rev_id;
    h.power_role = PdPowerRoleSnk;
    h.msg_id = pd->tx_msg_id;
    h.nb_objects = count;
    uint16_t raw = pd_header_encode(&h);
    pd->tx_buf[0] = (uint8_t)raw;
    pd->tx_buf[1] = (uint8_t)(raw >> 8);
    for (uint8_t i = 0; i < count; i++) {
        for (int b = 0; b < 4; b++) pd->tx_buf[2 + 4 * i + b] = (uint8_t)(objects[i] >> (8 * b));
    }
    pd->tx_len = 2U + 4U * count;
    // tx_buf must stay unchanged until this transmission ends. That is why the interrupt writes
    // its GoodCRC into goodcrc_buf instead.
    mivo_hal_ucpd_tx_start(pd->tx_buf, pd->tx_len);
}

void send_not_supported(PowerUsbPd* pd) {
    // A PD 3.0 source gets Not_Supported, and an older revision gets Reject.
    send_message(pd, pd->src_rev_id == PdRevision30 ? PdMsgNotSupported : PdMsgReject, nullptr, 0);
}

// Sending a Hard Reset clears transmit ownership and both MessageID records in the same way that
// receiving one does.
void send_hard_reset(PowerUsbPd* pd) {
    mivo_hal_ucpd_send_hard_reset();
    tx_reset(pd);
    pd->tx_msg_id = 0;
    pd->rx_last_msg_id = -1;
}

// ---- interrupt handler ------------------------------------------------------------

void put_from_isr(PowerUsbPd* pd, const PdMessage* msg, bool* queued) {
    *queued = mivo_message_queue_put(pd->message_queue, msg, 0) == MivoStatusOk;
}

// A GoodCRC header keeps zero roles (sink, UFP) and echoes the MessageID of the message it
// acknowledges.
void send_goodcrc_from_isr(PowerUsbPd* pd, uint8_t msg_id) {
    // Only a free transmitter: without the GoodCRC the source repeats the
    // message, and the repeat is recognised by its MessageID.
    if (mivo_semaphore_acquire(pd->tx_idle_sem, 0) != MivoStatusOk) return;
    pd->tx_owner = TxOwnerInterrupt;
    pd->tx_started_tick = mivo_get_tick();
    PdHeaderSop0 h = {};
    h.msg_type = PdMsgGoodCrc;
    h.revision = pd->src_rev_id;
    h.msg_id = msg_id;
    uint16_t raw = pd_header_encode(&h);
    pd->goodcrc_buf[0] = (uint8_t)raw;
    pd->goodcrc_buf[1] = (uint8_t)(raw >> 8);
    mivo_hal_ucpd_tx_start(pd->goodcrc_buf, sizeof pd->goodcrc_buf);
}

// Handles the hardware events in this order: Type-C change, ordered set, end of reception,
// received hard reset, then end of transmission. An ordered set reported in the same interrupt as
// the frame's end is therefore stored before the frame is tagged with it.
void pd_isr(void* context) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    MivoHalUcpdIrq ev;
    mivo_hal_ucpd_irq(&ev);
    bool queued = false;
    if (ev.typec_event) {
        // Further Type-C events wait until the next CC poll turns detection back on.
        mivo_hal_ucpd_set_detectors(false);
        // For example, cc1 = 0 and cc2 = 3 pack to 12.
        uint8_t pair = (uint8_t)(ev.cc1 | ev.cc2 << 2);
        if (pair != pd->cc_irq_last) {
            PdMessage msg = {};
            msg.event = PdEventIdCCState;
            msg.cc_state.cc1 = ev.cc1;
            msg.cc_state.cc2 = ev.cc2;
            put_from_isr(pd, &msg, &queued);
            if (queued) pd->cc_irq_last = pair;  // else the next poll tries again
        }
    }
    if (ev.ordset_detected) pd->rx_irq_ord_set = ev.ordset;
    if (ev.rx_end) {
        const uint8_t* data = pd->rx_msg.rx_done.data;
        uint32_t len = ev.rx_len;
        if (ev.rx_error || !pd_frame_length_ok(data, len)) {
            // A damaged frame, or one whose length does not match the
            // objects its header counts (the rest of the buffer is stale).
            PdMessage msg = {};
            msg.event = PdEventIdRxError;
            msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
            // Clamped so the length fits the one-byte field. Only the two header bytes are copied,
            // and only when the frame has them.
            msg.rx_done.len = (uint8_t)(len > 255 ? 255 : len);
            if (len >= 2) memcpy(msg.rx_done.data, data, 2);
            put_from_isr(pd, &msg, &queued);
        } else {
            pd->rx_msg.event = PdEventIdRxDone;
            pd->rx_msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
            pd->rx_msg.rx_done.len = (uint8_t)len;
            // Only SOP frames of an acknowledged type, from a source in the DFP role, get a
            // GoodCRC.
            bool needs_ack = pd->rx_irq_ord_set == MivoHalUcpdOrdSetSop && pd_msg_needs_goodcrc(data, len);
            // The source's revision is taken before the GoodCRC is built, so the acknowledgement
            // and later replies carry the same revision.
            if (needs_ack) pd->src_rev_id = pd_header_decode(pd_frame_header(data)).revision;
            put_from_isr(pd, &pd->rx_msg, &queued);
            // A frame that could not be queued gets no GoodCRC, so the source sends it again,
            // perhaps once the queue has room.
            if (queued && needs_ack) send_goodcrc_from_isr(pd, pd_header_decode(pd_frame_header(data)).msg_id);
        }
        // Reception is rearmed into the same buffer for both good and bad frames, and only after
        // the frame has been queued.
        mivo_hal_ucpd_rx_arm(pd->rx_msg.rx_done.data, sizeof pd->rx_msg.rx_done.data);
    }
    if (ev.hard_reset_received) {
        PdMessage msg = {};
        msg.event = PdEventIdHrst;
        put_from_isr(pd, &msg, &queued);
    }
    // Any end of transmission releases the transmitter, whether the thread or the interrupt
    // started it.
    if (ev.tx_sent || ev.tx_discarded || ev.tx_aborted || ev.tx_underrun) tx_finished_from_isr(pd);
}

// ---- timers (timer service thread) --------------------------------------------------

void cc_poll_callback(void* context) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    PdMessage msg = {};
    msg.event = PdEventIdCCPoll;
    (void)mivo_message_queue_put(pd->message_queue, &msg, 0);  // a full queue: the next poll comes
}

// When the queue is full, the one-shot timer is restarted for 100 ms, so the keep-alive does not
// wait another 10 s.
void keep_alive_callback(void* context) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    PdMessage msg = {};
    msg.event = PdEventIdPpsKeepAlive;
    if (mivo_message_queue_put(pd->message_queue, &msg, 0) != MivoStatusOk) {
        mivo_check(mivo_timer_start(pd->pps_keep_alive_timer, mivo_ms_to_ticks(100)) == MivoStatusOk);
    }
}

// ---- protocol (power service thread) -------------------------------------------------

void caps_reset_locked(PowerUsbPd* pd, uint8_t line, uint32_t current) {
    // Clears the offered and the accepted capability, so no request can match until new
    // Source_Capabilities have been parsed.
    mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
    pd->caps.cc_line = line;
    pd->caps.passive_mode_current = current;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    mivo_mutex_release(pd->cap_mutex);
}

// On attach it selects the line, resets both MessageID records and the revision, and arms
// reception. On detach it turns reception off. Either way it reports 5 V at the Type-C current.
void cc_line_change(PowerUsbPd* pd, uint8_t line) {
    uint32_t current;
    if (line != 0) {
        mivo_hal_ucpd_select_line(line);
        pd->tx_msg_id = 0;
        pd->src_rev_id = PdRevision30;
        pd->rx_last_msg_id = -1;
        mivo_hal_ucpd_rx_arm(pd->rx_msg.rx_done.data, sizeof pd->rx_msg.rx_done.data);
        current = level_current(pd->cc_line_level);
    } else {
        mivo_hal_ucpd_rx_enable(false);
        current = PdCClineCurrentUsb500ma;
    }
    caps_reset_locked(pd, line, current);
    report(pd, 5000, current);
}

// Picks the last fixed capability with exactly this voltage and enough current, and failing that
// the last PPS range that covers the voltage. For example, with fixed 5 V 3 A, fixed 9 V 2 A and
// PPS 3.3-11 V 3 A, a request for 9000/3000 gets PPS, while 9000/0 gets the fixed 9 V entry at
// 2000 mA. When nothing matches, nothing is sent and the req_* fields stay as they were.
void send_request(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
    const PowerUsbPdCap* chosen = nullptr;
    for (uint8_t i = 0; i < pd->caps.cap_number; i++) {
        const PowerUsbPdCap* c = &pd->caps.cap[i];
        if (c->is_fixed && c->voltage_max == voltage_mv && c->current_max >= current_ma) chosen = c;
    }
    if (chosen == nullptr) {
        for (uint8_t i = 0; i < pd->caps.cap_number; i++) {
            const PowerUsbPdCap* c = &pd->caps.cap[i];
            if (!c->is_fixed && c->voltage_min <= voltage_mv && voltage_mv <= c->voltage_max &&
                c->current_max >= current_ma)
                chosen = c;
        }
    }
    if (chosen == nullptr) {
        mivo_mutex_release(pd->cap_mutex);
        return;
    }
    // A copy, so the chosen entry can still be used after the mutex is released.
    PowerUsbPdCap cap = *chosen;
    if (current_ma == 0) current_ma = cap.current_max;
    pd->req_voltage = voltage_mv;
    pd->req_current = current_ma;
    pd->req_cap_id = cap.pdo_id;
    mivo_mutex_release(pd->cap_mutex);

    uint32_t rdo;
    if (cap.is_fixed) {
        MIVO_LOG_D(TAG, "Request fixed cap %u", cap.pdo_id);
        // A fixed contract stops the keep-alive.
        mivo_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
        rdo = pd_request_fixed(cap.pdo_id, current_ma);
        send_message(pd, PdMsgRequest, &rdo, 1);
    } else {
        MIVO_LOG_D(TAG, "Request PPS cap %u", cap.pdo_id);
        rdo = pd_request_pps(cap.pdo_id, voltage_mv, current_ma);
        send_message(pd, PdMsgRequest, &rdo, 1);
        // The timer is one-shot, and each PPS request, keep-alive requests included, starts it
        // again.
        mivo_check(mivo_timer_start(pd->pps_keep_alive_timer, mivo_ms_to_ticks(kKeepAliveMs)) == MivoStatusOk);
    }
}

// The message is put with no wait, and a full queue fails the check instead of dropping the
// request.
void queue_request(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    PdMessage msg = {};
    msg.event = PdEventIdRequest;
    msg.request_power.voltage_mv = voltage_mv;
    msg.request_power.current_ma = current_ma;
    mivo_check(mivo_message_queue_put(pd->message_queue, &msg, 0) == MivoStatusOk);
}

// Turns reception off and drops the capabilities, keeping cc_line. handle_cc_state acts only when
// the line changes, so reception stays off until a detach or a line change.
void fallback(PowerUsbPd* pd) {
    mivo_hal_ucpd_rx_enable(false);
    uint32_t current = level_current(pd->cc_line_level);
    caps_reset_locked(pd, pd->cc_line, current);
    report(pd, 5000, current);
}

// Reads the CC state directly and records it as the interrupt's last pair, so the interrupt does
// not queue the same state again. The Hard Reset is sent only when a line is attached.
void reset_source(PowerUsbPd* pd) {
    uint8_t cc1, cc2, level;
    mivo_hal_ucpd_get_cc_state(&cc1, &cc2);
    pd->cc_irq_last = (uint8_t)(cc1 | cc2 << 2);
    pd->cc_line = pick_line(cc1, cc2, &level);
    pd->cc_line_level = level;
    cc_line_change(pd, pd->cc_line);
    if (pd->cc_line != 0) {
        // The source starts over and offers its capabilities again.
        send_hard_reset(pd);
        mivo_hal_ucpd_rx_enable(true);
    }
}

// The Type-C wait comes before the interrupt is installed, and the CC state is read after, so the
// first state is taken directly. From then on, changes arrive as events.
void handle_start(PowerUsbPd* pd) {
    mivo_check(!pd->started, "USB PD started twice");
    mivo_hal_ucpd_init();
    if (!mivo_hal_ucpd_wait_typec_event(kTypeCWaitMs)) MIVO_LOG_W(TAG, "No Type-C event");
    mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUCPD1, MivoHalInterruptPriorityHighest, pd_isr, pd);
    reset_source(pd);
    mivo_hal_ucpd_set_detectors(false);
    mivo_check(mivo_timer_start(pd->cc_poll_timer, mivo_ms_to_ticks(kCcPollMs)) == MivoStatusOk);
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd->started = true;
}

// Only a change of line matters. A level change on the same line is ignored. Each change clears
// the hard reset count and sets the requested contract back to 5 V.
void handle_cc_state(PowerUsbPd* pd, const PdMessage* msg) {
    uint8_t level;
    uint8_t line = pick_line(msg->cc_state.cc1, msg->cc_state.cc2, &level);
    if (line == pd->cc_line) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    MIVO_LOG_D(TAG, "CC change line:%u level:%u", line, level);
    pd->pps_keep_alive = false;
    pd->hrst_count = 0;
    pd->req_voltage = 5000;
    pd->req_current = 0;
    cc_line_change(pd, line);
    // Reception is enabled only after cc_line_change has armed the receive buffer.
    if (line != 0) mivo_hal_ucpd_rx_enable(true);
}

void handle_control(PowerUsbPd* pd, const PdHeaderSop0* h) {
    switch (h->msg_type) {
        // The source acknowledged our last message, so the MessageID advances modulo 8, for
        // example from 7 to 0.
        case PdMsgGoodCrc: pd->tx_msg_id = (uint8_t)((pd->tx_msg_id + 1) & 7U); break;
        case PdMsgAccept:
            mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
            pd->caps.cap_id_current = pd->req_cap_id;
            mivo_mutex_release(pd->cap_mutex);
            break;
        case PdMsgPsRdy:
            // The PS_RDY that answers a keep-alive only clears the flag, because the contract has
            // not changed.
            if (pd->pps_keep_alive) {
                pd->pps_keep_alive = false;
            } else {
                report(pd, pd->req_voltage, pd->req_current);
            }
            break;
        case PdMsgGetSinkCap: {
            const uint32_t objects[2] = {kSinkPdo5V, kSinkPdo9V};
            send_message(pd, PdMsgSinkCaps, objects, 2);
            break;
        }
        default:
            send_not_supported(pd);
            MIVO_LOG_W(TAG, "Unsupported control msg %u", h->msg_type);
            break;
    }
}

// A frame is rejected if no line is attached, if it is not SOP, if its length is wrong or if it
// did not come from the source/DFP. Only then are repeats filtered.
void handle_rx_done(PowerUsbPd* pd, const PdMessage* msg) {
    if (pd->cc_line == 0) return;
    if (msg->rx_done.ord_set_type != MivoHalUcpdOrdSetSop) {
        MIVO_LOG_W(TAG, "Unknown Ordered Set type %u", msg->rx_done.ord_set_type);
        return;
    }
    const uint8_t* data = msg->rx_done.data;
    uint32_t len = msg->rx_done.len;
    if (!pd_frame_length_ok(data, len)) return;
    PdHeaderSop0 h = pd_header_decode(pd_frame_header(data));
    if (h.power_role != PdPowerRoleSrc || h.data_role != PdDataRoleDFP) return;
    // A GoodCRC is exempt from the repeat check, because its MessageID echoes ours and not the
    // source's counter.
    bool goodcrc = !h.extended && h.nb_objects == 0 && h.msg_type == PdMsgGoodCrc;
    if (!goodcrc) {
        // For example, the source sends MessageID 3, our GoodCRC is lost, and the source sends 3
        // again. The second copy is dropped here.
        if ((int8_t)h.msg_id == pd->rx_last_msg_id) return;  // a retry of what was handled
        pd->rx_last_msg_id = (int8_t)h.msg_id;
    }
    if (h.extended) {
        send_not_supported(pd);
        MIVO_LOG_W(TAG, "Unsupported ext msg %u", h.msg_type);
        return;
    }
    if (h.nb_objects == 0) {
        handle_control(pd, &h);
        return;
    }
    if (h.msg_type == PdMsgSourceCaps) {
        mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
        uint8_t objects = pd_msg_parse_capabilities(data, len, &pd->caps);
        mivo_mutex_release(pd->cap_mutex);
        // Each accepted Source_Capabilities message is answered with a request for 5 V at the
        // largest current of the last matching 5 V entry.
        if (objects > 0) queue_request(pd, 5000, 0);
        return;
    }
    send_not_supported(pd);
    MIVO_LOG_W(TAG, "Unsupported data msg %u", h.msg_type);
}

// Only logs, telling apart a frame whose length did not match its header from a plain reception
// error.
void handle_rx_error(const PdMessage* msg) {
    if (msg->rx_done.len >= 2) {
        PdHeaderSop0 h = pd_header_decode(pd_frame_header(msg->rx_done.data));
        if (msg->rx_done.len != 2U + 4U * h.nb_objects) {
            MIVO_LOG_W(TAG, "Rx length %u does not match %u objects", msg->rx_done.len, h.nb_objects);
            return;
        }
    }
    MIVO_LOG_W(TAG, "Rx error");
}

// Sets the requested contract back to 5 V and clears the transmit, MessageID and
// accepted-capability state. The count is cleared only by a CC line change or by this fallback, so
// the third hard reset since then leads to passive mode.
void handle_hard_reset(PowerUsbPd* pd) {
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd->pps_keep_alive = false;
    mivo_timer_stop(pd->pps_keep_alive_timer);
    tx_reset(pd);
    pd->tx_msg_id = 0;
    pd->rx_last_msg_id = -1;
    mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
    pd->caps.cap_id_current = 0;
    mivo_mutex_release(pd->cap_mutex);
    MIVO_LOG_W(TAG, "HRST");
    pd->hrst_count++;
    if (pd->hrst_count > 2) {
        pd->hrst_count = 0;
        fallback(pd);
        MIVO_LOG_W(TAG, "Fallback to passive mode");
    }
}

}  // namespace

extern "C" {

// Starts with PD 3.0 assumed, no MessageID seen and cc_irq_last set to kNoPair.
PowerUsbPd* power_usb_pd_alloc(MivoMessageQueue** pd_queue) {
    mivo_check(pd_queue != nullptr);
    PowerUsbPd* pd = (PowerUsbPd*)malloc(sizeof(PowerUsbPd));
    pd->message_queue = mivo_message_queue_alloc(kQueueLength, sizeof(PdMessage));
    pd->cc_poll_timer = mivo_timer_alloc(cc_poll_callback, MivoTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = mivo_timer_alloc(keep_alive_callback, MivoTimerTypeOnce, pd);
    pd->tx_idle_sem = mivo_semaphore_alloc(1, 1);
    pd->cap_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    pd->cc_irq_last = kNoPair;
    pd->src_rev_id = PdRevision30;
    pd->rx_last_msg_id = -1;
    pd->req_voltage = 5000;
    pd->started = false;
    *pd_queue = pd->message_queue;
    return pd;
}

void power_usb_pd_set_report_callback(PowerUsbPd* pd, PowerUsbPdReportCallback callback, void* context) {
    mivo_check(pd != nullptr);
    pd->report = callback;
    pd->report_context = context;
}

void power_usb_pd_start(PowerUsbPd* pd) {
    mivo_check(pd != nullptr);
    PdMessage msg = {};
    msg.event = PdEventIdStart;
    mivo_check(mivo_message_queue_put(pd->message_queue, &msg, 0) == MivoStatusOk);
}

void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    mivo_check(pd != nullptr);
    queue_request(pd, voltage_mv, current_ma);
}

// The copy is taken under the mutex, so a parse in progress on the handler thread cannot tear it.
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    mivo_check(pd != nullptr && caps != nullptr);
    mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
    *caps = pd->caps;
    mivo_mutex_release(pd->cap_mutex);
}

// Handles at most one message per call and returns at once when the queue is empty.
void power_usb_pd_msg_handler(MivoEventLoopObject* object, void* context) {
    (void)object;
    PowerUsbPd* pd = (PowerUsbPd*)context;
    PdMessage msg;
    if (mivo_message_queue_get(pd->message_queue, &msg, 0) != MivoStatusOk) return;
    switch (msg.event) {
        case PdEventIdStart: handle_start(pd); break;
        case PdEventIdCCState: handle_cc_state(pd, &msg); break;
        // The poll only turns detection back on. Any resulting CC change arrives later through the
        // interrupt.
        case PdEventIdCCPoll: mivo_hal_ucpd_set_detectors(true); break;
        case PdEventIdRxDone: handle_rx_done(pd, &msg); break;
        case PdEventIdRxError: handle_rx_error(&msg); break;
        case PdEventIdHrst: handle_hard_reset(pd); break;
        case PdEventIdRequest: send_request(pd, msg.request_power.voltage_mv, msg.request_power.current_ma); break;
        case PdEventIdPpsKeepAlive:
            // The flag is set before the request goes out, so the PS_RDY that answers it is not
            // reported.
            pd->pps_keep_alive = true;
            send_request(pd, pd->req_voltage, pd->req_current);
            break;
        default: mivo_check(false, "unknown PD event"); break;
    }
}

}  // extern "C"
