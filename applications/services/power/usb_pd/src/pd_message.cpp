/*
 * Packs and unpacks the 16-bit SOP header, checks that a received frame's length matches its
 * header, decides which received messages get a GoodCRC, turns Source_Capabilities objects into
 * PowerUsbPdCap entries and builds Request data objects. A frame is a little-endian header
 * followed by 4-byte little-endian objects, so object i starts at byte 2 + 4i.
 * pd_msg_parse_capabilities calls pd_frame_length_ok first, and only after that does object_at
 * read, so no read goes past the counted objects.
 */
#include <usb_pd/pd_message.h>

#include <string.h>

namespace {
// Both decoders cap a capability's current here, so no entry ever offers more than 3 A even when
// the source's field encodes more.
constexpr uint32_t kMaxCurrentMa = 3000;
constexpr uint32_t kRdoNoUsbSuspend = 1UL << 24;
constexpr uint32_t kRdoUsbComm = 1UL << 25;

// Reads data object index without any bounds check, so the caller must already have matched the
// frame length to the header's object count.
uint32_t object_at(const uint8_t* data, uint32_t index) {
    const uint8_t* p = data + 2 + 4 * index;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
}  // namespace

extern "C" {

PdHeaderSop0 pd_header_decode(uint16_t raw) {
    PdHeaderSop0 h;
    h.msg_type = (uint8_t)(raw & 0x1FU);
    h.data_role = (uint8_t)((raw >> 5) & 1U);
    h.revision = (uint8_t)((raw >> 6) & 3U);
    h.power_role = (uint8_t)((raw >> 8) & 1U);
    h.msg_id = (uint8_t)((raw >> 9) & 7U);
    h.nb_objects = (uint8_t)((raw >> 12) & 7U);
    h.extended = (uint8_t)((raw >> 15) & 1U);
    return h;
}

uint16_t pd_header_encode(const PdHeaderSop0* h) {
    return (uint16_t)((h->msg_type & 0x1FU) | (uint32_t)(h->data_role & 1U) << 5 | (uint32_t)(h->revision & 3U) << 6 |
                      (uint32_t)(h->power_role & 1U) << 8 | (uint32_t)(h->msg_id & 7U) << 9 |
                      (uint32_t)(h->nb_objects & 7U) << 12 | (uint32_t)(h->extended & 1U) << 15);
}

uint16_t pd_frame_header(const uint8_t* data) { return (uint16_t)(data[0] | data[1] << 8); }

// The object count is 3 bits, so the longest valid frame is 2 + 4 * 7 = 30 bytes, which is
// PD_FRAME_MAX. For example, a header counting two objects passes only at length 10.
bool pd_frame_length_ok(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < 2 || length > PD_FRAME_MAX) return false;
    PdHeaderSop0 h = pd_header_decode(pd_frame_header(data));
    return length == 2U + 4U * h.nb_objects;
}

// Accepts only messages sent with the source power role and the DFP data role. An extended message
// is always acknowledged. Control type 0 and type 1 (GoodCRC itself) are not, and neither is any
// type above 24.
bool pd_msg_needs_goodcrc(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < 2) return false;
    PdHeaderSop0 h = pd_header_decode(pd_frame_header(data));
    if (h.power_role != PdPowerRoleSrc || h.data_role != PdDataRoleDFP) return false;
    if (h.nb_objects == 0 && !h.extended) return h.msg_type >= PdMsgGotoMin && h.msg_type <= PdMsgGetRevision;
    if (h.extended) return true;
    return (h.msg_type >= PdMsgSourceCaps && h.msg_type <= PdMsgRevision) || h.msg_type == PdMsgVendor;
}

uint8_t pd_msg_parse_capabilities(const uint8_t* data, uint32_t length, PowerUsbPdCapability* caps) {
    if (!pd_frame_length_ok(data, length) || caps == nullptr) return 0;
    PdHeaderSop0 h = pd_header_decode(pd_frame_header(data));
    if (h.nb_objects == 0) return 0;
    uint8_t kept = 0;
    // Entries are packed into cap in order, while pdo_id keeps each object's original position.
    // For example, fixed 5 V, then a battery object, then PPS gives cap[0] with pdo_id 1 and
    // cap[1] with pdo_id 3, cap_number 2, and a return value of 3.
    memset(caps->cap, 0, sizeof caps->cap);
    for (uint32_t i = 0; i < h.nb_objects; i++) {
        uint32_t pdo = object_at(data, i);
        PowerUsbPdCap entry = {};
        uint32_t type = pdo >> 30;
        if (type == 0) {
            // For a fixed object, bits 10-19 hold the voltage in 50 mV units and bits 0-9 hold the
            // current in 10 mA units. A current field of 300 gives 3000 mA, and a field of 500 is
            // also capped to 3000 mA.
            entry.voltage_min = entry.voltage_max = ((pdo >> 10) & 0x3FFU) * 50;
            uint32_t field = pdo & 0x3FFU;
            entry.current_max = field > 300 ? kMaxCurrentMa : field * 10;
            entry.is_fixed = true;
        } else if (type == 3 && ((pdo >> 28) & 3U) == 0) {
            entry.voltage_min = ((pdo >> 8) & 0xFFU) * 100;
            entry.voltage_max = ((pdo >> 17) & 0xFFU) * 100;
            uint32_t field = pdo & 0x7FU;
            entry.current_max = field > 60 ? kMaxCurrentMa : field * 50;
            entry.is_fixed = false;
        } else {
            continue;  // battery, variable and other augmented objects
        }
        entry.pdo_id = (uint8_t)(i + 1);
        caps->cap[kept++] = entry;
    }
    caps->cap_number = kept;
    return h.nb_objects;
}

// Operating and maximum current get the same value in 10 mA units, and the position goes in bits
// 28-31. For example, 1500 mA becomes 150 in both fields.
uint32_t pd_request_fixed(uint8_t position, uint32_t current_ma) {
    uint32_t units = (current_ma / 10) & 0x3FFU;
    return (uint32_t)(position & 0xFU) << 28 | kRdoNoUsbSuspend | kRdoUsbComm | units << 10 | units;
}

// The output voltage goes in bits 9-20 in 20 mV units and the current in bits 0-6 in 50 mA units.
// For example, 9000 mV becomes 450 and 2000 mA becomes 40.
uint32_t pd_request_pps(uint8_t position, uint32_t voltage_mv, uint32_t current_ma) {
    return (uint32_t)(position & 0xFU) << 28 | kRdoNoUsbSuspend | kRdoUsbComm | ((voltage_mv / 20) & 0xFFFU) << 9 |
           ((current_ma / 50) & 0x7FU);
}

}  // extern "C"
