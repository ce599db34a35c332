// A USB-C power source with USB Power Delivery 3.0 at the far end of the
// board's USB-C cable (the UCPD1 port, usb_c_port.h).
//
// Principle of operation
// ----------------------
// Type-C: the source shows Rp on the line the cable connects (cc_line) at
// the advertised current (default USB, 1.5 A, 3.0 A). Once it sees the
// sink's Rd it switches VBUS to 5 V and starts offering its capabilities.
//
// Power Delivery (source policy of PD 3.0, reduced to what a sink meets):
// - Source_Capabilities with the offered objects (fixed, variable, battery,
//   PPS) every tTypeCSendSourceCap (150 ms) until one is acknowledged with
//   GoodCRC, at most nCapsCount (50) times; then the source stays silent.
// - An acknowledged offer must be answered by a Request within
//   tSenderResponse (30 ms), else the source sends a Hard Reset.
// - A valid Request is answered with Accept; tSrcTransition (30 ms) later
//   VBUS moves to the new voltage and PS_RDY follows 20 ms after that. An
//   invalid one (position, current, PPS voltage out of range) gets Reject.
// - A PPS contract needs a new Request within tPPSTimeout (13 s), else the
//   source sends a Hard Reset.
// - Every frame it sends must be acknowledged with GoodCRC within tReceive
//   (1.1 ms after its end); it is repeated nRetryCount (2) times with the
//   same MessageID, then given up (offers: try again later; anything else:
//   Hard Reset). It acknowledges every valid frame of the sink 100 us after
//   its end (tTransmit), and drops a repeated MessageID after acknowledging.
// - Hard Reset, sent or received: tPSHardReset (30 ms) later VBUS drops to
//   0 V, tSrcRecover (800 ms) later it is back at 5 V, and the offers start
//   again 150 ms after that. MessageIDs start from 0.
//
// The encoding of headers and data objects here is the model's own reading
// of the PD 3.0 wire format.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "usb_c_port.h"
#include "vcpu.h"

namespace vantrel_devices {

// ---- the wire format, as a source writes and reads it ------------------------
namespace pd {
enum Control : uint8_t {
    kGoodCrc = 1, kGotoMin = 2, kAccept = 3, kReject = 4, kPing = 5, kPsRdy = 6, kGetSourceCap = 7,
    kGetSinkCap = 8, kWait = 12, kSoftReset = 13, kNotSupported = 16,
};
enum Data : uint8_t { kSourceCapabilities = 1, kRequest = 2, kSinkCapabilities = 4, kVendorDefined = 15 };

struct Header {
    uint8_t type = 0;
    bool data_role_dfp = false;
    uint8_t revision = 2;  // 0 = 1.0, 1 = 2.0, 2 = 3.0
    bool power_role_source = false;
    uint8_t msg_id = 0;
    uint8_t objects = 0;
    bool extended = false;
    uint16_t encode() const;
    static Header decode(uint16_t raw);
};

enum class PdoKind : uint8_t { Fixed, Battery, Variable, Pps };

// One offered object, in mV, mA and mW.
struct Offer {
    PdoKind kind = PdoKind::Fixed;
    uint32_t min_mv = 0, max_mv = 0;  // fixed: both the voltage
    uint32_t max_ma = 0;              // fixed, variable, PPS
    uint32_t max_mw = 0;              // battery
    uint32_t encode() const;
    std::string text() const;  // as in an offer list: "5V3A", "PPS3.3-11V3A"
};

Offer fixed(uint32_t mv, uint32_t ma);
Offer pps(uint32_t min_mv, uint32_t max_mv, uint32_t ma);
Offer variable(uint32_t min_mv, uint32_t max_mv, uint32_t ma);
Offer battery(uint32_t min_mv, uint32_t max_mv, uint32_t mw);

// A comma-separated offer list: "5V3A" (fixed), "PPS3.3-11V3A",
// "VAR5-12V2A" (variable), "BAT5-20V45W" (battery); volts and amperes with
// up to three decimals. At most 7 objects, the first a fixed 5 V one.
bool parse_offers(const std::string& list, std::vector<Offer>* out, std::string* error);

// A Request data object as the source reads it.
struct RequestObject {
    uint8_t position = 0;
    bool usb_comm = false, no_usb_suspend = false, mismatch = false;
    uint32_t fixed_operating_ma = 0, fixed_max_ma = 0;  // fixed and variable objects
    uint32_t pps_mv = 0, pps_ma = 0;                    // PPS objects
    static RequestObject decode(uint32_t raw);
};
}  // namespace pd

enum class RequestAnswer : uint8_t { Accept, Reject, Wait, Silent, HardReset };

// Fault switches; counters count down as they act.
struct UsbCSourceFaults {
    int no_goodcrc = 0;      // the sink's next n frames are lost: no GoodCRC, not processed
    int ignore_goodcrc = 0;  // the sink's next n GoodCRCs go unseen: the source repeats its frame
    uint8_t ignore_goodcrc_of = 0;  // ... only those for this control message type (0: any frame)
    int collisions = 0;      // the sink's next n frames meet one of the source (to its cable plug)
    int garbage = 0;         // the source's next n frames arrive with a broken CRC
    int short_caps = 0;      // the next n offers count one object more in the header than they carry
    bool silent = false;     // Type-C only: never sends nor answers a PD frame
    RequestAnswer answer = RequestAnswer::Accept;  // the answer to a valid Request ...
    int answer_count = -1;   // ... for this many of them (-1: all), then Accept
};

struct UsbCSourceConfig {
    std::vector<pd::Offer> offers;  // empty: a Type-C source without PD
    uint8_t rp_state = 3;           // 1 default USB, 2 1.5 A, 3 3.0 A (0: no Rp, nothing plugged)
    int cc_line = 1;                // the line the cable connects (1 or 2)
    uint8_t revision = 2;           // of the source's headers (1 = PD 2.0, 2 = PD 3.0)
};

struct SeenRequest {
    uint64_t at_ns = 0;
    uint32_t raw = 0;
    pd::RequestObject object;
    RequestAnswer answer = RequestAnswer::Accept;
    bool valid = false;
};

struct SeenMessage {
    uint64_t at_ns = 0;
    pd::Header header;
    std::vector<uint32_t> objects;
    bool repeated = false;  // same MessageID as the one before: acknowledged, dropped
};

class UsbCSource : public vantrel_chip::UsbCPartner {
public:
    static constexpr uint64_t kGoodCrcDelayNs = 100000;
    static constexpr uint64_t kReceiveNs = 1100000;
    static constexpr int kRetries = 2;
    static constexpr uint64_t kSendCapsNs = 150000000;
    static constexpr int kCapsCount = 50;
    static constexpr uint64_t kSenderResponseNs = 30000000;
    static constexpr uint64_t kAnswerDelayNs = 2000000;
    static constexpr uint64_t kSrcTransitionNs = 30000000;
    static constexpr uint64_t kPsRdyDelayNs = 20000000;
    static constexpr uint64_t kPpsTimeoutNs = 13000000000ULL;
    static constexpr uint64_t kPsHardResetNs = 30000000;
    static constexpr uint64_t kSrcRecoverNs = 800000000;

    explicit UsbCSource(UsbCSourceConfig config);
    ~UsbCSource() override;

    // Plugs the source into a port (the source's power-on); detach unplugs.
    void attach(vantrel_chip::UsbCPort* port);
    void detach();
    void set_faults(const UsbCSourceFaults& faults) { faults_ = faults; }
    const UsbCSourceFaults& faults() const { return faults_; }
    // Called whenever VBUS changes: voltage and the current the source
    // stands behind (0 mV: no VBUS).
    void set_vbus_listener(std::function<void(uint32_t mv, uint32_t ma)> fn) { on_vbus_ = std::move(fn); }
    // Moves the cable to line 1 or 2, or unplugs it (0).
    void set_cc_line(int line);
    void set_rp_state(uint8_t state);

    // New offers (a source whose power budget changed): sent at once when a
    // sink is there, and a new Request is expected.
    void set_offers(const std::vector<pd::Offer>& offers);
    // Messages a test makes the source send (Ping, Get_Sink_Cap, ...).
    void send_control(uint8_t type);
    void send_hard_reset();

    const std::vector<SeenRequest>& requests() const { return requests_; }
    const std::vector<SeenMessage>& messages() const { return messages_; }  // from the sink, GoodCRC included
    std::vector<uint8_t> message_types(bool data) const;  // of the non-GoodCRC messages
    int hard_resets_received() const { return hard_resets_received_; }
    int hard_resets_sent() const { return hard_resets_sent_; }
    int caps_sent() const { return caps_sent_; }
    int frames_sent() const { return frames_sent_; }
    uint32_t vbus_mv() const { return vbus_mv_; }
    uint32_t vbus_ma() const { return vbus_ma_; }
    bool explicit_contract() const { return contract_; }
    bool pps_contract() const { return contract_pps_; }
    uint32_t type_c_ma() const;

    // UsbCPartner
    uint8_t cc_state(int line) const override;
    void rd_changed(bool present) override;
    void frame_received(const vantrel_chip::PdFrame& frame) override;
    void port_tx_starting() override;

private:
    enum class State { Detached, SendCaps, WaitRequest, Ready, HardReset, Disabled };
    enum class Kind { Caps, Accept, PsRdy, Other };
    struct Timer {
        UsbCSource* self = nullptr;
        void (UsbCSource::*fn)() = nullptr;
        VcpuEventId id = 0;
        void start(uint64_t delay_ns);
        void stop();
        static void fire(void* ctx);
    };

    void reset_protocol();
    void set_vbus(uint32_t mv, uint32_t ma);
    void send(uint8_t type, const std::vector<uint32_t>& objects, Kind kind, bool short_header = false);
    void transmit_pending();
    void tx_timeout();
    void tx_done();
    void tx_failed();
    void send_caps();
    void caps_timer();
    void sender_response_timeout();
    void after_goodcrc();
    void process(const SeenMessage& m);
    void handle_request(uint32_t raw);
    bool valid_request(const pd::RequestObject& r) const;
    void transition();
    void send_ps_rdy_now();
    void start_hard_reset();
    void vbus_off();
    void vbus_back();
    void pps_timeout();
    void detach_check();
    void send_goodcrc_now();

    UsbCSourceConfig config_;
    UsbCSourceFaults faults_;
    vantrel_chip::UsbCPort* port_ = nullptr;
    std::function<void(uint32_t, uint32_t)> on_vbus_;
    State state_ = State::Detached;
    uint8_t tx_id_ = 0;
    int last_rx_id_ = -1;
    // The frame waiting for its GoodCRC.
    bool pending_ = false;
    vantrel_chip::PdFrame pending_frame_;
    uint8_t pending_id_ = 0;
    Kind pending_kind_ = Kind::Other;
    uint8_t pending_type_ = 0;
    bool pending_control_ = false;
    int pending_tries_ = 0;
    uint8_t ack_id_ = 0;  // MessageID of the GoodCRC to send
    std::vector<SeenMessage> inbox_;  // processed after our GoodCRC is out
    Timer tx_timer_{this, &UsbCSource::tx_timeout};
    Timer retry_timer_{this, &UsbCSource::transmit_pending};
    Timer ack_timer_{this, &UsbCSource::send_goodcrc_now};
    Timer process_timer_{this, &UsbCSource::after_goodcrc};
    Timer state_timer_{this, nullptr};
    Timer pps_timer_{this, &UsbCSource::pps_timeout};
    Timer detach_timer_{this, &UsbCSource::detach_check};
    int caps_tries_ = 0;
    bool contract_ = false, contract_pps_ = false;
    uint32_t contract_mv_ = 5000, contract_ma_ = 0;
    uint32_t next_mv_ = 5000, next_ma_ = 0;
    bool next_pps_ = false;
    uint32_t vbus_mv_ = 0, vbus_ma_ = 0;
    std::vector<SeenRequest> requests_;
    std::vector<SeenMessage> messages_;
    int hard_resets_received_ = 0, hard_resets_sent_ = 0, caps_sent_ = 0, frames_sent_ = 0;
};

}  // namespace vantrel_devices
