// A send-only Kermit: Send-Init, one file under a fixed name in
// extended-length data packets, end of file and break, one step per
// acknowledgement. It knows nothing of ports or files: the owner gives it a
// source reader and a sender, and feeds it every byte the receiver sends.
// Nothing is retransmitted and there is no timer here: the owner abandons the
// transfer when a feed fails or the receiver falls silent, and starts again
// after kermit_reset_state.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The name every file is sent under, whatever the source is called.
#define KERMIT_FILE_NAME "FIRMWA.RPS"

typedef enum {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_FILE = 'F',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
} kermit_packet_type_t;

typedef enum {
    KERMIT_PACKET_STATE_ERROR = 0,
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
} kermit_packet_state_t;

typedef enum {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

typedef struct {
    // Bytes read into `buffer` (at most `length`); 0 at the end of the source,
    // negative when the source failed (the transfer then fails: a short image
    // must never be announced as complete).
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    // Bytes accepted for sending; anything short of `length` fails the step.
    int32_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
} kermit_io_t;

typedef struct kermit_t kermit_t;

// Session defaults before the receiver answers, and the limits its answer is
// held to.
#define KERMIT_MAX_PACKET_LENGTH 94U
#define KERMIT_MAX_EXT_PACKET_LENGTH 9024U  // 94 * 95 + 94
#define KERMIT_MIN_PACKET_LENGTH 13U        // room for the file header
#define KERMIT_MIN_EXT_PACKET_LENGTH 30U

kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
void kermit_free(kermit_t* kermit);
void kermit_reset_state(kermit_t* kermit);
// Sends the Send-Init; the state must be IDLE.
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds);
// Feeds received bytes in order; false at the first byte that fails the
// transfer (and on every feed after that until a reset).
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);
bool kermit_is_active(kermit_t* kermit);
kermit_file_transfer_state_t kermit_get_transfer_state(kermit_t* kermit);
// The session limits in force (the receiver's once its answer was taken).
uint32_t kermit_get_max_packet_length(kermit_t* kermit);
uint32_t kermit_get_max_ext_packet_length(kermit_t* kermit);

// Type-1 block check over `length` bytes.
uint8_t kermit_checksum(const uint8_t* data, size_t length);

#ifdef __cplusplus
}
#endif
