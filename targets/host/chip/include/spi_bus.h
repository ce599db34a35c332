// The SPI buses between the SPI1/SPI2 models and the device models on them
// (host code only).
//
// The bus is modelled frame by frame: the controller model charges each
// frame's clocks at the rate its prescaler gives and hands the frame to every
// device on the bus when its last bit has crossed the wire. Chip selects are
// ordinary GPIO outputs of the firmware: a device watches its own select
// (chip_gpio_drive / chip_gpio_watch in chip.h) and ignores frames while it
// is not selected.
#pragma once

#include <stdint.h>

namespace vantrel_chip {

// How the frame crossed the wire.
struct SpiWire {
    uint8_t bits = 8;        // frame size, 4..32
    bool cpol = false;       // clock idles high
    bool cpha = false;       // data sampled on the second edge
    bool lsb_first = false;  // what the controller was set to (already undone in `mosi`)
    uint32_t bit_rate_hz = 0;
    uint64_t end_ns = 0;     // virtual time of the frame's last bit
};

class SpiBusDevice {
public:
    virtual ~SpiBusDevice() = default;
    // A frame crossed the bus. `mosi` holds the bits in wire order, the first
    // bit sent as the most significant of `wire.bits` (a device that expects
    // MSB first reads the byte the firmware wrote). A device that drives MISO
    // for this frame stores its bits in *miso and returns true.
    virtual bool spi_frame(uint32_t mosi, const SpiWire& wire, uint32_t* miso) = 0;
};

// Devices on SPI1 or SPI2 (`spi` 1 or 2); several may share a bus.
// nullptr-safe; attach twice is ignored.
void chip_spi_attach(int spi, SpiBusDevice* device);
void chip_spi_detach(int spi, SpiBusDevice* device);

struct ChipSpiStats {
    uint64_t frames = 0;        // frames that crossed the wire since the chip opened
    uint64_t lost_frames = 0;   // written with the FIFO full, or cut off by clearing SPE mid-frame
    uint64_t overruns = 0;      // frames received with the RX FIFO full (OVR)
    uint32_t max_bit_rate_hz = 0;
};
ChipSpiStats chip_spi_stats(int spi);

}  // namespace vantrel_chip
