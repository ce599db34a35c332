// The Si917 wireless coprocessor as the board sees it: a reset line (PA4), a
// boot-strap line (PC7) and a UART (USART2) to its ROM bootloader, which
// installs a firmware ("M4") or radio ("NWP") image received with Kermit.
//
// Principle of operation
// ----------------------
// The model watches both lines through the GPIO model. Driving PA4 low holds
// the chip in reset (everything it was doing stops); when PA4 is let go, the
// level of PC7 decides: driven low means the bootloader, anything else (high,
// or released to the chip's own pull-up) means normal mode, where the model
// says nothing. A power-on of the machine starts it in normal mode.
//
// The bootloader talks 8N1, at 115200 baud after reset. It prints its first
// prompt a boot time after the reset is let go and from then on prints each
// prompt only in answer to the key before it, one burst per answer starting
// answer_ns after that key, never more than kSi917MaxBurst bytes (the
// firmware's receive buffer is 512). The menu takes "b", "B" and "4" at any
// speed:
//
//   boot                   "\r\nSi917 Bootloader\r\nEnter 'U' to continue\r\n"
//   "U"                    the menu, ending "b Change UART Baud Rate\r\nEnter Next Command"
//   "b"                    the speed list, ending "5 115200\r\n"
//   speed key "0".."5"     the bootloader switches to 9600, 38400, 230400,
//                          460800, 921600 or 115200 baud; nothing is printed
//   first "U" at the new   0x55 (for the host's automatic baud detection)
//     speed
//   next "U"               "\r\nBaud Rate was updated successfully!"
//   a "U" that starts      the menu again, ending "Enter Next Command"
//     after that text
//   "B" / "4"              "\r\nEnter Wireless Image No(0-f)" / "\r\nEnter M4 Image No(1-f)"
//   slot "0".."f" / "1".."f"  "\r\nSend NWP firmware(*.rps) " / "\r\nSend MCU firmware(*.rps)"
//   Kermit transfer        a strict receiver (kermit_receiver.h), MAXLX 9024
//   install time later     "\r\nUpgradation Successful\r\n" or
//                          "\r\nUpgradation Failed\r\n", then "Enter Next Command"
//
// Every byte arrives as the bootloader's UART samples it at its own speed:
// a byte sent at another speed is garbled (the USART model garbles the other
// direction); garbled bytes and keys a prompt does not take get no answer.
// Extra "U"s while the speed change settles are ignored. A transfer that
// ends with a file installs it; an empty file, a transfer without a file or
// the install fault switch fail the install. A successful install replaces
// the image of its kind in memory and, when a state folder is given, in
// <state>/si917_firmware.rps or <state>/si917_radio.rps (written atomically,
// byte for byte the received file).
#pragma once

#include <chip.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kermit_receiver.h"

namespace vantrel_devices {

constexpr size_t kSi917MaxBurst = 256;

enum class Si917Image { Firmware, Radio };  // "M4" (key "4"), "NWP" (key "B")

// Points of the dialog, for fault switches that act at one of them.
enum class Si917Step {
    None,
    Banner,       // the first prompt after reset
    Menu,         // the menu after the first "U"
    BaudMenu,     // the speed list after "b"
    BaudAnswer,   // the 0x55 after the first "U" at the new speed
    BaudDone,     // "Baud Rate was updated successfully!"
    NextCommand,  // the menu after the speed change
    SlotPrompt,   // the image slot prompt
    SendPrompt,   // the prompt to start the Kermit upload
    Kermit,       // every Kermit reply
    Verdict,      // the install verdict
};

enum class Si917Chatter {
    None,
    Echo,    // from the speed key on, every byte received is echoed instead of answered
    Babble,  // from the speed key on, text streams out without end at the old speed
};

struct Si917Faults {
    // Bootloader sessions (entries into the bootloader since the model was
    // made, counted from 1) the switches below act in: the first `sessions`
    // ones, or every one when -1.
    int sessions = -1;
    Si917Step silent_from = Si917Step::None;  // says nothing from this point on
    Si917Step drop_byte_at = Si917Step::None; // this answer loses a byte in the middle of the text a host waits for
    int drop_kermit_reply = 0;                // with drop_byte_at = Kermit: which reply (0 = Send-Init ACK)
    int nak_packet = -1;                      // Kermit packet n (0 = Send-Init) gets a NAK instead of its ACK
    int wrong_seq_packet = -1;                // Kermit packet n is acknowledged with the next packet's number
    bool install_fails = false;               // the install ends with "Upgradation Failed"
    uint64_t late_verdict_ns = 0;             // the verdict comes this much after the install time
    Si917Chatter chatter = Si917Chatter::None;
};

struct Si917Config {
    std::string state_dir;                       // where installed images are kept ("" = in memory only)
    uint64_t boot_ns = 20000000;                 // reset let go -> first prompt
    uint64_t answer_ns = 100000;                 // a byte taken -> its answer starts (the bootloader's own latency)
    uint64_t install_ns = 3000000000ULL;         // end of the transfer -> verdict
    uint16_t max_extended = 9024;                // MAXLX of the Kermit receiver
    int serial_port = 1;                         // USART2
    int reset_port = 0, reset_pin = 4;           // PA4
    int boot_port = 2, boot_pin = 7;             // PC7
};

// One entry into the bootloader, as the model saw it.
struct Si917Session {
    uint64_t start_ns = 0;       // reset let go
    std::string keys;            // every byte taken outside the Kermit transfer, as decoded (garbled ones too)
    std::vector<uint32_t> bauds; // speeds switched to by the speed key, in order
    int image = -1;              // Si917Image chosen (-1 none)
    int slot = -1;               // slot key value
    bool transfer_done = false;  // the Kermit transfer ended with "B"
    std::string kermit_error;    // why the receiver refused the transfer ("" = it did not)
    int kermit_packets = 0;      // intact packets the receiver took
    int kermit_naks = 0;         // NAKs it sent
    std::string verdict;         // "Upgradation Successful", "Upgradation Failed" or ""
    uint64_t transfer_end_ns = 0, verdict_ns = 0;
};

class Si917 : public vantrel_chip::SerialPeer {
public:
    enum class Mode { Reset, Normal, Booting, Bootloader };

    explicit Si917(const Si917Config& config = {});
    ~Si917() override;
    Si917(const Si917&) = delete;
    Si917& operator=(const Si917&) = delete;

    // Reads the installed images from the state folder (missing files mean
    // no image). False with a reason when a file cannot be read.
    bool load(std::string* error);
    // After chip_open: takes the serial port and watches both lines; the chip
    // is then in normal mode as after power-on. detach() before chip_close.
    void attach();
    void detach();
    // A power-on of the board: normal mode, nothing pending.
    void power_on();

    void set_faults(const Si917Faults& faults) { faults_ = faults; }
    const Si917Faults& faults() const { return faults_; }
    void set_install_ns(uint64_t ns) { config_.install_ns = ns; }
    const Si917Config& config() const { return config_; }

    // ---- observation ----
    Mode mode() const { return mode_; }
    uint32_t baud() const { return baud_; }
    bool installed(Si917Image image) const { return has_[index(image)]; }
    const std::vector<uint8_t>& image(Si917Image image) const { return images_[index(image)]; }
    int installs() const { return installs_; }
    const std::vector<Si917Session>& sessions() const { return sessions_; }
    // Everything the bootloader sent, in order, and the largest single burst.
    const std::string& sent() const { return sent_; }
    size_t largest_burst() const { return largest_burst_; }
    // A file name in the state folder for an image kind.
    static const char* file_name(Si917Image image);

    void on_frame(int port, const vantrel_chip::SerialFrame& frame) override;

private:
    enum class Bl {
        WaitLeader,     // banner printed, waits for "U"
        Menu,           // waits for "b", "B" or "4"
        BaudMenu,       // waits for the speed key
        NewSpeed,       // waits for the first "U" at the new speed
        Confirm,        // waits for the next "U"
        ConfirmMenu,    // waits for a "U" after the success text
        Slot,           // waits for the slot key
        Kermit,         // transfer
        Installing,     // transfer over, verdict pending
        Dead,           // refused transfer, or chattering: no answers until reset
    };
    static int index(Si917Image image) { return image == Si917Image::Firmware ? 0 : 1; }
    static void pin_changed(void* self);
    static void boot_done(void* self);
    static void verdict_due(void* self);
    static void kermit_timer(void* self);
    static void babble_more(void* self);
    static void flush_due(void* self);
    void cancel_events();
    void enter_reset();
    void leave_reset();
    bool faulty() const;
    bool silent(Si917Step step) const;
    void say(Si917Step step, const std::string& text, bool marks_quiet = false);
    void say_bytes(Si917Step step, const std::vector<uint8_t>& bytes, bool marks_quiet = false);
    void take_key(uint8_t key, bool garbled, const vantrel_chip::SerialFrame& frame);
    void take_kermit(uint8_t byte);
    void finish_transfer();
    bool store(Si917Image image, const std::vector<uint8_t>& data);
    Si917Session& session() { return sessions_.back(); }

    Si917Config config_;
    Si917Faults faults_;
    bool attached_ = false;
    Mode mode_ = Mode::Normal;
    Bl bl_ = Bl::WaitLeader;
    bool in_reset_ = false;
    uint32_t baud_ = 115200;
    uint32_t old_baud_ = 115200;
    uint64_t quiet_after_ns_ = 0;  // end of the success text on the wire
    uint64_t boot_ev_ = 0, verdict_ev_ = 0, kermit_ev_ = 0, babble_ev_ = 0, out_ev_ = 0;
    struct Pending {
        uint64_t due_ns;
        std::vector<uint8_t> bytes;
        bool marks_quiet;  // the success text: "U"s after its end ask for the menu
    };
    std::deque<Pending> out_;
    uint64_t last_kermit_rx_ns_ = 0;
    int kermit_timeouts_ = 0;
    int kermit_replies_ = 0;
    Si917Image chosen_ = Si917Image::Firmware;
    bool echo_ = false;
    KermitReceiver receiver_;
    bool pending_ok_ = false;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> images_[2];
    bool has_[2] = {false, false};
    int installs_ = 0;
    std::vector<Si917Session> sessions_;
    std::string sent_;
    size_t largest_burst_ = 0;
};

}  // namespace vantrel_devices
