// The embedded flash controller (FLASH): access control, key sequences and
// locks, page erase, quad-word and burst programming of the flash memory, the
// option bytes, and the operation times of the part.
//
// Principle of operation
// ----------------------
// Erase, programming and option-byte operations start on the register write
// (STRT, the store that completes a quad-word or a burst, OPTSTRT), raise BSY
// and end by a device event after the datasheet time; the event applies the
// change to the flash memory and drops BSY. The firmware writes programming
// data through vantrel_flash_write64() (the host form of a 64-bit store into
// the flash memory): stores collect in the write buffer (WDW) until a whole
// quad-word (PG) or burst of eight quad-words (PG and BWR) is in. Polling NSSR
// while an operation runs lets virtual time jump to its end.
//
// Operation times, the typical values of the STM32U5 datasheet:
//   page erase (8 KiB)                 1.5 ms
//   quad-word programming (16 bytes)   118 µs
//   burst programming (128 bytes)      338 µs   (a whole page, 64 bursts: 21.6 ms)
//   option-byte programming            1.62 ms  (no datasheet figure: a page erase
//                                                plus one quad-word)
//
// Rules the model enforces (reference-manual behaviour, simplified):
//   - NSCR is read-only while LOCK is set; LOCK clears after KEY1, KEY2 in
//     NSKEYR, OPTLOCK after OPTKEY1, OPTKEY2 in OPTKEYR (with LOCK clear). A
//     wrong key keeps the register locked until the next reset. Setting LOCK
//     also sets OPTLOCK.
//   - Starting anything with an error flag still set, STRT with PER and PG
//     both set or without PER, a store without PG, with PER, while locked or
//     busy: PGSERR, nothing happens.
//   - A store that is not the next 8 bytes of an aligned quad-word (burst:
//     of an aligned 128-byte block): PGAERR, the buffered data is dropped.
//   - A page number beyond the bank: PGSERR.
//   - Programming a quad-word that is not blank (all 1) with anything but
//     zeros: PROGERR at the end, the memory keeps its content.
//   - EOP is set at the end of a successful operation only while EOPIE is set.
//   - Writing 1 to an error flag while data waits (WDW) drops that data.
//   - A store beyond the part's flash size is a precise bus fault.
//   - OPTR can be written with both locks open; OPTSTRT stores it (it then
//     survives resets and power cycles); OBL_LAUNCH resets the board.
#pragma once

#include <functional>

#include "model_base.h"

namespace vantrel_chip {

constexpr uint64_t kFlashPageEraseNs = 1500000;
constexpr uint64_t kFlashQuadWordNs = 118000;
constexpr uint64_t kFlashBurstNs = 338000;
constexpr uint64_t kFlashOptionNs = 1618000;
constexpr uint32_t kFlashPageBytes = 8192;

class FlashController : public WordPeripheral {
public:
    // System reset: registers to reset values, OPTR from the stored option
    // bytes, any operation in flight abandoned.
    void reset(uint16_t size_kib, const FlashFault& fault, const FlashWeakCell& weak_cell);
    uint32_t read32(uint32_t offset) override;
    uint32_t peek32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    // A 64-bit store of the firmware at `offset` from the flash base.
    void store64(uint64_t offset, uint64_t value);

    uint32_t option_bytes = 0;  // as stored; persistent
    ChipFlashCounters counters;
    std::function<void()> operation_observer;

private:
    enum class Op { None, Erase, Program, Options };
    bool busy() const { return op_ != Op::None || busy_forever_; }
    bool data_waiting() const { return buffered_ > 0 || data_waits_forever_; }
    void set_cr(uint32_t value);
    // Counts an operation and applies the fault switch; false when the
    // operation must not start.
    bool begin(Op op, uint64_t duration_ns);
    void start_program();
    static void on_end(void* self);
    void finish();
    void weak_cell_touch(uint64_t begin, uint64_t end, bool erase);
    uint64_t flash_bytes() const { return uint64_t{size_kib_} * 1024; }

    uint32_t acr_ = 0, nssr_ = 0, nscr_ = 0, optr_ = 0;
    uint32_t boot0_ = 0, boot1_ = 0;
    int key_step_ = 0, opt_key_step_ = 0;
    bool keys_blocked_ = false, opt_keys_blocked_ = false;
    uint16_t size_kib_ = 4096;
    FlashFault fault_;
    FlashWeakCell weak_cell_;
    uint32_t unlocks_ = 0, operations_ = 0;

    Op op_ = Op::None;
    bool busy_forever_ = false, data_waits_forever_ = false;
    VcpuEventId end_event_ = 0;
    uint64_t end_ns_ = 0;
    uint32_t end_flags_ = 0;  // error flags the running operation ends with
    bool end_applies_ = true;
    uint64_t target_ = 0, target_size_ = 0;  // flash range of the running operation
    std::array<uint8_t, 128> buffer_{};
    uint64_t buffer_at_ = 0;
    uint32_t buffered_ = 0;
    PollWatch poll_;
};

}  // namespace vantrel_chip
