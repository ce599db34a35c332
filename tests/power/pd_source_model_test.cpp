// The USB-C source model on its own, against a hand-driven sink end of the
// cable (no chip): its offers on the wire, the answers to requests, its
// timers (offer repeats, sender response, PPS time-out, hard reset and VBUS)
// and its fault switches.
#include <gtest/gtest.h>

#include "usb_c_source.h"
#include "vcpu.h"

namespace vc = vantrel_chip;
namespace vd = vantrel_devices;
namespace pd = vantrel_devices::pd;

namespace {

// A frame the source transmitted, with its time. The header is the first two bytes, little-endian;
// object i is the four little-endian bytes at offset 2 + 4i.
struct Sent {
    uint64_t at_ns;
    vc::PdFrame frame;
    pd::Header header() const { return pd::Header::decode(uint16_t(frame.bytes[0] | frame.bytes[1] << 8)); }
    uint32_t object(size_t i) const {
        const uint8_t* p = &frame.bytes[2 + 4 * i];
        // p[3] is widened before the shift by 24 so a top bit of 1 does not go through a signed
        // int.
        return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    }
};

// The sink end: records what the source sends, answers by hand.
class SinkEnd : public vc::UsbCPort {
public:
    // Every frame the source transmits, in order, including GoodCRCs and hard resets.
    std::vector<Sent> sent;
    // While set, transmit refuses frames and the port reports the wire as busy.
    bool busy = false;
    bool transmit(const vc::PdFrame& frame) override {
        if (busy) return false;
        sent.push_back({vcpu_time_ns(), frame});
        return true;
    }
    bool wire_busy() const override { return busy; }
    void cc_changed() override {}
    // The source always sees a sink on the cable.
    bool rd_present() const override { return true; }

    // Sends a frame to the source; it arrives after its wire time.
    void deliver(vd::UsbCSource& src, uint8_t type, uint8_t id, std::vector<uint32_t> objects = {}) {
        pd::Header h;
        h.type = type;
        h.msg_id = id;
        h.objects = static_cast<uint8_t>(objects.size());
        vc::PdFrame f;
        uint16_t raw = h.encode();
        f.bytes = {uint8_t(raw), uint8_t(raw >> 8)};
        for (uint32_t o : objects)
            for (int i = 0; i < 4; i++) f.bytes.push_back(uint8_t(o >> (8 * i)));
        advance(vc::pd_frame_ns(f.bytes.size()));
        src.frame_received(f);
    }
    // Acknowledges the last frame the source sent.
    void ack(vd::UsbCSource& src) { deliver(src, pd::kGoodCrc, sent.back().header().msg_id); }

    // Loops because waiting for an event can return before the deadline when other events fire.
    static void advance(uint64_t ns) {
        uint64_t until = vcpu_time_ns() + ns;
        while (vcpu_time_ns() < until) vcpu_wait_for_event(until);
    }
    // Runs until the source has sent a frame that is not a GoodCRC.
    const Sent* next_message(uint64_t within_ns) {
        size_t seen = sent.size();
        uint64_t until = vcpu_time_ns() + within_ns;
        while (vcpu_time_ns() < until) {
            vcpu_wait_for_event(until);
            for (size_t i = seen; i < sent.size(); i++)
                if (sent[i].frame.sop != vc::PdSop::Sop || sent[i].header().objects || sent[i].header().type != pd::kGoodCrc)
                    return &sent[i];
            // Moves the start forward so each frame is checked once.
            seen = sent.size();
        }
        // Nothing but GoodCRCs within the window; the tests use this to check that the source
        // stayed silent.
        return nullptr;
    }
};

// Each test starts from a bare CPU model, and the source is destroyed before the model is reset
// again.
class SourceModelTest : public ::testing::Test {
protected:
    SinkEnd sink;
    // Each (mV, mA) setting the source reports, in order.
    std::vector<std::pair<uint32_t, uint32_t>> vbus;
    std::unique_ptr<vd::UsbCSource> src;
    void SetUp() override { vcpu_reset_bare(); }
    void TearDown() override {
        src.reset();
        vcpu_reset_bare();
    }
    // The listener is installed before attach so that the 5 V setting made on attach is recorded
    // as the first entry.
    void plug(const std::string& offers) {
        vd::UsbCSourceConfig cfg;
        std::string err;
        ASSERT_TRUE(pd::parse_offers(offers, &cfg.offers, &err)) << err;
        src = std::make_unique<vd::UsbCSource>(cfg);
        src->set_vbus_listener([this](uint32_t mv, uint32_t ma) { vbus.emplace_back(mv, ma); });
        src->attach(&sink);
    }
    // Takes the offer, acknowledges it and requests `rdo`; returns the answer.
    const Sent* offer_and_request(uint32_t rdo, uint8_t id = 0) {
        const Sent* caps = sink.next_message(200000000);
        if (!caps || caps->header().type != pd::kSourceCapabilities) return nullptr;
        sink.ack(*src);
        sink.deliver(*src, pd::kRequest, id, {rdo});
        return sink.next_message(20000000);
    }
};

TEST(SourceOffers, ListsParseToTheirDataObjects) {
    struct Case {
        const char* list;
        std::vector<uint32_t> objects;
        const char* error;  // part of the message, or nullptr
    } cases[] = {
        {"5V3A,9V3A,PPS3.3-11V3A", {0x0001912C, 0x0002D12C, 0xC0DC213C}, nullptr},
        {"5V1.5A,VAR5-12V2A,BAT5-20V45W", {0x00019096, 0x8F0190C8, 0x590190B4}, nullptr},
        {"5V5A", {0x000191F4}, nullptr},
        {"9V3A", {}, "first object must be a fixed 5 V"},
        {"5V3A,PPS3.3-11V", {}, "expected a current"},
        {"5V3A,5V3A,5V3A,5V3A,5V3A,5V3A,5V3A,5V3A", {}, "at most 7"},
        {"5.01V3A", {}, "multiples of 0.05 V"},
        {"5V3A,,9V3A", {}, "empty entry"},
        {"5V3A,PPS11-3.3V3A", {}, "minimum voltage is above"},
    };
    // Valid lists must encode to the given objects and print back to the same text; invalid ones
    // must fail with the given part of the message.
    for (const auto& c : cases) {
        std::vector<pd::Offer> offers;
        std::string err;
        bool ok = pd::parse_offers(c.list, &offers, &err);
        EXPECT_EQ(ok, c.error == nullptr) << c.list << ": " << err;
        if (c.error) {
            EXPECT_NE(err.find(c.error), std::string::npos) << c.list << ": " << err;
            continue;
        }
        ASSERT_EQ(offers.size(), c.objects.size()) << c.list;
        std::string back;
        for (size_t i = 0; i < offers.size(); i++) {
            EXPECT_EQ(offers[i].encode(), c.objects[i]) << c.list << " #" << i;
            back += (i ? "," : "") + offers[i].text();
        }
        EXPECT_EQ(back, c.list);
    }
}

TEST(SourceOffers, HeadersAndRequestsFollowTheWireFormat) {
    pd::Header h;
    h.type = pd::kSourceCapabilities, h.data_role_dfp = true, h.power_role_source = true, h.objects = 2;
    EXPECT_EQ(h.encode(), 0x21A1);
    pd::Header g = pd::Header::decode(0x1282);
    EXPECT_EQ(g.type, pd::kRequest);
    EXPECT_EQ(g.msg_id, 1);
    EXPECT_EQ(g.objects, 1);
    EXPECT_FALSE(g.power_role_source);
    pd::RequestObject r = pd::RequestObject::decode(0x1304B12C);
    EXPECT_EQ(r.position, 1);
    EXPECT_TRUE(r.usb_comm && r.no_usb_suspend);
    EXPECT_EQ(r.fixed_operating_ma, 3000u);
    EXPECT_EQ(r.fixed_max_ma, 3000u);
    pd::RequestObject p = pd::RequestObject::decode(0x40038428);
    EXPECT_EQ(p.position, 4);
    EXPECT_EQ(p.pps_mv, 9000u);
    EXPECT_EQ(p.pps_ma, 2000u);
}

TEST_F(SourceModelTest, AcceptsAValidRequestAndMovesVbusBeforePsRdy) {
    plug("5V3A,9V3A");
    ASSERT_EQ(vbus.size(), 1u);
    EXPECT_EQ(vbus[0], std::make_pair(5000u, 3000u));
    const Sent* caps = sink.next_message(200000000);
    ASSERT_NE(caps, nullptr);
    // SetUp reset the clock, so the first offer goes out exactly kSendCapsNs after the plug.
    EXPECT_EQ(caps->at_ns, vd::UsbCSource::kSendCapsNs);
    EXPECT_EQ(caps->header().encode(), 0x21A1);
    EXPECT_EQ(caps->object(1), 0x0002D12Cu);
    sink.ack(*src);
    sink.deliver(*src, pd::kRequest, 0, {0x2304B12C});  // 9 V 3 A at position 2
    // The source acknowledges within tTransmit.
    SinkEnd::advance(vd::UsbCSource::kGoodCrcDelayNs);
    EXPECT_EQ(sink.sent.back().header().type, pd::kGoodCrc);
    EXPECT_EQ(sink.sent.back().header().msg_id, 0);
    const Sent* accept = sink.next_message(20000000);
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->header().type, pd::kAccept);
    // The offer used MessageID 0, so the source's next message carries 1.
    EXPECT_EQ(accept->header().msg_id, 1);
    sink.ack(*src);
    const Sent* ps_rdy = sink.next_message(100000000);
    ASSERT_NE(ps_rdy, nullptr);
    EXPECT_EQ(ps_rdy->header().type, pd::kPsRdy);
    // The second setting, 9 V at 3 A, is already recorded by the time PS_RDY has been sent.
    ASSERT_EQ(vbus.size(), 2u);
    EXPECT_EQ(vbus[1], std::make_pair(9000u, 3000u));
    sink.ack(*src);
    EXPECT_TRUE(src->explicit_contract());
    ASSERT_EQ(src->requests().size(), 1u);
    EXPECT_EQ(src->requests()[0].raw, 0x2304B12Cu);
    EXPECT_EQ(src->requests()[0].answer, vd::RequestAnswer::Accept);
}

TEST_F(SourceModelTest, RejectsRequestsOutsideTheOffer) {
    plug("5V3A,PPS3.3-11V3A");
    struct Case {
        uint32_t rdo;
        const char* why;
    } cases[] = {
        {0x3304B12C, "position 3 was never offered"},
        {0x13064190, "4 A on a 3 A object"},
        {0x2304B03C, "PPS at 12 V, above 11 V"},
    };
    // Each case gets a fresh offer after a hard reset and uses the next MessageID: 0, 1, then 2.
    uint8_t id = 0;
    for (const auto& c : cases) {
        const Sent* answer = offer_and_request(c.rdo, id++);
        ASSERT_NE(answer, nullptr) << c.why;
        EXPECT_EQ(answer->header().type, pd::kReject) << c.why;
        sink.ack(*src);
        src->send_hard_reset();  // start over for the next case
        // Waits through the VBUS drop and recovery so the next case's offer comes from a source
        // that has started over.
        SinkEnd::advance(vd::UsbCSource::kPsHardResetNs + vd::UsbCSource::kSrcRecoverNs);
    }
    // Rejected requests are recorded too: one for each case.
    EXPECT_EQ(src->requests().size(), 3u);
}

TEST_F(SourceModelTest, OffersRepeatUntilAcknowledgedAndASilentSinkGetsAHardReset) {
    plug("5V3A");
    const Sent* first = sink.next_message(200000000);
    ASSERT_NE(first, nullptr);
    // Unacknowledged: nRetryCount repeats with the same MessageID, then a new
    // offer tTypeCSendSourceCap later.
    for (int i = 0; i < 2; i++) {
        const Sent* again = sink.next_message(2000000);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->header().msg_id, 0);
        EXPECT_EQ(again->header().type, pd::kSourceCapabilities);
    }
    // After the repeats, the next 100 ms are silent before a new offer arrives.
    EXPECT_EQ(sink.next_message(100000000), nullptr);
    const Sent* later = sink.next_message(100000000);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->header().type, pd::kSourceCapabilities);
    sink.ack(*src);
    // Acknowledged but no Request within tSenderResponse.
    const Sent* hr = sink.next_message(vd::UsbCSource::kSenderResponseNs + 1000);
    ASSERT_NE(hr, nullptr);
    EXPECT_EQ(hr->frame.sop, vc::PdSop::HardReset);
    EXPECT_EQ(src->hard_resets_sent(), 1);
    // VBUS goes to zero after kPsHardResetNs and is back at 5 V 3 A after a further kSrcRecoverNs.
    SinkEnd::advance(vd::UsbCSource::kPsHardResetNs);
    EXPECT_EQ(vbus.back(), std::make_pair(0u, 0u));
    SinkEnd::advance(vd::UsbCSource::kSrcRecoverNs);
    EXPECT_EQ(vbus.back(), std::make_pair(5000u, 3000u));
}

TEST_F(SourceModelTest, PpsContractEndsInAHardResetWithoutANewRequest) {
    plug("5V3A,PPS3.3-11V3A");
    const Sent* accept = offer_and_request(0x2303843C);  // 9 V 3 A on the PPS object
    ASSERT_NE(accept, nullptr);
    ASSERT_EQ(accept->header().type, pd::kAccept);
    sink.ack(*src);
    ASSERT_NE(sink.next_message(100000000), nullptr);
    sink.ack(*src);
    ASSERT_TRUE(src->pps_contract());
    // A request 10 s later keeps it alive for another tPPSTimeout ...
    SinkEnd::advance(10000000000ULL);
    sink.deliver(*src, pd::kRequest, 1, {0x2303843C});
    ASSERT_NE(sink.next_message(20000000), nullptr);
    sink.ack(*src);
    ASSERT_NE(sink.next_message(100000000), nullptr);
    sink.ack(*src);
    // The keep-alive restarts the timer: up to a second before the time-out, counted from that
    // request, no hard reset has been sent.
    SinkEnd::advance(vd::UsbCSource::kPpsTimeoutNs - 1000000000ULL);
    EXPECT_EQ(src->hard_resets_sent(), 0);
    // ... and silence ends it.
    SinkEnd::advance(2000000000ULL);
    EXPECT_EQ(src->hard_resets_sent(), 1);
    EXPECT_FALSE(src->explicit_contract());
}

TEST_F(SourceModelTest, FaultSwitchesActOnTheWire) {
    plug("5V3A,9V3A");
    vd::UsbCSourceFaults f;
    f.garbage = 1;
    f.short_caps = 1;
    f.ignore_goodcrc = 1;
    // Each fault set here has a count of 1, so it affects a single frame.
    src->set_faults(f);
    const Sent* caps = sink.next_message(200000000);
    ASSERT_NE(caps, nullptr);
    EXPECT_FALSE(caps->frame.crc_ok);
    // The header counts one more object than the frame carries: 2 header bytes plus 8 bytes of
    // objects.
    EXPECT_EQ(caps->header().objects, 3);  // two objects carried
    EXPECT_EQ(caps->frame.bytes.size(), 2u + 8u);
    sink.ack(*src);  // unseen: the same frame comes again
    const Sent* again = sink.next_message(2000000);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->frame.crc_ok);
    EXPECT_EQ(again->header().msg_id, 0);
    sink.ack(*src);
    // The sink's repeated MessageID is acknowledged but not taken twice.
    sink.deliver(*src, pd::kRequest, 0, {0x1304B12C});
    // The same MessageID sent again is acknowledged, but it is not added as a second request.
    sink.deliver(*src, pd::kRequest, 0, {0x1304B12C});
    SinkEnd::advance(50000000);
    EXPECT_EQ(src->requests().size(), 1u);
    ASSERT_EQ(src->messages().size(), 4u);
    // The fourth recorded message is the duplicate, and it is marked repeated.
    EXPECT_TRUE(src->messages()[3].repeated);
}

}  // namespace
