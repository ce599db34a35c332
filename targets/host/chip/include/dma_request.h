// GPDMA1's inputs from the peripherals: request lines (CTR2.REQSEL), each a
// level a peripheral holds up while it wants data moved, and trigger inputs
// (CTR2.TRIGSEL), each a single event. Chip models and device models that
// stand where a peripheral of the chip would drive them through these calls.
#pragma once

namespace vantrel_chip {

// Request lines of the board's peripherals.
enum : unsigned {
    kGpdmaReqSpi1Rx = 6,
    kGpdmaReqSpi1Tx = 7,
    kGpdmaReqSpi2Rx = 8,
    kGpdmaReqSpi2Tx = 9,
    kGpdmaReqOctospi1 = 40,
    kGpdmaReqUcpd1Tx = 90,
    kGpdmaReqUcpd1Rx = 91,
    kGpdmaRequests = 128,
};
// Trigger inputs wired on this board.
enum : unsigned {
    kGpdmaTrigTim5Trgo = 46,
    kGpdmaTriggers = 64,
};
// A memory-to-memory block (software request) takes this long per byte.
constexpr unsigned kGpdmaMemoryNsPerByte = 2;

void chip_dma_request(unsigned reqsel, bool active);
void chip_dma_trigger(unsigned trigsel);

}  // namespace vantrel_chip
