// USB Power Delivery messages as the sink reads and writes them: the SOP
// header, the frame check, which messages need a GoodCRC, the parser of a
// source's capabilities and the request objects.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_USB_PD_CAP_MAX 7
#define PD_FRAME_MAX 30  // header and seven 32-bit objects

typedef struct {
    uint32_t voltage_min;  // mV
    uint32_t voltage_max;  // mV
    uint32_t current_max;  // mA
    uint8_t pdo_id;        // 1-based position of the object in the source's message
    bool is_fixed;
} PowerUsbPdCap;

typedef struct {
    uint32_t passive_mode_current;  // mA: the Type-C current
    uint8_t cap_number;             // usable capabilities, up to 7
    uint8_t cc_line;                // 0 none, 1 CC1, 2 CC2
    uint8_t cap_id_current;         // object position of the accepted capability, 0 none
    PowerUsbPdCap cap[POWER_USB_PD_CAP_MAX];
} PowerUsbPdCapability;

typedef enum { PdDataRoleUFP = 0, PdDataRoleDFP = 1 } PdDataRole;
typedef enum { PdRevision10 = 0, PdRevision20 = 1, PdRevision30 = 2 } PdRevision;
typedef enum { PdPowerRoleSnk = 0, PdPowerRoleSrc = 1 } PdPowerRole;

// Control messages (no data objects).
typedef enum {
    PdMsgGoodCrc = 1,
    PdMsgGotoMin = 2,
    PdMsgAccept = 3,
    PdMsgReject = 4,
    PdMsgPing = 5,
    PdMsgPsRdy = 6,
    PdMsgGetSourceCap = 7,
    PdMsgGetSinkCap = 8,
    PdMsgDrSwap = 9,
    PdMsgPrSwap = 10,
    PdMsgVconnSwap = 11,
    PdMsgWait = 12,
    PdMsgSoftReset = 13,
    PdMsgDataReset = 14,
    PdMsgDataResetComplete = 15,
    PdMsgNotSupported = 16,
    PdMsgGetSourceCapExtended = 17,
    PdMsgGetStatus = 18,
    PdMsgFrSwap = 19,
    PdMsgGetPpsStatus = 20,
    PdMsgGetCountryCodes = 21,
    PdMsgGetSinkCapExtended = 22,
    PdMsgGetSourceInfo = 23,
    PdMsgGetRevision = 24,
} PdControlMsg;

// Data messages.
typedef enum {
    PdMsgSourceCaps = 1,
    PdMsgRequest = 2,
    PdMsgBist = 3,
    PdMsgSinkCaps = 4,
    PdMsgBatteryStatus = 5,
    PdMsgAlert = 6,
    PdMsgGetCountryInfo = 7,
    PdMsgEnterUsb = 8,
    PdMsgEprRequest = 9,
    PdMsgEprMode = 10,
    PdMsgSourceInfo = 11,
    PdMsgRevision = 12,
    PdMsgVendor = 15,
} PdDataMsg;

// The 16-bit SOP message header, field by field.
typedef struct {
    uint8_t msg_type;    // bits 0-4
    uint8_t data_role;   // bit 5
    uint8_t revision;    // bits 6-7
    uint8_t power_role;  // bit 8
    uint8_t msg_id;      // bits 9-11
    uint8_t nb_objects;  // bits 12-14
    uint8_t extended;    // bit 15
} PdHeaderSop0;

PdHeaderSop0 pd_header_decode(uint16_t raw);
uint16_t pd_header_encode(const PdHeaderSop0* header);
// The first two bytes of a frame, little-endian.
uint16_t pd_frame_header(const uint8_t* data);

// A frame whose length is exactly the header and the objects it counts.
bool pd_frame_length_ok(const uint8_t* data, uint32_t length);
// An SOP message from a source in the DFP role that must be acknowledged:
// control types 2-24, data types 1-12 and 15.
bool pd_msg_needs_goodcrc(const uint8_t* data, uint32_t length);

// Reads a Source_Capabilities message into caps (its capability entries
// and cap_number; the other fields stay): fixed objects (voltage as minimum
// and maximum, current above 3 A taken as 3 A) and programmable ones (PPS,
// current above 3 A taken as 3 A) are kept with their positions, other
// objects are skipped. Returns how many objects the message carried (0: the
// message is to be ignored and caps are left alone). The frame must pass
// pd_frame_length_ok.
uint8_t pd_msg_parse_capabilities(const uint8_t* data, uint32_t length, PowerUsbPdCapability* caps);

// Request objects with "no USB suspend" and "USB communications capable".
uint32_t pd_request_fixed(uint8_t position, uint32_t current_ma);
uint32_t pd_request_pps(uint8_t position, uint32_t voltage_mv, uint32_t current_ma);

#ifdef __cplusplus
}
#endif
