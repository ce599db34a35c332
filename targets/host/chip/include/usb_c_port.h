// The USB-C cable between the UCPD1 model (the port) and the device at the
// far end (a source model in targets/host/devices), host code only.
//
// Both configuration channels are modelled as states, not voltages: the far
// end's Rp gives, on the line the cable connects, the voltage state a sink's
// Rd comparator reads (0 open, 1 default USB, 2 1.5 A, 3 3.0 A). Power
// Delivery frames cross the wire whole: a sender starts a frame, the wire is
// busy for the frame's BMC time (pd_frame_ns), and the receiver gets the
// bytes when the frame ends. Two senders on the wire at once collide: the one
// that finds the line busy does not start.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vantrel_chip {

enum class PdSop : uint8_t { Sop, SopPrime, SopDoublePrime, HardReset, CableReset };

struct PdFrame {
    PdSop sop = PdSop::Sop;
    std::vector<uint8_t> bytes;  // header first, without the CRC
    bool crc_ok = true;          // false: the frame arrives damaged (bad CRC)
};

// BMC at 300 kbit/s: 64-bit preamble, four K-codes of ordered set, each byte
// as two 5-bit symbols, the 32-bit CRC likewise and the EOP symbol. An
// ordered set alone (Hard Reset) is preamble plus its four K-codes.
constexpr uint64_t kPdBitNs = 3333;
constexpr uint64_t pd_frame_ns(size_t bytes) { return (64 + 20 + 10 * bytes + 40 + 5) * kPdBitNs; }
constexpr uint64_t kPdHardResetNs = (64 + 20) * kPdBitNs;

// The far end of the cable.
class UsbCPartner {
public:
    virtual ~UsbCPartner() = default;
    // Voltage state the partner's Rp makes on line 1 or 2 of the port.
    virtual uint8_t cc_state(int line) const = 0;
    // The port's Rd appeared or went away (a sink is there or not).
    virtual void rd_changed(bool present) = 0;
    // A frame the port sent has ended on the wire.
    virtual void frame_received(const PdFrame& frame) = 0;
    // The port is about to start a frame (a partner that starts its own now
    // collides with it).
    virtual void port_tx_starting() {}
};

// The port as the partner sees it.
class UsbCPort {
public:
    virtual ~UsbCPort() = default;
    // Starts a frame now; false when the wire is busy (nothing is sent).
    virtual bool transmit(const PdFrame& frame) = 0;
    virtual bool wire_busy() const = 0;
    // The partner's Rp changed: read cc_state again.
    virtual void cc_changed() = 0;
    virtual bool rd_present() const = 0;
};

// The UCPD1 port of the open chip and the partner plugged into it
// (nullptr: nothing plugged in).
UsbCPort* chip_ucpd_port();
void chip_ucpd_attach(UsbCPartner* partner);

}  // namespace vantrel_chip
