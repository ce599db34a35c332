// UCPD1 with the USB-C source model on its cable, seen through the
// registers as a sink driver sees them: CC states and Type-C events, the
// sink's Rd (dead-battery pull-downs) and the source's VBUS, receiving and
// sending frames, discarded and aborted transmissions, hard resets both ways.
#include "../chip/chip_test.h"
#include "usb_c_port.h"
#include "usb_c_source.h"

using namespace chiptest;
namespace vc = vantrel_chip;
namespace vd = vantrel_devices;
namespace pd = vantrel_devices::pd;

namespace {
constexpr uint32_t kOrdSop = 0x8E318;  // Sync-1 x3, Sync-2

void ucpd_sink_on() {
    RCC->APB1ENR2 = RCC->APB1ENR2 | RCC_APB1ENR2_UCPD1EN;
    RCC->AHB3ENR = RCC->AHB3ENR | RCC_AHB3ENR_PWREN;
    UCPD1->CFGR1 = (1U << UCPD_CFGR1_PSC_UCPDCLK_Pos) | (9U << UCPD_CFGR1_TRANSWIN_Pos) |
                   (14U << UCPD_CFGR1_IFRGAP_Pos) | (13U << UCPD_CFGR1_HBITCLKDIV_Pos) |
                   (0x9U << UCPD_CFGR1_RXORDSETEN_Pos);  // SOP and Hard Reset
    PWR->UCPDR = PWR_UCPDR_UCPD_DBDIS;
    UCPD1->CFGR1 = UCPD1->CFGR1 | UCPD_CFGR1_UCPDEN;
    UCPD1->CR = UCPD_CR_ANAMODE | UCPD_CR_CCENABLE;
}

void rx_on(int line) {
    UCPD1->CR = (UCPD1->CR & ~UCPD_CR_PHYCCSEL) | (line == 2 ? UCPD_CR_PHYCCSEL : 0U) | UCPD_CR_PHYRXEN;
}

struct Rx {
    std::vector<uint8_t> bytes;
    uint32_t sr = 0;  // at the end: RXMSGEND (with RXERR) or RXHRSTDET
    uint32_t paysz = 0;
};

// Polls one reception to its end (or the deadline).
Rx receive(uint64_t within_ns) {
    Rx rx;
    uint64_t until = vcpu_time_ns() + within_ns;
    while (vcpu_time_ns() < until) {
        uint32_t sr = UCPD1->SR;
        if (sr & UCPD_SR_RXNE) rx.bytes.push_back(static_cast<uint8_t>(UCPD1->RXDR));
        if (sr & (UCPD_SR_RXMSGEND | UCPD_SR_RXHRSTDET)) {
            if (UCPD1->SR & UCPD_SR_RXNE) rx.bytes.push_back(static_cast<uint8_t>(UCPD1->RXDR));
            rx.sr = sr;
            rx.paysz = UCPD1->RX_PAYSZR;
            UCPD1->ICR = UCPD_ICR_RXMSGENDCF | UCPD_ICR_RXORDDETCF | UCPD_ICR_RXHRSTDETCF | UCPD_ICR_RXOVRCF;
            return rx;
        }
    }
    return rx;
}

// Sends one SOP frame; returns the SR bits it ended with.
uint32_t send(std::vector<uint8_t> bytes) {
    UCPD1->TX_ORDSETR = kOrdSop;
    UCPD1->TX_PAYSZR = static_cast<uint32_t>(bytes.size());
    UCPD1->CR = UCPD1->CR | UCPD_CR_TXSEND;
    size_t i = 0;
    for (;;) {
        uint32_t sr = UCPD1->SR;
        if (sr & (UCPD_SR_TXMSGSENT | UCPD_SR_TXMSGDISC | UCPD_SR_TXMSGABT | UCPD_SR_TXUND)) {
            UCPD1->ICR = UCPD_ICR_TXMSGSENTCF | UCPD_ICR_TXMSGDISCCF | UCPD_ICR_TXMSGABTCF | UCPD_ICR_TXUNDCF;
            return sr;
        }
        if ((sr & UCPD_SR_TXIS) && i < bytes.size()) UCPD1->TXDR = bytes[i++];
    }
}

std::vector<uint8_t> sink_frame(uint8_t type, uint8_t id, std::vector<uint32_t> objects = {}) {
    uint16_t h = static_cast<uint16_t>(type | 2U << 6 | uint32_t(id) << 9 | uint32_t(objects.size()) << 12);
    std::vector<uint8_t> b = {uint8_t(h), uint8_t(h >> 8)};
    for (uint32_t o : objects)
        for (int i = 0; i < 4; i++) b.push_back(uint8_t(o >> (8 * i)));
    return b;
}

uint16_t header(const Rx& rx) { return rx.bytes.size() >= 2 ? uint16_t(rx.bytes[0] | rx.bytes[1] << 8) : 0; }
}  // namespace

class UcpdModelTest : public ChipTest {
protected:
    std::unique_ptr<vd::UsbCSource> src;
    std::vector<std::pair<uint32_t, uint32_t>> vbus;
    void plug(const std::string& offers, int line = 1, uint8_t rp = 3) {
        vd::UsbCSourceConfig cfg;
        std::string err;
        ASSERT_TRUE(pd::parse_offers(offers, &cfg.offers, &err)) << err;
        cfg.cc_line = line;
        cfg.rp_state = rp;
        src = std::make_unique<vd::UsbCSource>(cfg);
        src->set_vbus_listener([this](uint32_t mv, uint32_t ma) { vbus.emplace_back(mv, ma); });
        src->attach(vc::chip_ucpd_port());
        vc::chip_ucpd_attach(src.get());
    }
    void TearDown() override {
        vc::chip_ucpd_attach(nullptr);
        src.reset();
        ChipTest::TearDown();
    }
};

TEST_F(UcpdModelTest, CcStatesFollowTheCableAndRdDecidesVbus) {
    plug("5V3A", 2, 2);
    // The dead-battery pull-downs are Rd from power-on: VBUS is there.
    ASSERT_EQ(vbus.size(), 1u);
    EXPECT_EQ(vbus[0], std::make_pair(5000u, 1500u));
    uint32_t sr = 0, sr_off = 0;
    run([&] {
        RCC->APB1ENR2 = RCC->APB1ENR2 | RCC_APB1ENR2_UCPD1EN;
        RCC->AHB3ENR = RCC->AHB3ENR | RCC_AHB3ENR_PWREN;
        // Pull-downs off with the block still disabled: no Rd for longer than tCCDebounce.
        PWR->UCPDR = PWR_UCPDR_UCPD_DBDIS;
        wait_until(vcpu_time_ns() + 150000000);
        sr_off = UCPD1->SR;
        UCPD1->CFGR1 = UCPD_CFGR1_UCPDEN;
        UCPD1->CR = UCPD_CR_ANAMODE | UCPD_CR_CCENABLE;
        sr = UCPD1->SR;
        UCPD1->ICR = UCPD_ICR_TYPECEVT1CF | UCPD_ICR_TYPECEVT2CF;
        // Detectors off: a change is held back until they are on again.
        UCPD1->CR = UCPD1->CR | UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS;
    });
    EXPECT_EQ(sr_off, 0u);
    EXPECT_EQ(sr & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2), UCPD_SR_TYPECEVT2);
    EXPECT_EQ((sr & UCPD_SR_TYPEC_VSTATE_CC1_Msk) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos, 0u);
    EXPECT_EQ((sr & UCPD_SR_TYPEC_VSTATE_CC2_Msk) >> UCPD_SR_TYPEC_VSTATE_CC2_Pos, 2u);
    ASSERT_EQ(vbus.size(), 3u);  // off after the gap, on again with the port's Rd
    EXPECT_EQ(vbus[1], std::make_pair(0u, 0u));
    EXPECT_EQ(vbus[2], std::make_pair(5000u, 1500u));

    src->set_cc_line(1);  // the cable turned round
    uint32_t held = 0, after = 0;
    run([&] {
        held = UCPD1->SR;
        UCPD1->CR = UCPD1->CR & ~(UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
        after = UCPD1->SR;
    });
    EXPECT_EQ(held & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2), 0u);
    EXPECT_EQ(after & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2), UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2);
    EXPECT_EQ((after & UCPD_SR_TYPEC_VSTATE_CC1_Msk) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos, 2u);
}

TEST_F(UcpdModelTest, ReceivesOffersAndCarriesARequestToTheSource) {
    plug("5V3A,9V3A", 1);
    Rx caps, accept, ps_rdy;
    uint32_t ack_sr = 0, req_sr = 0;
    run([&] {
        ucpd_sink_on();
        rx_on(1);
        caps = receive(300000000);
        uint8_t id = (header(caps) >> 9) & 7;
        ack_sr = send(sink_frame(pd::kGoodCrc, id));
        req_sr = send(sink_frame(pd::kRequest, 0, {0x1304B12C}));
        Rx goodcrc = receive(2000000);
        accept = receive(20000000);
        send(sink_frame(pd::kGoodCrc, (header(accept) >> 9) & 7));
        ps_rdy = receive(100000000);
        send(sink_frame(pd::kGoodCrc, (header(ps_rdy) >> 9) & 7));
    });
    EXPECT_EQ(caps.sr & (UCPD_SR_RXMSGEND | UCPD_SR_RXERR), UCPD_SR_RXMSGEND);
    EXPECT_EQ(caps.paysz, 10u);
    ASSERT_EQ(caps.bytes.size(), 10u);
    EXPECT_EQ(header(caps), 0x21A1);
    EXPECT_EQ(ack_sr & UCPD_SR_TXMSGSENT, UCPD_SR_TXMSGSENT);
    EXPECT_EQ(req_sr & UCPD_SR_TXMSGSENT, UCPD_SR_TXMSGSENT);
    ASSERT_EQ(src->requests().size(), 1u);
    EXPECT_EQ(src->requests()[0].raw, 0x1304B12Cu);
    EXPECT_EQ(header(accept) & 0x1F, pd::kAccept);
    EXPECT_EQ(header(ps_rdy) & 0x1F, pd::kPsRdy);
    EXPECT_TRUE(src->explicit_contract());
}

TEST_F(UcpdModelTest, DiscardsAbortsAndHardResets) {
    plug("5V3A", 1);
    vd::UsbCSourceFaults f;
    f.collisions = 1;
    f.garbage = 1;
    src->set_faults(f);
    uint32_t collided = 0, hrst_sr = 0, sent_after = 0, aborted = 0;
    Rx damaged, their_hrst;
    run([&] {
        ucpd_sink_on();
        rx_on(1);
        collided = send(sink_frame(pd::kRequest, 0, {0x1304B12C}));
        damaged = receive(300000000);  // the first offer arrives with a broken CRC
        // A Hard Reset of ours aborts the frame on its way.
        UCPD1->TX_ORDSETR = kOrdSop;
        UCPD1->TX_PAYSZR = 2;
        UCPD1->CR = UCPD1->CR | UCPD_CR_TXSEND;
        UCPD1->CR = UCPD1->CR | UCPD_CR_TXHRST;
        while (!(UCPD1->SR & UCPD_SR_HRSTSENT)) {
        }
        hrst_sr = UCPD1->SR;
        aborted = hrst_sr & UCPD_SR_TXMSGABT;
        UCPD1->ICR = UCPD_ICR_HRSTSENTCF | UCPD_ICR_TXMSGABTCF;
        sent_after = UCPD1->SR & UCPD_SR_TXMSGSENT;
        // The source's own Hard Reset is seen as one.
        vcpu_event_schedule(vcpu_time_ns() + 1000, [](void* s) { static_cast<vd::UsbCSource*>(s)->send_hard_reset(); },
                            src.get());
        their_hrst = receive(10000000);
    });
    EXPECT_EQ(collided & (UCPD_SR_TXMSGDISC | UCPD_SR_TXMSGSENT), UCPD_SR_TXMSGDISC);
    EXPECT_TRUE(src->requests().empty());
    EXPECT_EQ(damaged.sr & (UCPD_SR_RXMSGEND | UCPD_SR_RXERR), UCPD_SR_RXMSGEND | UCPD_SR_RXERR);
    EXPECT_NE(aborted, 0u);
    EXPECT_EQ(sent_after, 0u);
    EXPECT_EQ(src->hard_resets_received(), 1);
    EXPECT_EQ(their_hrst.sr & UCPD_SR_RXHRSTDET, UCPD_SR_RXHRSTDET);
}
