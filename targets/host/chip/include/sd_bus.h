// The SD/MMC bus between the SDMMC1 model and a card or eMMC device model
// (host code only).
//
// Principle of operation
// ----------------------
// The bus is modelled at command level. The host model sends a command and
// gets the card's answer at once; it then charges the command's bus time
// itself (bits at the card clock) and raises its flags when that time has
// passed. Data works the same way: after a command that starts a data phase
// the host model pulls (card to host) or pushes (host to card) whole blocks
// and charges their bus time plus the latency the card reports. The card
// keeps its own notion of busy (DAT0 held low while it programs) as a virtual
// time, which the host reads for its BUSYD0 flag.
//
// Every call carries the bus settings the host runs at (clock, width), so a
// card sees a clock above what its current mode allows or a width it was not
// switched to, and answers with garbage as a real one would.
#pragma once

#include <stdint.h>

namespace vantrel_chip {

struct SdBusSettings {
    uint32_t clock_hz = 0;  // card clock (SDMMC_CK)
    uint8_t width = 1;      // 1, 4 or 8 data lines
    bool ddr = false;       // data on both clock edges
};

// What the card put on CMD.
struct SdResponse {
    bool answered = false;  // false: nothing came back (the host times out)
    bool crc_ok = true;     // false: a response that fails its CRC check (R3 carries no CRC)
    uint8_t index = 0;      // the response's command index field (63 for R2 and R3)
    // Short responses in r[0]; long ones (CID, CSD) r[0] = bits 127:96 ...
    // r[3] = bits 31:0 of the register.
    uint32_t r[4] = {0, 0, 0, 0};
    bool busy = false;  // R1b: the card holds DAT0 low after the response (see busy_until_ns)
};

enum class SdDataStatus {
    Ok,        // all bytes moved
    CrcError,  // a block arrived (or was acknowledged) with a bad CRC
    NoData,    // the card sends nothing (more): the host's data timer runs out
};

struct SdDataResult {
    SdDataStatus status = SdDataStatus::NoData;
    uint32_t bytes = 0;       // bytes moved correctly before the status applies
    uint64_t latency_ns = 0;  // card time before the first block (access time) or between blocks
};

class SdBusDevice {
public:
    virtual ~SdBusDevice() = default;
    // A command on CMD. `app` is not given: the card tracks CMD55 itself.
    virtual SdResponse command(uint8_t index, uint32_t arg, const SdBusSettings& bus) = 0;
    // Card to host: the next `size` bytes of the data phase the last command
    // started (whole blocks of the phase's block size, or the whole register
    // for SCR, SD status, switch status and EXT_CSD).
    virtual SdDataResult read_data(uint8_t* out, uint32_t size, const SdBusSettings& bus) = 0;
    // Host to card: the next `size` bytes (whole blocks) of a write phase.
    virtual SdDataResult write_data(const uint8_t* in, uint32_t size, const SdBusSettings& bus) = 0;
    // Until when DAT0 is held low (programming, a switch); UINT64_MAX when the
    // busy never ends; 0 or a past time when the card is not busy.
    virtual uint64_t busy_until_ns() const = 0;
};

// Plugs a card into the SDMMC1 slot (nullptr: the slot is empty). The card
// stays owned by the caller and must outlive its use.
void chip_sdmmc_attach(SdBusDevice* card);
SdBusDevice* chip_sdmmc_card();

// What the SDMMC1 model runs at now, for tests: the card clock from the kernel
// clock and CLKCR (0 while the peripheral is off or unpowered) and the bus width.
SdBusSettings chip_sdmmc_bus();

}  // namespace vantrel_chip
