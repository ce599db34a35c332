// The strict Kermit receiver on its own: whole transfers, what it refuses
// and how, repeats, time-outs and its fault switches.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kermit_packets.h"
#include "kermit_receiver.h"

namespace {

using namespace kermit_test;
using vantrel_devices::KermitReceiver;
using vantrel_devices::KermitReceiverConfig;
using State = KermitReceiver::State;

// Runs the receiver on one chunk of input and parses what it wrote back into whole reply packets.
// Each reply must carry a correct block check. Parsing stops at the first bytes that do not form a
// whole packet, so `pos` shows how far the output could be read.
std::vector<Reply> feed(KermitReceiver& rx, const Bytes& bytes) {
    Bytes out;
    rx.feed(bytes.data(), bytes.size(), &out);
    std::vector<Reply> replies;
    size_t pos = 0;
    Reply r;
    while (parse_reply(out, &pos, &r)) {
        EXPECT_TRUE(r.check_ok) << "reply " << r.type << " carries a wrong block check";
        replies.push_back(r);
    }
    // If parsing stopped before the end, `pos` falls short of `out.size()`, which means the
    // receiver wrote a partial packet or stray bytes between packets.
    EXPECT_EQ(pos, out.size()) << "bytes outside whole packets";
    return replies;
}

// Turns replies into text such as "Y0 N2 E3": the type letter, then the sequence number in
// decimal, separated by spaces. No replies give "", so tests can compare whole reply sequences as
// one string.
std::string summary(const std::vector<Reply>& replies) {
    std::string s;
    for (const Reply& r : replies) {
        if (!s.empty()) s += ' ';
        s += r.type;
        s += std::to_string(r.seq);
    }
    return s;
}

// The same seed always gives the same file. After filling it with random bytes, the fixed values
// overwrite only the first `min(size, 13)` bytes, so a 5-byte file gets just the first five of
// them.
Bytes tricky_file(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes f(size);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    // Every byte that needs care, at the start where a reader looks first.
    const uint8_t special[] = {0x0D, 0x7F, 0x23, 0x9B, 0xFF, 0x00, 0x01, 0x80, 0xA3, 0xBF, 0x40, 0x7E, 0x20};
    for (size_t i = 0; i < sizeof special && i < size; i++) f[i] = special[i];
    return f;
}

// Checks the `normal()` helper and `kermit_block_check` against one fixed packet, so the other
// tests can rely on both.
TEST(KermitReceiver, BlockCheckMatchesTheKnownBreakPacket) {
    // "B" with sequence number 5: 01 23 25 42 2C 0D.
    const Bytes b = normal('B', 5, {});
    EXPECT_EQ(b, (Bytes{0x01, 0x23, 0x25, 0x42, 0x2C, 0x0D}));
    // The check covers the three bytes after the mark: length, sequence and type. This packet has
    // no data, so nothing else is included.
    EXPECT_EQ(vantrel_devices::kermit_block_check(b.data() + 1, 3), 0x2C);
}

// Each row runs one whole transfer built by `transfer()` with the given largest data size. Every
// packet must get exactly one ACK, numbered by its index modulo 64.
TEST(KermitReceiver, WholeTransfersArriveByteForByte) {
    struct Row {
        const char* name;
        Bytes file;
        size_t max_data;
    } rows[] = {
        {"empty", {}, 9023},
        {"tricky bytes, one packet", tricky_file(3000, 1), 9023},
        {"all 0x00 in full packets", Bytes(20000, 0x00), 9023},
        {"all 0x23", Bytes(9000, 0x23), 9023},
        // More than 64 packets: sequence numbers wrap.
        {"small packets past the wrap", tricky_file(20000, 2), 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new receiver for each row, so no state carries from one transfer into the next.
        KermitReceiver rx;
        std::vector<Bytes> packets = transfer(row.file, row.max_data);
        for (size_t i = 0; i < packets.size(); i++) {
            std::vector<Reply> replies = feed(rx, packets[i]);
            ASSERT_EQ(replies.size(), 1U) << "packet " << i;
            EXPECT_EQ(replies[0].type, 'Y');
            // Sequence numbers wrap at 64. With 200-byte packets, packet 64 is acknowledged as Y0
            // again and packet 65 as Y1.
            EXPECT_EQ(replies[0].seq, i % 64);
            // Only the ACK to the Send-Init carries data: the receiver's own parameters. Every
            // later ACK is empty.
            if (i == 0) {
                // The 13 parameter bytes, MAXLX 9024.
                EXPECT_EQ(replies[0].data,
                          (Bytes{0x7E, 0x25, 0x20, 0x40, 0x2D, 0x23, 0x4E, 0x31, 0x20, 0x22, 0x20, 0x7E, 0x7E}));
            } else {
                EXPECT_TRUE(replies[0].data.empty());
            }
        }
        // After the last packet the receiver is Done and holds one file. The file has the name
        // `transfer()` sent and exactly the bytes of the row.
        EXPECT_EQ(rx.state(), State::Done);
        ASSERT_EQ(rx.files().size(), 1U);
        EXPECT_EQ(rx.files()[0].name, "FIRMWA.RPS");
        EXPECT_EQ(rx.files()[0].data, row.file);
        EXPECT_EQ(rx.error(), "");
    }
}

// The same packet stream goes in as 1-byte pieces, as 7-byte pieces, and in one call. The receiver
// must assemble packets across `feed` calls and end with the same file each time.
TEST(KermitReceiver, FedInPiecesOrAllAtOnce) {
    const Bytes file = tricky_file(12000, 3);
    Bytes stream;
    for (const Bytes& p : transfer(file)) stream.insert(stream.end(), p.begin(), p.end());
    for (size_t piece : {size_t{1}, size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        KermitReceiver rx;
        // `std::min` clips the last piece to the end of the stream, so the iterator never runs
        // past `end()`.
        for (size_t at = 0; at < stream.size(); at += piece)
            feed(rx, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                           stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + piece))));
        ASSERT_EQ(rx.state(), State::Done);
        EXPECT_EQ(rx.files().at(0).data, file);
    }
}

// After S and F: what one bad packet gets, and where that leaves the receiver.
TEST(KermitReceiver, RefusesWhatIsNotStrictlyKermit) {
    // Takes the packet by value, so changing one byte never alters `good_d` or any other row's
    // packet.
    auto with = [](Bytes p, size_t at, uint8_t value) {
        p[at] = value;
        return p;
    };
    // A valid extended data packet with sequence number 2. It is the one the receiver expects
    // after S and F. Most rows damage one byte of a copy of it.
    const Bytes good_d = extended('D', 2, encode(Bytes(100, 0x41)));
    struct Row {
        const char* name;
        std::function<Bytes()> packet;
        std::string replies;  // what comes back
        State state;
        std::string error;    // part of the reason
    } rows[] = {
        {"block check wrong", [&] { return with(good_d, good_d.size() - 2, good_d[good_d.size() - 2] ^ 1); }, "N2",
         State::WaitData, ""},
        {"header check wrong", [&] { return with(good_d, 6, good_d[6] ^ 1); }, "N2", State::WaitData, ""},
        {"raw carriage return in the data", [&] { return with(good_d, 20, 0x0D); }, "N2", State::WaitData, ""},
        {"wrong end byte", [&] { return with(good_d, good_d.size() - 1, 0x0A); }, "N2", State::WaitData, ""},
        // 4512 zeros all prefixed: 9024 data bytes + check = 9025, length byte 0x7F.
        {"one byte longer than announced", [] { return extended('D', 2, encode(Bytes(4512, 0x00))); }, "E2",
         State::Failed, "Packet too long: 9025 > 9024"},
        {"exactly as long as announced", [] { return extended('D', 2, Bytes(9023, 'x')); }, "Y2", State::WaitData,
         ""},
        {"normal packet length not printable", [&] { return with(normal('D', 2, {}), 1, 0x7F); }, "E2",
         State::Failed, "Packet too long: 95 > 94"},
        {"sequence skips one", [] { return extended('D', 3, Bytes(10, 'x')); }, "E3", State::Failed,
         "Unexpected sequence number 3, expected 2"},
        {"broken prefix", [] { return extended('D', 2, Bytes{'a', '#', 'a'}); }, "E2", State::Failed,
         "Bad prefixed byte 0x61"},
        {"prefix at the end", [] { return extended('D', 2, Bytes{'a', '#'}); }, "E2", State::Failed,
         "Prefix at the end"},
        {"break in the middle of a file", [] { return normal('B', 2, {}); }, "E2", State::Failed,
         "Unexpected packet type 'B' in a file"},
        {"sender gives up", [] { return normal('E', 2, Bytes{'n', 'o'}); }, "", State::Failed, "Sender error: no"},
        {"repeat of the file header", [] { return normal('F', 1, Bytes{'X'}); }, "Y1", State::WaitData, ""},
    };
    // Each row starts from the same point: the Send-Init (seq 0) and the file header (seq 1) have
    // been taken, so the receiver waits for data packet 2.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KermitReceiver rx;
        feed(rx, normal('S', 0, send_init()));
        feed(rx, normal('F', 1, Bytes{'F'}));
        EXPECT_EQ(summary(feed(rx, row.packet())), row.replies);
        EXPECT_EQ(rx.state(), row.state);
        // Searching for an empty string always finds position 0. Rows with "" as their reason
        // therefore place no demand on the error text.
        EXPECT_NE(rx.error().find(row.error), std::string::npos) << rx.error();
        // Once Failed, the receiver answers nothing, not even a packet that would have been valid.
        if (row.state == State::Failed) {
            // Nothing more is answered.
            EXPECT_EQ(summary(feed(rx, extended('D', 2, Bytes(10, 'x')))), "");
        } else {
            // The transfer goes on with the packet expected, and nothing of
            // a refused or repeated packet is kept.
            // (After the long packet was taken, this one is its repeat.)
            EXPECT_EQ(summary(feed(rx, extended('D', 2, Bytes(3, 'k')))), "Y2");
            // The end-of-file packet with seq 3 closes the file, so its kept contents can be
            // checked.
            EXPECT_EQ(summary(feed(rx, normal('Z', 3, {}))), "Y3");
            ASSERT_EQ(rx.files().size(), 1U);
            // Only the "exactly as long" row got Y2 for its own packet. It keeps those 9023 bytes,
            // and the following D 2 counts as a repeat that adds nothing. For example, the "block
            // check wrong" row got N2 and keeps only the 3 'k' bytes.
            const size_t kept = row.replies == "Y2" ? 9023 : 3;
            EXPECT_EQ(rx.files()[0].data.size(), kept);
        }
    }
}

// The first packet must be a Send-Init, and long packets are refused unless the Send-Init
// announced them.
TEST(KermitReceiver, RefusesAStartThatIsNotASendInit) {
    struct Row {
        const char* name;
        Bytes first;
        Bytes second;
        std::string replies;
        std::string error;
    } rows[] = {
        {"file header first", normal('F', 0, Bytes{'F'}), {}, "E0", "Expected Send-Init, got 'F'"},
        {"long packet without announcing them", normal('S', 0, send_init(2, false)),
         extended('F', 1, Bytes{'F'}), "Y0 E1", "Long packet not announced"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KermitReceiver rx;
        // Both packets are fed in one call. The receiver answers them in order, e.g. Y0 for the
        // Send-Init and then E1 for the extended file header.
        Bytes all = row.first;
        all.insert(all.end(), row.second.begin(), row.second.end());
        EXPECT_EQ(summary(feed(rx, all)), row.replies);
        EXPECT_EQ(rx.state(), State::Failed);
        EXPECT_NE(rx.error().find(row.error), std::string::npos) << rx.error();
    }
}

// A time-out NAKs the packet the receiver expects, and repeated damage is tolerated only up to a
// limit.
TEST(KermitReceiver, TimeoutsAndDamageGetNaksUntilItGivesUp) {
    KermitReceiver rx;
    Bytes out;
    // Before any Send-Init there is nothing to NAK, so a time-out writes nothing.
    rx.timeout(&out);
    EXPECT_TRUE(out.empty()) << "no NAK before the transfer starts";
    feed(rx, normal('S', 0, send_init(7)));
    // The time-out field sent in the Send-Init (7 via `send_init(7)`) is reported in seconds.
    EXPECT_EQ(rx.sender_timeout_s(), 7U);
    // Half a packet, then the line goes quiet.
    Bytes f = normal('F', 1, Bytes{'F', 'I'});
    // Only the first four bytes of the file header arrive. The time-out then NAKs sequence 1, the
    // packet still expected.
    feed(rx, Bytes(f.begin(), f.begin() + 4));
    rx.timeout(&out);
    size_t pos = 0;
    Reply r;
    // `out` was empty after the first time-out, so the NAK is the first packet in it.
    ASSERT_TRUE(parse_reply(out, &pos, &r));
    EXPECT_EQ(r.type, 'N');
    EXPECT_EQ(r.seq, 1U);
    // The whole packet again is taken.
    EXPECT_EQ(summary(feed(rx, f)), "Y1");
    // Five damaged packets in a row are NAKed, the sixth ends the transfer.
    Bytes bad = extended('D', 2, Bytes(5, 'x'));
    // Flips the low bit of the block check, which sits just before the end byte.
    bad[bad.size() - 2] ^= 1;
    // The same damaged packet draws N2 five times. The sixth draws E2, and the error is exactly
    // "Too many retries".
    for (int i = 0; i < 5; i++) EXPECT_EQ(summary(feed(rx, bad)), "N2");
    EXPECT_EQ(summary(feed(rx, bad)), "E2");
    EXPECT_EQ(rx.error(), "Too many retries");
}

// Each switch acts on the packet with the given index. NAKing the Send-Init means the receiver
// never starts, so the file header gets E1. NAKing D 2 leaves 2 expected, so Z 3 gets E3.
// Acknowledging F with 2 does not change what comes next.
TEST(KermitReceiver, FaultSwitchesActOnTheirPacket) {
    struct Row {
        const char* name;
        KermitReceiverConfig config;
        std::string replies;  // to S, F, D, Z, B sent once each
    } rows[] = {
        {"NAK for the Send-Init", [] { KermitReceiverConfig c; c.nak_packet = 0; return c; }(), "N0 E1"},
        {"NAK for the first data packet", [] { KermitReceiverConfig c; c.nak_packet = 2; return c; }(),
         "Y0 Y1 N2 E3"},
        {"file header acknowledged with the next number",
         [] { KermitReceiverConfig c; c.wrong_seq_packet = 1; return c; }(), "Y0 Y2 Y2 Y3 Y4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KermitReceiver rx(row.config);
        std::string all;
        // `transfer()` of 10 bytes gives the five packets S, F, D, Z and B. Packets that draw no
        // reply are skipped, so `all` lists only answers.
        for (const Bytes& p : transfer(Bytes(10, 'a'))) {
            std::string s = summary(feed(rx, p));
            if (s.empty()) continue;
            if (!all.empty()) all += ' ';
            all += s;
        }
        EXPECT_EQ(all, row.replies);
    }
}

}  // namespace

namespace {

// Replies follow the padding and end byte the sender asked for, as long as
// they are control characters.
TEST(KermitReceiver, RepliesUseTheSendersPaddingAndEndByte) {
    struct Row {
        const char* name;
        uint8_t npad, padc, eol;  // Send-Init fields as sent
        Bytes head;               // what comes before the mark
        uint8_t end;              // the reply's last byte
    } rows[] = {
        {"none, carriage return", tochar(0), 0x40, tochar(13), {}, 0x0D},
        {"two NULs, line feed", tochar(2), 0x40, tochar(10), {0x00, 0x00}, 0x0A},
        {"printable end byte ignored", tochar(0), 0x40, '~', {}, 0x0D},
        {"the mark as end byte ignored", tochar(0), 0x40, tochar(1), {}, 0x0D},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Overwrites the padding count, padding character and end-byte fields of an otherwise
        // normal Send-Init.
        Bytes init = send_init();
        init[2] = row.npad;
        init[3] = row.padc;
        init[4] = row.eol;
        KermitReceiver rx;
        Bytes out;
        const Bytes s = normal('S', 0, init);
        rx.feed(s.data(), s.size(), &out);
        // Besides any padding, `out` must hold more than the six framing bytes (mark, length,
        // sequence, type, check, end), because the Send-Init ACK carries parameter data.
        ASSERT_GT(out.size(), row.head.size() + 6);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(row.head.size())), row.head);
        // The mark comes right after the padding. A padding character field of 0x40 yields NUL
        // bytes, as the two-NUL row expects.
        EXPECT_EQ(out[row.head.size()], 0x01);
        EXPECT_EQ(out.back(), row.end);
    }
}

}  // namespace
