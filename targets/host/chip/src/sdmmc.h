// SDMMC1: the SD/MMC host with its command path, data path, FIFO and
// internal DMA, in front of a card model (sd_bus.h).
//
// Principle of operation
// ----------------------
// Writing CMD with CPSMEN sends the command to the card at once and keeps
// its answer; the flags (CMDSENT, CMDREND, CCRCFAIL, CTIMEOUT) rise when the
// command's bits have crossed the bus at the card clock (an event). A
// response with busy keeps BUSYD0 up until the card's busy time ends
// (BUSYD0END), or until the data timer runs out (DTIMEOUT).
//
// The data path is armed by DCTRL.DTEN or by a command with CMDTRANS and
// starts when a command's response has arrived. With the internal DMA, the
// whole transfer is one event at its end: the card's latency plus every
// block's bus time (start bit, data on 1, 4 or 8 lines, CRC, end bit); card
// to host data lands in RAM then, host to card data is taken from RAM then.
// Without the DMA (small register reads), words enter the FIFO one by one
// at the bus rate; with hardware flow control the clock stops while the
// FIFO is full. DATAEND, DBCKEND, DCRCFAIL and DTIMEOUT follow what the card
// did. The interrupt line is (STA & MASK) != 0.
//
// The card clock is the kernel clock (RCC_CCIPR2.SDMMCSEL: PLL1 P, else the
// 48 MHz clock ICLK) divided by 2 * CLKDIV (CLKDIV 0: undivided). Without
// the AHB2 clock (SDMMC1EN) the block reads 0 and ignores writes; while its
// reset is held it returns to reset values.
#pragma once

#include <vector>

#include "model_base.h"
#include "sd_bus.h"

namespace vantrel_chip {

class Sdmmc : public WordPeripheral {
public:
    Sdmmc();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    uint64_t read_address(uint32_t offset) override;
    void write_address(uint32_t offset, uint64_t value) override;
    // Between runs events are gone already: cancel_events false.
    void reset(bool cancel_events);
    void reset_if_held();

    SdBusDevice* card = nullptr;
    SdBusSettings bus() const;
    uint32_t kernel_hz() const;

private:
    bool clocked() const;
    uint32_t sta();
    void update_irq();
    void send_command(uint32_t cmd);
    static void command_done(void* self);
    void finish_command();
    static void busy_done(void* self);
    void arm_data(uint64_t at_ns);
    void start_data(uint64_t at_ns);
    static void data_done(void* self);
    void finish_data();
    void abort_data();
    void advance_fifo();
    uint64_t clocks_ns(uint64_t clocks) const;
    uint64_t next_change_ns() const;
    void cancel_events();

    // registers
    uint32_t power_ = 0, clkcr_ = 0, arg_ = 0, cmdr_ = 0, respcmd_ = 0, dtimer_ = 0, dlen_ = 0, dctrl_ = 0;
    uint32_t mask_ = 0, acktime_ = 0, idmactrl_ = 0, idmabsize_ = 0, idmalar_ = 0, idmabar_ = 0;
    uint64_t idmabase_ = 0;
    uint32_t resp_[4] = {0, 0, 0, 0};
    uint32_t flags_ = 0;  // the static flags of STA
    bool line_ = false;
    PollWatch poll_;

    // command path
    VcpuEventId cmd_ev_ = 0;
    uint64_t cmd_end_ns_ = 0;
    SdResponse pending_{};
    uint32_t pending_flag_ = 0;
    bool pending_busy_ = false;
    VcpuEventId busy_ev_ = 0;
    bool busy_ = false;

    // data path
    enum class Dpsm { Idle, Armed, Transfer };
    Dpsm dpsm_ = Dpsm::Idle;
    bool rx_ = false;            // card to host
    bool dma_ = false;           // the internal DMA moves the data
    bool armed_by_command_ = false;
    uint64_t armed_ns_ = 0;      // when the data timer started
    uint64_t data_start_ns_ = 0, data_end_ns_ = 0;
    uint32_t data_end_flag_ = 0;  // DATAEND, DCRCFAIL, DTIMEOUT or IDMATE at data_end_ns_
    uint32_t data_good_ = 0;      // bytes that arrive intact
    uint32_t data_len_ = 0, block_size_ = 0;
    VcpuEventId data_ev_ = 0;
    std::vector<uint8_t> buffer_;
    // FIFO mode (no DMA): words of buffer_ arriving over time
    uint32_t fifo_words_total_ = 0, fifo_in_ = 0, fifo_out_ = 0;
    uint64_t fifo_next_ns_ = 0, word_ns_ = 0;
};

}  // namespace vantrel_chip
