// A received PD frame through the sink's parser: the frame check, the
// GoodCRC decision and the capability parser, with what each promises.
#include <usb_pd/pd_message.h>

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64) return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    (void)pd_msg_needs_goodcrc(size ? data : nullptr, length);
    PowerUsbPdCapability caps;
    memset(&caps, 0xA5, sizeof caps);
    PowerUsbPdCapability before = caps;
    bool framed = pd_frame_length_ok(size ? data : nullptr, length);
    uint8_t objects = pd_msg_parse_capabilities(size ? data : nullptr, length, &caps);
    if (!framed) {
        // Nothing is read from a frame whose length does not match its header.
        if (objects != 0 || memcmp(&caps, &before, sizeof caps) != 0) __builtin_trap();
        return 0;
    }
    uint16_t raw = pd_frame_header(data);
    PdHeaderSop0 h = pd_header_decode(raw);
    if (pd_header_encode(&h) != raw) __builtin_trap();
    if (objects != h.nb_objects) __builtin_trap();
    if (objects == 0) {
        if (memcmp(&caps, &before, sizeof caps) != 0) __builtin_trap();
        return 0;
    }
    if (caps.cap_number > objects || caps.cap_number > POWER_USB_PD_CAP_MAX) __builtin_trap();
    uint8_t last_id = 0;
    for (uint8_t i = 0; i < caps.cap_number; i++) {
        const PowerUsbPdCap& c = caps.cap[i];
        if (c.current_max > 3000) __builtin_trap();
        if (c.pdo_id <= last_id || c.pdo_id > objects) __builtin_trap();
        if (c.is_fixed && c.voltage_min != c.voltage_max) __builtin_trap();
        last_id = c.pdo_id;
    }
    return 0;
}
