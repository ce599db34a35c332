// UCPD1: the USB Type-C / Power Delivery interface, as a sink, in front of
// the device at the far end of the cable (usb_c_port.h).
//
// Principle of operation
// ----------------------
// Type-C: with the block enabled in sink mode (CR.ANAMODE = 1) and CC
// detection on a line (CR.CCENABLE), SR.TYPEC_VSTATE_CCx reads the state the
// partner's Rp makes on that line. A detector that is not disabled
// (CR.CCxTCDIS) raises TYPECEVTx whenever the state differs from the one it
// last reported, also when it is enabled again after a change. The sink's Rd
// is there while the dead-battery pull-downs are on (PWR_UCPDR.UCPD_DBDIS =
// 0, the reset state) or while the block is enabled in sink mode with CC
// detection on; the partner is told when that changes.
//
// Receiving (PHYRXEN, on the line PHYCCSEL selects, for the ordered sets
// CFGR1.RXORDSETEN enables): an ordered set raises RXORDDET once its four
// K-codes have crossed (RX_ORDSETR tells which), each byte then raises RXNE
// (RXDR) as its two symbols arrive; a byte not read before the next one
// arrives is lost (RXOVR). The frame's end raises RXMSGEND with RX_PAYSZR,
// and RXERR when its CRC was wrong. A Hard Reset raises RXHRSTDET and aborts
// a transmission (TXMSGABT).
//
// Transmitting: TXSEND sends TX_PAYSZR bytes with the ordered set in
// TX_ORDSETR. If the wire is busy with a reception at that moment, the
// message is discarded (TXMSGDISC). Otherwise TXIS asks for each byte in
// turn (TXDR) and the message lasts its BMC time (pd_frame_ns); it ends with
// TXMSGSENT, or with TXUND and a damaged frame when bytes were missing.
// TXSEND while a message is on its way is ignored (counted). TXHRST sends a
// Hard Reset (HRSTSENT), aborting a message on its way (TXMSGABT).
//
// DMA: with CFGR1.TXDMAEN, TXIS raises GPDMA1 request 90 instead of being
// served by the interrupt alone; with CFGR1.RXDMAEN, RXNE raises request 91.
//
// The interrupt line is (SR & IMR). Clock: RCC_APB1ENR2.UCPD1EN; a held
// reset returns every register to its reset value.
#pragma once

#include <stdint.h>

#include <vector>

#include "model_base.h"
#include "usb_c_port.h"

namespace vantrel_chip {

class Ucpd : public WordPeripheral, public UsbCPort {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset();
    void reset_if_held();
    // PWR_UCPDR changed (the dead-battery pull-downs).
    void pwr_changed();

    // UsbCPort
    bool transmit(const PdFrame& frame) override;
    bool wire_busy() const override;
    void cc_changed() override;
    bool rd_present() const override;

    UsbCPartner* partner = nullptr;
    uint32_t tx_commands_lost = 0;      // TXSEND while a message was on its way
    std::vector<PdFrame> frames_sent;   // every frame that left the port, in order

private:
    struct Event {
        Ucpd* self = nullptr;
        void (Ucpd::*fn)() = nullptr;
        VcpuEventId id = 0;
        void at(uint64_t when_ns);
        void stop();
        static void fire(void* ctx);
    };

    bool clocked() const;
    bool enabled() const;
    uint8_t vstate(int line) const;
    uint32_t sr() const;
    void update_irq();
    void update_dma();
    void check_cc();
    void check_rd();
    bool hears(const PdFrame& frame) const;
    void rx_ordset();
    void rx_byte();
    void rx_end();
    void tx_start();
    void tx_end();
    void hrst_start();
    void hrst_end();
    void abort_tx();

    uint32_t cfgr1_ = 0, cfgr2_ = 0, cfgr3_ = 0, cr_ = 0, imr_ = 0;
    uint32_t flags_ = 0;  // the event bits of SR
    uint32_t tx_ordset_ = 0, tx_paysz_ = 0, rx_ordset_ = 0, rx_paysz_ = 0;
    uint8_t rxdr_ = 0;
    bool rxne_ = false;
    uint8_t last_state_[2] = {0, 0};
    bool rd_ = false;
    bool irq_line_ = false;
    bool tx_request_ = false, rx_request_ = false;  // GPDMA request lines
    // The wire: busy until wire_free_ns_ (either direction).
    uint64_t wire_free_ns_ = 0;
    // Reception in progress.
    bool rx_active_ = false, rx_heard_ = false;
    PdFrame rx_frame_;
    size_t rx_index_ = 0;
    uint64_t rx_start_ns_ = 0;
    // Transmission in progress.
    bool tx_active_ = false, txis_ = false;
    PdFrame tx_frame_;
    size_t tx_wanted_ = 0;
    bool hrst_active_ = false;
    PollWatch poll_;
    Event ev_rx_ordset_{this, &Ucpd::rx_ordset}, ev_rx_byte_{this, &Ucpd::rx_byte}, ev_rx_end_{this, &Ucpd::rx_end};
    Event ev_tx_end_{this, &Ucpd::tx_end}, ev_hrst_end_{this, &Ucpd::hrst_end};
};

}  // namespace vantrel_chip
