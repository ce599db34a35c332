// A strict Kermit file receiver: the receiving side of the Si917 bootloader's
// image upload, usable on its own (tests feed it a real Kermit sender's
// bytes).
//
// Principle of operation
// ----------------------
// Bytes go in through feed(); every reply the receiver sends (ACK, NAK or an
// error packet) is appended to the caller's output. It speaks type-1 block
// checks, control prefixing with the sender's QCTL, no eighth-bit prefixing,
// no repeat counts, and long (extended-length) packets up to the MAXLX it
// announced. It answers the Send-Init with exactly the 13 parameter bytes
// MAXL TIME NPAD PADC EOL QCTL QBIN CHKT REPT CAPAS WINDO MAXLX1 MAXLX2.
//
// Strict means every packet is checked before it counts: the mark, printable
// length, sequence and type fields, the header check of a long packet, the
// block check, the announced end-of-line byte, the length against what was
// announced, the prefix encoding of the data, the sequence number, and the
// packet type against the transfer's state.
//   - A packet damaged on the line (bad block or header check, a raw control
//     byte inside, a wrong end byte, no end within the sender's time-out) is
//     answered with a NAK for the packet expected, as Kermit does.
//   - A packet that breaks the protocol (longer than announced, a long packet
//     from a sender that did not announce them, a sequence number that is
//     neither the expected one nor a repeat of the last, a type the state does
//     not allow, a broken prefix) ends the transfer with an "E" packet naming
//     the reason; nothing more is answered until reset().
//   - A repeat of the last packet gets the last reply again.
// After five NAKs in a row the transfer ends with an "E" packet too.
//
// Each "Z" packet completes one file (a "Z" with data "D" discards it); "B"
// ends the transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel_devices {

struct KermitReceiverConfig {
    uint8_t max_normal = 94;       // MAXL announced (normal packets)
    uint16_t max_extended = 9024;  // MAXLX announced (long packets: data + block check)
    uint8_t timeout_s = 5;         // TIME announced: how long the sender should wait for a reply
    // Fault switches, by packet index (0 = the Send-Init, counted over packets
    // that arrived intact): answer that packet with a NAK, or acknowledge it
    // with the sequence number of the next packet.
    int nak_packet = -1;
    int wrong_seq_packet = -1;
};

class KermitReceiver {
public:
    enum class State { WaitSendInit, WaitFile, WaitData, Done, Failed };

    explicit KermitReceiver(const KermitReceiverConfig& config = {});
    void reset();
    void set_config(const KermitReceiverConfig& config) { config_ = config; }
    const KermitReceiverConfig& config() const { return config_; }

    // Feeds received bytes; replies are appended to *out.
    void feed(const uint8_t* data, size_t size, std::vector<uint8_t>* out);
    // The sender's time-out passed without a complete packet: NAK the one
    // expected (a transfer that has not started or has ended stays silent).
    void timeout(std::vector<uint8_t>* out);
    // Seconds the sender asked the receiver to wait for it (its TIME field; 5
    // before the Send-Init arrives).
    unsigned sender_timeout_s() const { return sender_timeout_s_; }
    // True between the Send-Init and the end of the transfer.
    bool in_transfer() const { return state_ == State::WaitFile || state_ == State::WaitData; }

    State state() const { return state_; }
    // Why the transfer failed (also the text of the "E" packet sent), or "".
    const std::string& error() const { return error_; }
    // Files completed by "Z", in order, with their names from the "F" packets.
    struct File {
        std::string name;
        std::vector<uint8_t> data;
    };
    const std::vector<File>& files() const { return files_; }
    // Counters: packets that arrived intact, NAKs sent, data bytes decoded so
    // far in the current file.
    int packets() const { return packets_; }
    int naks() const { return naks_total_; }
    size_t current_size() const { return current_.size(); }
    // The sender's Send-Init data as received.
    const std::vector<uint8_t>& send_init() const { return send_init_; }

private:
    enum class Parse { Mark, Len, Seq, Type, Lenx1, Lenx2, Hcheck, Data, Check, End };
    struct Packet {
        bool extended = false;
        uint8_t seq = 0;
        uint8_t type = 0;
        std::vector<uint8_t> data;
    };

    void take_byte(uint8_t c, std::vector<uint8_t>* out);
    void packet_damaged(std::vector<uint8_t>* out);
    void packet_complete(std::vector<uint8_t>* out);
    void handle(const Packet& p, std::vector<uint8_t>* out);
    bool decode(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, std::string* why) const;
    void parse_send_init(const std::vector<uint8_t>& d);
    void reply(char type, uint8_t seq, const std::vector<uint8_t>& data, std::vector<uint8_t>* out);
    void nak(std::vector<uint8_t>* out);
    void fail(const std::string& why, uint8_t seq, std::vector<uint8_t>* out);

    KermitReceiverConfig config_;
    State state_ = State::WaitSendInit;
    std::string error_;
    std::vector<File> files_;
    std::string current_name_;
    std::vector<uint8_t> current_;
    std::vector<uint8_t> send_init_;
    uint8_t expected_seq_ = 0;
    bool have_last_ = false;
    uint8_t last_seq_ = 0;
    std::vector<uint8_t> last_reply_;
    int packets_ = 0;
    int naks_in_row_ = 0;
    int naks_total_ = 0;
    // What the sender announced.
    uint8_t qctl_ = '#';
    uint8_t eol_ = 13;  // what we asked for
    uint8_t sender_eol_ = 13;
    unsigned sender_maxl_ = 80;
    unsigned sender_npad_ = 0;
    uint8_t sender_padc_ = 0;
    bool sender_long_ = false;
    uint8_t ack_seq_ = 0;
    unsigned sender_timeout_s_ = 5;

    // Packet being parsed.
    Parse parse_ = Parse::Mark;
    std::vector<uint8_t> raw_;  // LEN .. last data byte, for the block check
    Packet cur_;
    size_t want_ = 0;  // data bytes still to come
};

// Type-1 block check of Kermit over a byte range (the printable character).
uint8_t kermit_block_check(const uint8_t* data, size_t size);

}  // namespace vantrel_devices
