// Send-only Kermit. Packets are built whole in one heap block and handed to
// the sender in one call; the receiver side is a byte-at-a-time parser for
// the short normal packets a receiver answers with.
#include <kermit/kermit.h>

#include <mivo/core/check.h>
#include <mivo/core/log.h>

#include <stdlib.h>
#include <string.h>

#define TAG "Kermit"

namespace {

constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEnd = 0x0D;
constexpr uint8_t kQuote = '#';
constexpr size_t kInitDataLength = 13;
constexpr size_t kNormalOverhead = 6;    // mark, len, seq, type, check, end
constexpr size_t kExtendedOverhead = 9;  // mark, blank, seq, type, lenx1, lenx2, hcheck, check, end

constexpr uint8_t tochar(uint32_t value) { return static_cast<uint8_t>(value + 32U); }
constexpr int unchar(uint8_t character) { return static_cast<int>(character) - 32; }
constexpr bool printable(uint8_t character) { return character >= 32U && character <= 126U; }

struct kermit_packet_t {
    uint8_t* data;
    int32_t sz;
};

// The packet being received. Only normal packets are accepted, whose data
// never exceeds KERMIT_MAX_PACKET_LENGTH - 3 bytes, so it is kept in place.
struct kermit_rx_t {
    uint8_t contents[KERMIT_MAX_PACKET_LENGTH];
    size_t received;
    uint8_t type;
    kermit_packet_state_t state;
    int seq;
    size_t len;  // data bytes still expected
    uint16_t checksum;
};

}  // namespace

struct kermit_t {
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    uint8_t seq_counter;
    kermit_io_t io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
    // Source bytes read but not yet sent: a data packet takes what fits the
    // receiver's limit once encoded and leaves the rest for the next one.
    uint8_t* source;
    size_t source_capacity;
    size_t source_length;
    bool source_ended;
};

namespace {

kermit_packet_t* kermit_packet_alloc(size_t size) {
    kermit_packet_t* packet = static_cast<kermit_packet_t*>(malloc(sizeof(kermit_packet_t)));
    packet->data = static_cast<uint8_t*>(malloc(size));
    packet->sz = static_cast<int32_t>(size);
    return packet;
}

void kermit_packet_free(kermit_packet_t* packet) {
    free(packet->data);
    free(packet);
}

void advance_sequence(kermit_t* kermit) { kermit->seq_counter = static_cast<uint8_t>((kermit->seq_counter + 1U) % 64U); }

kermit_packet_t* kermit_create_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data,
                                      size_t length) {
    mivo_check(length == 0 || data != nullptr);
    // The length field counts sequence, type and check besides the data.
    mivo_check(length + 3U <= kermit->max_packet_length);
    kermit_packet_t* packet = kermit_packet_alloc(length + kNormalOverhead);
    uint8_t* out = packet->data;
    out[0] = kMark;
    out[1] = tochar(static_cast<uint32_t>(length + 3U));
    out[2] = tochar(kermit->seq_counter);
    out[3] = static_cast<uint8_t>(type);
    if (length) memcpy(out + 4, data, length);
    out[4 + length] = kermit_checksum(out + 1, 3U + length);
    out[5 + length] = kEnd;
    advance_sequence(kermit);
    return packet;
}

kermit_packet_t* kermit_create_ext_packet(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data,
                                          size_t length) {
    mivo_check(data != nullptr);
    // The extended length counts the data and the one-byte block check.
    mivo_check(length + 1U <= kermit->max_ext_packet_length);
    kermit_packet_t* packet = kermit_packet_alloc(length + kExtendedOverhead);
    uint8_t* out = packet->data;
    out[0] = kMark;
    out[1] = tochar(0);
    out[2] = tochar(kermit->seq_counter);
    out[3] = static_cast<uint8_t>(type);
    out[4] = tochar(static_cast<uint32_t>((length + 1U) / 95U));
    out[5] = tochar(static_cast<uint32_t>((length + 1U) % 95U));
    out[6] = kermit_checksum(out + 1, 5);
    memcpy(out + 7, data, length);
    out[7 + length] = kermit_checksum(out + 1, 6U + length);
    out[8 + length] = kEnd;
    advance_sequence(kermit);
    return packet;
}

bool kermit_tx_and_release_packet(kermit_t* kermit, kermit_packet_t* packet) {
    mivo_check(packet != nullptr);
    const int32_t sent = kermit->io.comms_send(kermit->io_context, packet->data, static_cast<size_t>(packet->sz));
    const bool complete = sent == packet->sz;
    kermit_packet_free(packet);
    return complete;
}

kermit_packet_t* kermit_encode_file_header_packet(kermit_t* kermit) {
    return kermit_create_packet(kermit, KERMIT_PACKET_TYPE_FILE, reinterpret_cast<const uint8_t*>(KERMIT_FILE_NAME),
                                strlen(KERMIT_FILE_NAME));
}

// Encoded size of one source byte: control characters (bits 5 and 6 both
// clear) and DEL go as "#" and the byte with bit 6 flipped, "#" is doubled,
// everything else (0xFF included) goes as it is.
bool needs_prefix(uint8_t byte) { return (byte & 0x60U) == 0 || byte == 0x7FU; }

// Fills the source buffer up to its capacity. False when the source failed.
bool fill_source(kermit_t* kermit) {
    while (!kermit->source_ended && kermit->source_length < kermit->source_capacity) {
        const int32_t got = kermit->io.src_file_read(kermit->io_context, kermit->source + kermit->source_length,
                                                     kermit->source_capacity - kermit->source_length);
        if (got < 0) {
            MIVO_LOG_E(TAG, "Source read failed");
            return false;
        }
        if (got == 0) {
            kermit->source_ended = true;
            break;
        }
        mivo_check(static_cast<size_t>(got) <= kermit->source_capacity - kermit->source_length);
        kermit->source_length += static_cast<size_t>(got);
    }
    return true;
}

// The next data packet, the "Z" packet once the source is exhausted, or null
// when the source failed.
kermit_packet_t* kermit_encode_file_data_packet(kermit_t* kermit) {
    mivo_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA);
    mivo_check(kermit->max_ext_packet_length >= 2U && kermit->source != nullptr);
    if (!fill_source(kermit)) return nullptr;

    // The packet must stay within the receiver's extended length, which
    // counts the check byte too.
    const size_t limit = kermit->max_ext_packet_length - 1U;
    uint8_t* encoded = static_cast<uint8_t*>(malloc(limit));
    size_t length = 0;
    size_t consumed = 0;
    while (consumed < kermit->source_length) {
        const uint8_t byte = kermit->source[consumed];
        if (needs_prefix(byte)) {
            if (length + 2U > limit) break;
            encoded[length++] = kQuote;
            encoded[length++] = static_cast<uint8_t>(byte ^ 0x40U);
        } else if (byte == kQuote) {
            if (length + 2U > limit) break;
            encoded[length++] = kQuote;
            encoded[length++] = kQuote;
        } else {
            if (length + 1U > limit) break;
            encoded[length++] = byte;
        }
        consumed++;
    }
    memmove(kermit->source, kermit->source + consumed, kermit->source_length - consumed);
    kermit->source_length -= consumed;

    kermit_packet_t* packet;
    if (length == 0) {
        MIVO_LOG_I(TAG, "EOF packet");
        packet = kermit_create_packet(kermit, KERMIT_PACKET_TYPE_EOF, nullptr, 0);
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
    } else {
        packet = kermit_create_ext_packet(kermit, KERMIT_PACKET_TYPE_DATA, encoded, length);
    }
    free(encoded);
    return packet;
}

// The receiver's answer to the Send-Init. Exactly 13 bytes are accepted (the
// form the coprocessor's bootloader answers with); every byte must be
// printable and the lengths must leave room for the file header and for data.
bool kermit_parse_session_params(kermit_t* kermit, const uint8_t* data, size_t length) {
    if (length != kInitDataLength) {
        MIVO_LOG_E(TAG, "Invalid ACK packet size: %ld", static_cast<long>(length));
        return false;
    }
    for (size_t i = 0; i < length; i++) {
        if (!printable(data[i])) {
            MIVO_LOG_E(TAG, "Invalid ACK parameter %u: %02xh", static_cast<unsigned>(i), data[i]);
            return false;
        }
    }
    const uint32_t maxl = static_cast<uint32_t>(unchar(data[0]));
    const uint32_t maxlx = static_cast<uint32_t>(unchar(data[11]) * 95 + unchar(data[12]));
    if (maxl < KERMIT_MIN_PACKET_LENGTH || maxlx < KERMIT_MIN_EXT_PACKET_LENGTH) {
        MIVO_LOG_E(TAG, "Invalid session lengths: %lu, %lu", static_cast<unsigned long>(maxl),
                   static_cast<unsigned long>(maxlx));
        return false;
    }
    kermit->max_packet_length = MIVO_MIN(maxl, KERMIT_MAX_PACKET_LENGTH);
    kermit->max_ext_packet_length = MIVO_MIN(maxlx, KERMIT_MAX_EXT_PACKET_LENGTH);
    MIVO_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", static_cast<long>(kermit->max_packet_length),
               static_cast<long>(kermit->max_ext_packet_length));
    kermit->source_capacity = kermit->max_ext_packet_length / 2U;
    kermit->source = static_cast<uint8_t*>(malloc(kermit->source_capacity));
    kermit->source_length = 0;
    kermit->source_ended = false;
    return true;
}

bool send_built(kermit_t* kermit, kermit_packet_t* packet) {
    return packet != nullptr && kermit_tx_and_release_packet(kermit, packet);
}

bool kermit_process_packet(kermit_t* kermit) {
    kermit_rx_t& rx = kermit->rx;
    if (rx.seq < 0 || rx.seq > 63 || (rx.seq + 1) % 64 != kermit->seq_counter) {
        MIVO_LOG_E(TAG, "Broken sequencing");
        return false;
    }
    if (rx.type == KERMIT_PACKET_TYPE_NAK) {
        MIVO_LOG_E(TAG, "NAK received");
        return false;
    }
    if (rx.type != KERMIT_PACKET_TYPE_ACK) {
        MIVO_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", printable(rx.type) ? rx.type : '?', rx.type);
        return false;
    }
    switch (kermit->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS:
        if (!kermit_parse_session_params(kermit, rx.contents, rx.received)) return false;
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
        return send_built(kermit, kermit_encode_file_header_packet(kermit));
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA:
        return send_built(kermit, kermit_encode_file_data_packet(kermit));
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
        return send_built(kermit, kermit_create_packet(kermit, KERMIT_PACKET_TYPE_BREAK, nullptr, 0));
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
        MIVO_LOG_I(TAG, "File transfer done");
        return true;
    default:
        MIVO_LOG_E(TAG, "Invalid state for ACK packet: %d", static_cast<int>(kermit->file_transfer_state));
        return false;
    }
}

bool fail_rx(kermit_t* kermit) {
    kermit->rx.state = KERMIT_PACKET_STATE_ERROR;
    return false;
}

bool kermit_feed_byte(kermit_t* kermit, uint8_t c) {
    kermit_rx_t& rx = kermit->rx;
    switch (rx.state) {
    case KERMIT_PACKET_STATE_WAIT_MARK:
        if (c == kMark) rx.state = KERMIT_PACKET_STATE_WAIT_LEN;
        return true;
    case KERMIT_PACKET_STATE_WAIT_LEN: {
        const int n = unchar(c);
        if (n > static_cast<int>(kermit->max_packet_length)) {
            MIVO_LOG_E(TAG, "Invalid packet length: %u > %lu", static_cast<unsigned>(n),
                       static_cast<unsigned long>(kermit->max_packet_length));
            return fail_rx(kermit);
        }
        if (n < 3) {
            // A blank (extended) or a control character: receivers answer
            // with normal packets only.
            MIVO_LOG_E(TAG, "Invalid packet length: %d < 3", n);
            return fail_rx(kermit);
        }
        rx.len = static_cast<size_t>(n - 3);
        rx.received = 0;
        rx.state = KERMIT_PACKET_STATE_WAIT_SEQ;
        return true;
    }
    case KERMIT_PACKET_STATE_WAIT_SEQ:
        rx.seq = unchar(c);
        rx.state = KERMIT_PACKET_STATE_WAIT_TYPE;
        return true;
    case KERMIT_PACKET_STATE_WAIT_TYPE:
        rx.type = c;
        rx.state = rx.len > 0 ? KERMIT_PACKET_STATE_WAIT_CONTENTS : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CONTENTS:
        if (c == kEnd) {
            MIVO_LOG_E(TAG, "Packet ended early");
            return fail_rx(kermit);
        }
        rx.contents[rx.received++] = c;
        if (--rx.len == 0) rx.state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
        // Kept but not compared: the bootloader's answers are taken as they
        // come, and a broken one fails by its length, sequence or type.
        rx.checksum = static_cast<uint16_t>(unchar(c));
        rx.state = KERMIT_PACKET_STATE_WAIT_END;
        return true;
    case KERMIT_PACKET_STATE_WAIT_END: {
        if (c != kEnd) {
            MIVO_LOG_E(TAG, "Invalid end of packet");
            return fail_rx(kermit);
        }
        rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
        const bool processed = kermit_process_packet(kermit);
        rx.received = 0;
        if (!processed) return fail_rx(kermit);
        return true;
    }
    default:
        MIVO_LOG_E(TAG, "Error state");
        MIVO_LOG_E(TAG, "Invalid state: %d", static_cast<int>(rx.state));
        return false;
    }
}

}  // namespace

extern "C" {

uint8_t kermit_checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i++) sum += data[i];
    return tochar((sum + ((sum & 0xC0U) >> 6)) & 0x3FU);
}

kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
    mivo_check(io != nullptr && io->src_file_read != nullptr && io->comms_send != nullptr);
    kermit_t* kermit = static_cast<kermit_t*>(malloc(sizeof(kermit_t)));
    kermit->io = *io;
    kermit->io_context = context;
    kermit->source = nullptr;
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(kermit_t* kermit) {
    mivo_check(kermit != nullptr);
    kermit_reset_state(kermit);
    free(kermit);
}

void kermit_reset_state(kermit_t* kermit) {
    mivo_check(kermit != nullptr);
    kermit->seq_counter = 0;
    kermit->max_packet_length = KERMIT_MAX_PACKET_LENGTH;
    kermit->max_ext_packet_length = KERMIT_MAX_EXT_PACKET_LENGTH;
    memset(&kermit->rx, 0, sizeof(kermit->rx));
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
    free(kermit->source);
    kermit->source = nullptr;
    kermit->source_capacity = 0;
    kermit->source_length = 0;
    kermit->source_ended = false;
}

bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds) {
    mivo_check(kermit != nullptr);
    mivo_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
    const uint8_t init[kInitDataLength] = {
        tochar(kermit->max_packet_length),
        tochar(timeout_seconds),
        tochar(0),  // no padding
        0x40,       // padding character: the control form of NUL
        tochar(13),  // end of line: carriage return
        kQuote,
        'N',  // no 8th-bit prefixing
        '1',  // type-1 block check
        ' ',  // no repeat counts
        tochar(2),  // capabilities: long packets
        tochar(0),  // no sliding windows
        tochar(kermit->max_ext_packet_length / 95U),
        tochar(kermit->max_ext_packet_length % 95U),
    };
    return kermit_tx_and_release_packet(kermit,
                                        kermit_create_packet(kermit, KERMIT_PACKET_TYPE_INIT, init, sizeof(init)));
}

bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length) {
    mivo_check(kermit != nullptr && data != nullptr && length > 0);
    for (size_t i = 0; i < length; i++) {
        if (!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}

bool kermit_is_active(kermit_t* kermit) {
    mivo_check(kermit != nullptr);
    return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}

kermit_file_transfer_state_t kermit_get_transfer_state(kermit_t* kermit) {
    mivo_check(kermit != nullptr);
    return kermit->file_transfer_state;
}

uint32_t kermit_get_max_packet_length(kermit_t* kermit) {
    mivo_check(kermit != nullptr);
    return kermit->max_packet_length;
}

uint32_t kermit_get_max_ext_packet_length(kermit_t* kermit) {
    mivo_check(kermit != nullptr);
    return kermit->max_ext_packet_length;
}

}  // extern "C"
