// The Kermit sender on the virtual board against a strict receiver written
// in the test: wire bytes, prefix encoding, packet sizes against the
// receiver's limits, the receiver's answers and their faults.
#include <gtest/gtest.h>

#include <kermit/kermit.h>

#include <random>

#include "core_machine.h"
#include "kermit_link.h"
#include "kermit_wire.h"

using kermit_test::Bytes;
using kermit_test::Link;
using kermit_test::on_board;
using kermit_test::run_transfer;
using kermit_test::Transfer;
using kermit_wire::hex;
using kermit_wire::init_params;

namespace {

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

TEST(KermitWire, EmptyFileIsSendInitFileEofBreakByteForByte) {
    const Transfer t = run_transfer({}, init_params(94, 9024));
    ASSERT_TRUE(t.completed) << t.log;
    ASSERT_EQ(t.wire_error, "");
    ASSERT_EQ(t.packets.size(), 4U);
    // The Send-Init with time-out 2 before the receiver's limits are known.
    EXPECT_EQ(hex(t.packets[0].wire), "01 30 20 53 7E 22 20 40 2D 23 4E 31 20 22 20 7E 7E 33 0D");
    // The file header always carries the fixed name.
    EXPECT_EQ(hex(t.packets[1].wire), "01 2D 21 46 46 49 52 4D 57 41 2E 52 50 53 5E 0D");
    EXPECT_EQ(hex(t.packets[2].wire), "01 23 22 5A 41 0D");
    EXPECT_EQ(hex(t.packets[3].wire), "01 23 23 42 2A 0D");
    EXPECT_NE(t.log.find("[Kermit] \033[0mEOF packet"), std::string::npos) << t.log;
    EXPECT_NE(t.log.find("File transfer done"), std::string::npos);
}

TEST(KermitWire, PrefixEncodingOfControlDelQuoteAndHighBytes) {
    // CR, DEL, "#", a high control byte, 0xFF (sent raw on purpose), and a
    // high "#" and plain text that pass unchanged.
    const Transfer t = run_transfer({0x0D, 0x7F, 0x23, 0x9B, 0xFF, 0xA3, 0x41, 0x00}, init_params(94, 9024));
    ASSERT_TRUE(t.completed) << t.log;
    ASSERT_EQ(t.packets.size(), 5U);
    EXPECT_EQ(hex(t.packets[2].wire), "01 20 22 44 20 2E 37 23 4D 23 3F 23 23 23 DB FF A3 41 23 40 48 0D");
    // A "B" packet with sequence number 5 (after S F D D Z).
    // 80 plain bytes read 40 at a time: S F D D Z B, so the break is number 5.
    const Transfer six = run_transfer(Bytes(80, 'x'), init_params(94, 80));
    ASSERT_TRUE(six.completed) << six.log;
    ASSERT_EQ(six.packets.size(), 6U);
    EXPECT_EQ(hex(six.packets.back().wire), "01 23 25 42 2C 0D");
}

// Every data packet stays within the receiver's extended length (data plus
// the check byte), its length bytes are printable, and the receiver gets the
// file back exactly, whatever the content.
TEST(KermitWire, DataPacketsFitTheReceiversLimitAndCarryTheRest) {
    struct Case {
        const char* name;
        Bytes source;
        uint32_t maxlx;
    };
    const Case cases[] = {
        {"random at 9024", random_bytes(40000, 7), 9024},
        {"zeros at 9024", Bytes(3 * 4512 + 17, 0x00), 9024},
        {"quotes at 9024", Bytes(9024, 0x23), 9024},
        {"zeros at 30", Bytes(300, 0x00), 30},
        {"random at 31", random_bytes(5000, 3), 31},  // odd limit, sequence wraps past 63
        {"random at 8000", random_bytes(20000, 4), 8000},
        {"empty", Bytes{}, 9024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transfer t = run_transfer(c.source, init_params(94, c.maxlx));
        EXPECT_TRUE(t.completed) << t.log;
        EXPECT_EQ(t.wire_error, "");
        EXPECT_TRUE(t.received == c.source) << "received " << t.received.size() << " of " << c.source.size();
        int expected_seq = 0;
        std::vector<const kermit_wire::Packet*> data;
        for (const auto& p : t.packets) {
            EXPECT_EQ(p.seq, expected_seq);
            expected_seq = (expected_seq + 1) % 64;
            if (p.type == 'D') data.push_back(&p);
        }
        // No packet above the limit, and none short of it before the last
        // unless it took a whole read (half the extended length).
        for (size_t i = 0; i < data.size(); i++) {
            const kermit_wire::Packet& p = *data[i];
            EXPECT_TRUE(p.extended);
            EXPECT_LE(p.length_field, c.maxlx);
            if (i + 1 == data.size()) continue;
            std::string error;
            const size_t plain = kermit_wire::decode(p.data, &error).size();
            EXPECT_TRUE(plain == c.maxlx / 2 || p.length_field >= c.maxlx - 1)
                << "packet " << i << ": " << plain << " bytes, length " << p.length_field;
        }
    }
}

TEST(KermitWire, FourThousandFiveHundredTwelveSourceBytesPerPacketAt9024) {
    const Transfer t = run_transfer(random_bytes(4512 * 3, 9), init_params(94, 9024));
    ASSERT_TRUE(t.completed);
    ASSERT_GT(t.packets.size(), 3U);
    std::string error;
    // Random data encodes to well under the limit: each packet takes a whole
    // read of half the extended length.
    EXPECT_EQ(kermit_wire::decode(t.packets[2].data, &error).size(), 4512U);
}

// The receiver's answer to the Send-Init: exactly 13 printable bytes with
// usable lengths, else the transfer fails before the file header goes out.
TEST(KermitSession, SendInitAnswerIsCheckedBeforeAnythingElseIsSent) {
    Bytes unprintable = init_params(94, 9024);
    unprintable[11] = 0x7F;
    Bytes control = init_params(94, 9024);
    control[4] = 0x0A;
    struct Case {
        const char* name;
        Bytes params;
        bool accepted;
        const char* line;
        uint32_t maxl, maxlx;
    };
    const Case cases[] = {
        {"22 bytes", Bytes(22, 'A'), false, "Invalid ACK packet size: 22", 0, 0},
        {"12 bytes", Bytes(12, 'A'), false, "Invalid ACK packet size: 12", 0, 0},
        {"empty", Bytes{}, false, "Invalid ACK packet size: 0", 0, 0},
        {"MAXL 12", init_params(12, 9024), false, "Invalid session lengths: 12, 9024", 0, 0},
        {"MAXLX 29", init_params(94, 29), false, "Invalid session lengths: 94, 29", 0, 0},
        {"MAXLX 0", init_params(94, 0), false, "Invalid session lengths: 94, 0", 0, 0},
        {"DEL in MAXLX", unprintable, false, "Invalid ACK parameter 11: 7fh", 0, 0},
        {"control byte", control, false, "Invalid ACK parameter 4: 0ah", 0, 0},
        {"smallest", init_params(13, 30), true, "Established max len: 13, max ext len: 30", 13, 30},
        {"largest", init_params(94, 9024), true, "Established max len: 94, max ext len: 9024", 94, 9024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool fed = false;
        Bytes sent;
        uint32_t maxl = 0, maxlx = 0;
        const std::string log = on_board([&] {
            Link link;
            link.source = Bytes(100, 'x');
            const kermit_io_t io = link.io();
            kermit_t* kermit = kermit_alloc(&io, &link);
            ASSERT_TRUE(kermit_start(kermit, 2));
            link.sent.clear();
            const Bytes answer = kermit_wire::packet('Y', 0, c.params);
            fed = kermit_feed_serial_data(kermit, answer.data(), answer.size());
            sent = link.sent;
            maxl = kermit_get_max_packet_length(kermit);
            maxlx = kermit_get_max_ext_packet_length(kermit);
            kermit_free(kermit);
        });
        EXPECT_EQ(fed, c.accepted);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (c.accepted) {
            EXPECT_EQ(sent.size(), 16U) << "the file header follows";
            EXPECT_EQ(maxl, c.maxl);
            EXPECT_EQ(maxlx, c.maxlx);
        } else {
            EXPECT_TRUE(sent.empty()) << hex(sent);
        }
    }
}

// What the receiver sends back during the transfer. Each fault fails the
// feed, nothing is retransmitted, and the failure sticks until a reset.
TEST(KermitSession, ReceiverFaultsFailTheTransferWithoutRetransmission) {
    struct Case {
        const char* name;
        Bytes answer;  // the answer to the file header (sequence 1)
        bool accepted;
        const char* line;
    };
    Bytes bad_check = kermit_wire::packet('Y', 1, {});
    bad_check[4] ^= 0x01;
    Bytes cr_inside = kermit_wire::packet('Y', 1, {'a', 'b'});
    cr_inside[5] = 0x0D;
    Bytes too_long = {0x01, 0x7E};  // LEN 94 > the receiver's MAXL of 40
    Bytes extended = {0x01, 0x20};
    Bytes noisy = {'U', 0x00, 0x0D, 'x'};
    const Bytes plain_ack = kermit_wire::packet('Y', 1, {});
    noisy.insert(noisy.end(), plain_ack.begin(), plain_ack.end());
    Bytes no_end = kermit_wire::packet('Y', 1, {});
    no_end.back() = 'x';
    const Case cases[] = {
        {"ACK", kermit_wire::packet('Y', 1, {}), true, ""},
        {"ACK with a wrong block check", bad_check, true, ""},
        {"ACK after noise", noisy, true, ""},
        {"NAK", kermit_wire::packet('N', 1, {}), false, "NAK received"},
        {"ACK of the Send-Init again", kermit_wire::packet('Y', 0, {}), false, "Broken sequencing"},
        {"ACK ahead", kermit_wire::packet('Y', 2, {}), false, "Broken sequencing"},
        {"error packet", kermit_wire::packet('E', 1, kermit_wire::bytes_of("boom")), false,
         "Unsupported packet type: 'E' (45h)"},
        {"CR inside the data", cr_inside, false, "Packet ended early"},
        {"length above MAXL", too_long, false, "Invalid packet length: 94 > 40"},
        {"extended packet", extended, false, "Invalid packet length: 0 < 3"},
        {"no end byte", no_end, false, "Invalid end of packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool fed = false, again = true;
        size_t sent_after = 0;
        const std::string log = on_board([&] {
            Link link;
            link.source = Bytes(100, 'x');
            const kermit_io_t io = link.io();
            kermit_t* kermit = kermit_alloc(&io, &link);
            ASSERT_TRUE(kermit_start(kermit, 2));
            const Bytes init = kermit_wire::packet('Y', 0, init_params(40, 9024));
            ASSERT_TRUE(kermit_feed_serial_data(kermit, init.data(), init.size()));
            link.sent.clear();
            fed = kermit_feed_serial_data(kermit, c.answer.data(), c.answer.size());
            sent_after = link.sent.size();
            // A correct answer after a failure is refused too.
            const Bytes good = kermit_wire::packet('Y', 1, {});
            again = kermit_feed_serial_data(kermit, good.data(), good.size());
            kermit_free(kermit);
        });
        EXPECT_EQ(fed, c.accepted);
        if (c.accepted) {
            EXPECT_GT(sent_after, 0U) << "the first data packet follows";
        } else {
            EXPECT_EQ(sent_after, 0U) << "nothing is sent after a fault";
            EXPECT_FALSE(again);
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

// A source that fails part-way must never end in "Z" (a short image taken
// as complete).
TEST(KermitSession, SourceFailureEndsTheTransferWithoutEndOfFile) {
    const Transfer t = run_transfer(random_bytes(20000, 5), init_params(94, 9024), 10000);
    EXPECT_FALSE(t.completed);
    EXPECT_TRUE(t.feed_failed);
    for (const auto& p : t.packets) EXPECT_NE(p.type, 'Z');
    EXPECT_NE(t.log.find("Source read failed"), std::string::npos) << t.log;
}

TEST(KermitSession, ResetAllowsANewTransferFromSequenceZero) {
    Bytes first, second;
    on_board([&] {
        Link link;
        link.source = Bytes(10, 'x');
        const kermit_io_t io = link.io();
        kermit_t* kermit = kermit_alloc(&io, &link);
        ASSERT_TRUE(kermit_start(kermit, 2));
        const Bytes init = kermit_wire::packet('Y', 0, init_params(20, 100));
        ASSERT_TRUE(kermit_feed_serial_data(kermit, init.data(), init.size()));
        first = link.sent;
        kermit_reset_state(kermit);
        EXPECT_EQ(kermit_get_max_ext_packet_length(kermit), 9024U);
        link.sent.clear();
        ASSERT_TRUE(kermit_start(kermit, 7));
        second = link.sent;
        kermit_free(kermit);
    });
    EXPECT_EQ(hex(second), "01 30 20 53 7E 27 20 40 2D 23 4E 31 20 22 20 7E 7E 38 0D");
}

TEST(KermitSession, MisuseIsAFailedCheck) {
    struct Case {
        const char* name;
        std::function<void(kermit_t*)> misuse;
    };
    const Case cases[] = {
        {"start twice", [](kermit_t* k) { kermit_start(k, 2); kermit_start(k, 2); }},
        {"empty feed", [](kermit_t* k) { uint8_t b = 0; kermit_feed_serial_data(k, &b, 0); }},
        {"null data", [](kermit_t* k) { kermit_feed_serial_data(k, nullptr, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core_test::RunResult r = core_test::run([&] {
            Link link;
            const kermit_io_t io = link.io();
            c.misuse(kermit_alloc(&io, &link));
        });
        EXPECT_EQ(r.reason, VcpuStopHalt);
        EXPECT_EQ(core_test::crash_reason(r.log), "mivo_check failed");
    }
}

}  // namespace
