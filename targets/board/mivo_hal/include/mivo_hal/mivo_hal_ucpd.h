// UCPD1 as a USB Type-C / Power Delivery sink: set-up, the CC lines, the
// receiver and the transmitter. The bytes of each frame move by GPDMA1 (two
// channels taken from the allocator at init: receive into the armed buffer,
// transmit from the message's buffer); the interrupt handler of the protocol
// layer calls mivo_hal_ucpd_irq, which reports the block's events.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Received ordered sets (RX_ORDSETR).
typedef enum {
    MivoHalUcpdOrdSetSop = 0,
    MivoHalUcpdOrdSetSop1 = 1,
    MivoHalUcpdOrdSetSop2 = 2,
    MivoHalUcpdOrdSetSop1Debug = 3,
    MivoHalUcpdOrdSetSop2Debug = 4,
    MivoHalUcpdOrdSetCableReset = 5,
} MivoHalUcpdOrdSet;

// What one interrupt found (flags already cleared).
typedef struct {
    bool typec_event;       // a Type-C event on either line
    uint8_t cc1, cc2;       // the voltage states of both lines (0..3)
    bool ordset_detected;   // a frame began; ordset tells which ordered set
    uint8_t ordset;
    bool rx_end;            // a frame ended: rx_len bytes, rx_error on a bad CRC
    bool rx_error;
    uint32_t rx_len;
    bool hard_reset_received;
    bool tx_sent, tx_discarded, tx_aborted, tx_underrun;
    bool hard_reset_sent;
} MivoHalUcpdIrq;

// Peripheral set-up as a sink: CC pins analog, UCPD1 and CRC clocks, the
// block's clock and timing fields, Type-C and Hard Reset interrupts, SOP and
// Hard Reset reception, dead-battery pull-downs off, the two GPDMA channels,
// block on, CC detection on both lines in sink mode, receive and transmit
// DMA on. Does not wait.
void mivo_hal_ucpd_init(void);
// Waits up to timeout_ms for the first Type-C event and clears it; false
// when none came (nothing on the CC lines).
bool mivo_hal_ucpd_wait_typec_event(uint32_t timeout_ms);
void mivo_hal_ucpd_get_cc_state(uint8_t* cc1, uint8_t* cc2);
// Type-C detectors of both lines on or off.
void mivo_hal_ucpd_set_detectors(bool enabled);
// The line the receiver and transmitter use (1 or 2).
void mivo_hal_ucpd_select_line(uint8_t line);
// Receiver and the interrupts of the message path (ordered set detected,
// message received, sent, discarded, aborted) on or off.
void mivo_hal_ucpd_rx_enable(bool enabled);
// Where the next frame's bytes go (at most capacity are kept; rx_len still
// counts all of them, and a frame longer than the buffer is an error).
void mivo_hal_ucpd_rx_arm(uint8_t* buffer, uint32_t capacity);
// Starts sending an SOP frame from buffer (which must stay untouched until
// the frame is sent, discarded or aborted). Safe from the interrupt handler.
void mivo_hal_ucpd_tx_start(const uint8_t* buffer, uint32_t length);
void mivo_hal_ucpd_send_hard_reset(void);
// Interrupt work: see above.
void mivo_hal_ucpd_irq(MivoHalUcpdIrq* out);

#ifdef __cplusplus
}
#endif
