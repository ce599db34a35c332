/*
 * Models the coprocessor's ROM bootloader dialog over a simulated UART and two watched GPIO lines.
 * pin_changed follows the reset line, and releasing it with the boot line low schedules boot_done,
 * which prints the banner in a session that leave_reset has just opened. From then on on_frame
 * decodes each byte at the bootloader's current baud_ and hands it to take_key for the menu, the
 * speed change and the slot, or to take_kermit for the file transfer. finish_transfer and
 * verdict_due then store the image and print the verdict. Output passes through say_bytes, which
 * applies the fault switches and queues bursts that flush_due sends answer_ns later. Pending
 * virtual-time events live in the *_ev_ fields, where 0 means none, and cancel_events clears them
 * all on reset and power-on.
 */
#include "si917.h"

#include <state_folder.h>

#include <vcpu.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vantrel_devices {
namespace {

// The speed restored on every power-on and every bootloader entry.
constexpr uint32_t kBootBaud = 115200;
// The speed keys of the bootloader's list.
constexpr uint32_t kSpeeds[6] = {9600, 38400, 230400, 460800, 921600, 115200};

const char kBanner[] = "\r\nSi917 Bootloader\r\nEnter 'U' to continue\r\n";
const char kMenu[] =
    "\r\nB Burn NWP Firmware\r\n"
    "4 Burn M4 Firmware\r\n"
    "b Change UART Baud Rate\r\n"
    "Enter Next Command";
const char kSpeedList[] = "\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n";
const char kBaudDone[] = "\r\nBaud Rate was updated successfully!";
const char kSlotRadio[] = "\r\nEnter Wireless Image No(0-f)";
const char kSlotFirmware[] = "\r\nEnter M4 Image No(1-f)";
const char kSendRadio[] = "\r\nSend NWP firmware(*.rps) ";
const char kSendFirmware[] = "\r\nSend MCU firmware(*.rps)";
const char kSuccess[] = "Upgradation Successful";
const char kFailure[] = "Upgradation Failed";
// Streamed repeatedly by the Babble chatter fault; the trailing NUL is never sent.
const char kBabble[] = "NWP trace: 0x0000 rx_q=3 tx_q=0 pwr=on clk=ok lnk=down retries=12345\r\n";

// Only lowercase letters count as hex digits, so 'A'..'F' are not slot keys.
bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Larger than any image the coprocessor's flash could hold.
constexpr size_t kMaxImageBytes = 64u << 20;


}  // namespace

const char* Si917::file_name(Si917Image image) {
    return image == Si917Image::Firmware ? "si917_firmware.rps" : "si917_radio.rps";
}

// This receiver configuration holds only until the first boot_done, which rebuilds it with the
// fault switches of its session.
Si917::Si917(const Si917Config& config) : config_(config) {
    KermitReceiverConfig rc;
    rc.max_extended = config_.max_extended;
    receiver_.set_config(rc);
}

// detach calls into the chip model, so it is skipped when the chip is already closed.
Si917::~Si917() {
    if (attached_ && vantrel_chip::chip_is_open()) detach();
}

// An empty state folder means images are kept in memory only, so nothing is read. A read failure
// stops the loop, and any image already read stays loaded. For each kind, has_ follows whether the
// file existed.
bool Si917::load(std::string* error) {
    if (config_.state_dir.empty()) return true;
    for (Si917Image image : {Si917Image::Firmware, Si917Image::Radio}) {
        std::string path = (std::filesystem::path(config_.state_dir) / file_name(image)).string();
        std::vector<uint8_t> bytes;
        bool exists = false;
        std::string why;
        if (!vantrel_chip::state_file_read(path, kMaxImageBytes, &bytes, &exists, &why)) {
            if (error != nullptr) *error = why;
            return false;
        }
        images_[index(image)] = std::move(bytes);
        has_[index(image)] = exists;
    }
    return true;
}

// power_on runs after the pin watch so that in_reset_ reflects how the reset line is actually
// driven.
void Si917::attach() {
    vantrel_chip::chip_serial_attach(config_.serial_port, this);
    vantrel_chip::chip_gpio_watch(config_.reset_port, config_.reset_pin, &Si917::pin_changed, this);
    attached_ = true;
    power_on();
}

// The serial port is released only if this model is still its peer, so another peer attached later
// is left alone.
void Si917::detach() {
    cancel_events();
    if (vantrel_chip::chip_serial_peer(config_.serial_port) == this)
        vantrel_chip::chip_serial_attach(config_.serial_port, nullptr);
    vantrel_chip::chip_gpio_watch(config_.reset_port, config_.reset_pin, nullptr, nullptr);
    attached_ = false;
}

void Si917::power_on() {
    cancel_events();
    // A board that powers on with the reset line already held low starts in Reset, and leaving it
    // later goes through leave_reset. Sessions, images and counters are kept.
    in_reset_ = attached_ && vantrel_chip::chip_gpio_drive(config_.reset_port, config_.reset_pin) ==
                                 vantrel_chip::PinDrive::Low;
    mode_ = in_reset_ ? Mode::Reset : Mode::Normal;
    bl_ = Bl::WaitLeader;
    baud_ = old_baud_ = kBootBaud;
    echo_ = false;
}

void Si917::cancel_events() {
    // Clearing out_ here means that answers queued before a reset never reach the wire.
    for (uint64_t* ev : {&boot_ev_, &verdict_ev_, &kermit_ev_, &babble_ev_, &out_ev_}) {
        if (*ev != 0) vcpu_event_cancel(*ev);
        *ev = 0;
    }
    out_.clear();
}

// A negative sessions count makes every session faulty. Otherwise only the first n are: with
// sessions = 1, the first session (size 1) is faulty and the second (size 2) is not, and 0
// disables the faults.
bool Si917::faulty() const {
    return faults_.sessions < 0 || static_cast<int>(sessions_.size()) <= faults_.sessions;
}

// Steps are compared by enum order, so silent_from = SendPrompt also silences every Kermit reply
// and the verdict. Step None, used for echoes, is never silenced.
bool Si917::silent(Si917Step step) const {
    return faulty() && faults_.silent_from != Si917Step::None &&
           static_cast<int>(step) >= static_cast<int>(faults_.silent_from);
}

// ---- the two lines -------------------------------------------------------------

void Si917::pin_changed(void* self) {
    // Acts only when the level disagrees with in_reset_, so repeated callbacks at the same level
    // change nothing.
    auto* s = static_cast<Si917*>(self);
    bool low = vantrel_chip::chip_gpio_drive(s->config_.reset_port, s->config_.reset_pin) ==
               vantrel_chip::PinDrive::Low;
    if (low && !s->in_reset_) s->enter_reset();
    if (!low && s->in_reset_) s->leave_reset();
}

void Si917::enter_reset() {
    in_reset_ = true;
    cancel_events();
    mode_ = Mode::Reset;
    echo_ = false;
}

// The boot line is sampled only at this moment. Normal mode opens no session. In the bootloader
// case the session is appended before boot_done, so faulty() already counts it while booting.
void Si917::leave_reset() {
    in_reset_ = false;
    bool bootloader =
        vantrel_chip::chip_gpio_drive(config_.boot_port, config_.boot_pin) == vantrel_chip::PinDrive::Low;
    if (!bootloader) {
        mode_ = Mode::Normal;
        return;
    }
    mode_ = Mode::Booting;
    sessions_.emplace_back();
    session().start_ns = vcpu_time_ns();
    boot_ev_ = vcpu_event_schedule(vcpu_time_ns() + config_.boot_ns, &Si917::boot_done, this);
}

// Restarts the dialog at 115200 baud with a fresh Kermit receiver. The NAK and wrong-sequence
// switches are given to it only when this session is faulty.
void Si917::boot_done(void* self) {
    auto* s = static_cast<Si917*>(self);
    s->boot_ev_ = 0;
    s->mode_ = Mode::Bootloader;
    s->bl_ = Bl::WaitLeader;
    s->baud_ = s->old_baud_ = kBootBaud;
    s->echo_ = false;
    KermitReceiverConfig rc;
    rc.max_extended = s->config_.max_extended;
    if (s->faulty()) {
        rc.nak_packet = s->faults_.nak_packet;
        rc.wrong_seq_packet = s->faults_.wrong_seq_packet;
    }
    s->receiver_.set_config(rc);
    s->receiver_.reset();
    s->kermit_replies_ = 0;
    s->kermit_timeouts_ = 0;
    s->say(Si917Step::Banner, kBanner);
}

// ---- output -----------------------------------------------------------------------

// The text a host waits for in each answer: a dropped byte hits it.
static const char* awaited_text(Si917Step step) {
    // Returns nullptr for steps that have no awaited text, and say_bytes then drops the middle
    // byte instead.
    switch (step) {
        case Si917Step::Banner: return "Enter 'U'";
        case Si917Step::Menu: return "Change UART Baud Rate\r\n";
        case Si917Step::BaudMenu: return "5 115200\r\n";
        case Si917Step::BaudDone: return "Baud Rate was updated successfully!";
        case Si917Step::NextCommand: return "Enter Next Command";
        case Si917Step::SlotPrompt: return "Image No(";
        case Si917Step::SendPrompt: return "firmware(*.rps)";
        case Si917Step::Verdict: return "Upgradation ";
        default: return nullptr;
    }
}

void Si917::say(Si917Step step, const std::string& text, bool marks_quiet) {
    say_bytes(step, std::vector<uint8_t>(text.begin(), text.end()), marks_quiet);
}

// The drop lands in the middle of the awaited text. Example: for the banner, "Enter 'U'" is found
// and 9 / 2 = 4 is added, so the 'r' of "Enter" is removed. Without awaited text the byte at size
// / 2 goes, so the one-byte 0x55 answer loses its only byte.
void Si917::say_bytes(Si917Step step, const std::vector<uint8_t>& bytes, bool marks_quiet) {
    if (silent(step) || bytes.empty()) return;
    std::vector<uint8_t> out = bytes;
    if (faulty() && faults_.drop_byte_at != Si917Step::None && faults_.drop_byte_at == step &&
        (step != Si917Step::Kermit || kermit_replies_ == faults_.drop_kermit_reply)) {
        size_t at = out.size() / 2;
        if (const char* awaited = awaited_text(step)) {
            std::string text(out.begin(), out.end());
            size_t found = text.find(awaited);
            if (found != std::string::npos) at = found + std::strlen(awaited) / 2;
        }
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Counted after the drop check, so drop_kermit_reply 0 hits the first reply.
    if (step == Si917Step::Kermit) kermit_replies_++;
    // sent_ and largest_burst_ record the bytes after any drop, as they will go out on the wire.
    if (out.size() > largest_burst_) largest_burst_ = out.size();
    sent_.append(out.begin(), out.end());
    out_.push_back(Pending{vcpu_time_ns() + config_.answer_ns, std::move(out), marks_quiet});
    // At most one flush event is pending, set for the front burst; because answer_ns is constant,
    // the queue stays in due order.
    if (out_ev_ == 0) out_ev_ = vcpu_event_schedule(out_.front().due_ns, &Si917::flush_due, this);
}

// Sends every burst that is due. After the success text, the line's idle time is kept so that
// ConfirmMenu can tell repeated "U"s from a new request.
void Si917::flush_due(void* self) {
    auto* s = static_cast<Si917*>(self);
    s->out_ev_ = 0;
    uint64_t now = vcpu_time_ns();
    while (!s->out_.empty() && s->out_.front().due_ns <= now) {
        Pending& p = s->out_.front();
        vantrel_chip::chip_serial_send(s->config_.serial_port, p.bytes.data(), p.bytes.size(), s->baud_);
        if (p.marks_quiet) s->quiet_after_ns_ = vantrel_chip::chip_serial_line_idle_ns(s->config_.serial_port);
        s->out_.pop_front();
    }
    if (!s->out_.empty()) s->out_ev_ = vcpu_event_schedule(s->out_.front().due_ns, &Si917::flush_due, s);
}

// ---- input ------------------------------------------------------------------------

void Si917::on_frame(int port, const vantrel_chip::SerialFrame& frame) {
    (void)port;
    if (mode_ != Mode::Bootloader) return;  // in reset, booting or running its firmware: not listening
    vantrel_chip::SerialDecode d{};
    // A byte that does not decode as a frame at the bootloader's speed is dropped without an
    // answer.
    if (!vantrel_chip::serial_decode_frame(frame, baud_, vantrel_chip::SerialFormat{}, &d)) return;
    uint8_t byte = static_cast<uint8_t>(d.data & 0xFF);
    // Echo mode bypasses every dialog state; each byte still waits answer_ns, like any other
    // reply.
    if (echo_) {
        session().keys.push_back(static_cast<char>(byte));
        say_bytes(Si917Step::None, {byte});
        return;
    }
    switch (bl_) {
        case Bl::Kermit:
        case Bl::Installing: take_kermit(byte); return;
        case Bl::Dead: return;
        default: take_key(byte, d.framing_error, frame); return;
    }
}

void Si917::take_key(uint8_t key, bool garbled, const vantrel_chip::SerialFrame& frame) {
    // Every key is recorded, garbled ones too, before it is judged.
    session().keys.push_back(static_cast<char>(key));
    if (garbled) return;
    switch (bl_) {
        case Bl::WaitLeader:
            if (key != 'U') return;
            bl_ = Bl::Menu;
            say(Si917Step::Menu, kMenu);
            return;
        case Bl::Menu:
            if (key == 'b') {
                bl_ = Bl::BaudMenu;
                say(Si917Step::BaudMenu, kSpeedList);
            } else if (key == 'B' || key == '4') {
                chosen_ = key == 'B' ? Si917Image::Radio : Si917Image::Firmware;
                bl_ = Bl::Slot;
                say(Si917Step::SlotPrompt, key == 'B' ? kSlotRadio : kSlotFirmware);
            }
            return;
        case Bl::BaudMenu: {
            // Keys outside '0'..'5' are ignored, and the bootloader keeps waiting for a speed key.
            if (key < '0' || key > '5') return;
            uint32_t rate = kSpeeds[key - '0'];
            session().bauds.push_back(rate);
            old_baud_ = baud_;
            Si917Chatter chatter = faulty() ? faults_.chatter : Si917Chatter::None;
            // Babble leaves baud_ at the old speed, so the stream goes out at the speed the host
            // has just left.
            if (chatter == Si917Chatter::Babble) {
                bl_ = Bl::Dead;
                babble_more(this);
                return;
            }
            baud_ = rate;
            if (chatter == Si917Chatter::Echo) {
                echo_ = true;
                return;
            }
            // Nothing is printed at the switch, and the host must send "U" at the new speed.
            bl_ = Bl::NewSpeed;
            return;
        }
        case Bl::NewSpeed:
            if (key != 'U') return;
            bl_ = Bl::Confirm;
            say_bytes(Si917Step::BaudAnswer, {0x55});
            return;
        case Bl::Confirm:
            if (key != 'U') return;
            bl_ = Bl::ConfirmMenu;
            // If the success text is silenced, no text goes out and quiet starts now. Otherwise
            // UINT64_MAX ignores every "U" until flush_due records when the text ends.
            quiet_after_ns_ = silent(Si917Step::BaudDone) ? vcpu_time_ns() : UINT64_MAX;
            say(Si917Step::BaudDone, kBaudDone, true);
            return;
        case Bl::ConfirmMenu:
            // "U"s sent while the success text was still on the wire are the
            // host's repeats; the one after it asks for the menu.
            if (key != 'U' || frame.start_ns < quiet_after_ns_) return;
            bl_ = Bl::Menu;
            say(Si917Step::NextCommand, kMenu);
            return;
        case Bl::Slot: {
            bool radio = chosen_ == Si917Image::Radio;
            // M4 slots run from 1 to f and NWP slots from 0 to f; other keys are ignored.
            if (!is_hex_digit(key) || (!radio && key == '0')) return;
            session().image = index(chosen_);
            // 'a'..'f' map to 10..15.
            session().slot = key <= '9' ? key - '0' : key - 'a' + 10;
            bl_ = Bl::Kermit;
            // Starts the timeout clock even before the first packet arrives.
            last_kermit_rx_ns_ = vcpu_time_ns();
            say(Si917Step::SendPrompt, radio ? kSendRadio : kSendFirmware);
            return;
        }
        default: return;
    }
}

// Each byte is fed to the receiver on its own, and any reply it produces goes out as a Kermit
// step. While Installing, bytes are still fed and answered, but the state checks below are
// skipped.
void Si917::take_kermit(uint8_t byte) {
    std::vector<uint8_t> out;
    receiver_.feed(&byte, 1, &out);
    last_kermit_rx_ns_ = vcpu_time_ns();
    kermit_timeouts_ = 0;
    if (!out.empty()) say_bytes(Si917Step::Kermit, out);
    Si917Session& s = session();
    s.kermit_packets = receiver_.packets();
    s.kermit_naks = receiver_.naks();
    if (bl_ != Bl::Kermit) return;
    if (receiver_.state() == KermitReceiver::State::Failed) {
        s.kermit_error = receiver_.error();
        bl_ = Bl::Dead;
        return;
    }
    if (receiver_.state() == KermitReceiver::State::Done) {
        finish_transfer();
        return;
    }
    // Only one timer is armed at a time; kermit_timer re-arms itself for as long as the transfer
    // lasts.
    if (receiver_.in_transfer() && kermit_ev_ == 0)
        kermit_ev_ = vcpu_event_schedule(last_kermit_rx_ns_ + receiver_.sender_timeout_s() * 1000000000ULL,
                                         &Si917::kermit_timer, this);
}

// Can fire before the real deadline when bytes arrived after it was armed, and it then re-arms for
// the later time. Example: with a 5 s timeout armed at 0 and a byte at 3 s, the event at 5 s sees
// a due time of 8 s and re-arms for 8 s.
void Si917::kermit_timer(void* self) {
    auto* s = static_cast<Si917*>(self);
    s->kermit_ev_ = 0;
    if (s->bl_ != Bl::Kermit || !s->receiver_.in_transfer()) return;
    uint64_t due = s->last_kermit_rx_ns_ + s->receiver_.sender_timeout_s() * 1000000000ULL;
    uint64_t now = vcpu_time_ns();
    if (now >= due) {
        std::vector<uint8_t> out;
        s->receiver_.timeout(&out);
        if (!out.empty()) s->say_bytes(Si917Step::Kermit, out);
        s->session().kermit_naks = s->receiver_.naks();
        if (s->receiver_.state() == KermitReceiver::State::Failed) {
            s->session().kermit_error = s->receiver_.error();
            s->bl_ = Bl::Dead;
            return;
        }
        // After a timeout reply, the next wait is counted from now.
        s->last_kermit_rx_ns_ = now;
        due = now + s->receiver_.sender_timeout_s() * 1000000000ULL;
    }
    s->kermit_ev_ = vcpu_event_schedule(due, &Si917::kermit_timer, s);
}

void Si917::finish_transfer() {
    bl_ = Bl::Installing;
    if (kermit_ev_ != 0) vcpu_event_cancel(kermit_ev_), kermit_ev_ = 0;
    Si917Session& s = session();
    s.transfer_done = true;
    s.transfer_end_ns = vcpu_time_ns();
    const auto& files = receiver_.files();
    // Only the last received file is installed; no file, an empty file or the install fault gives
    // a failure.
    pending_ok_ = !files.empty() && !files.back().data.empty() && !(faulty() && faults_.install_fails);
    pending_ = files.empty() ? std::vector<uint8_t>{} : files.back().data;
    uint64_t late = faulty() ? faults_.late_verdict_ns : 0;
    verdict_ev_ = vcpu_event_schedule(vcpu_time_ns() + config_.install_ns + late, &Si917::verdict_due, this);
}

// The image is stored only when the transfer qualified, and a failed write also makes the verdict
// a failure. Either way the dialog returns to the menu.
void Si917::verdict_due(void* self) {
    auto* s = static_cast<Si917*>(self);
    s->verdict_ev_ = 0;
    bool ok = s->pending_ok_ && s->store(s->chosen_, s->pending_);
    s->pending_.clear();
    Si917Session& session = s->session();
    session.verdict = ok ? kSuccess : kFailure;
    session.verdict_ns = vcpu_time_ns();
    s->bl_ = Bl::Menu;
    s->say(Si917Step::Verdict, std::string("\r\n") + session.verdict + "\r\nEnter Next Command");
}

// Writes straight to the port, bypassing the out_ queue, answer_ns and largest_burst_. The next
// chunk is scheduled for when the line goes idle, so the stream has no gaps. It stops once the
// mode leaves Bootloader, and cancel_events removes the pending chunk.
void Si917::babble_more(void* self) {
    auto* s = static_cast<Si917*>(self);
    s->babble_ev_ = 0;
    if (s->mode_ != Mode::Bootloader) return;
    const size_t n = sizeof kBabble - 1;
    s->sent_.append(kBabble, n);
    vantrel_chip::chip_serial_send(s->config_.serial_port, reinterpret_cast<const uint8_t*>(kBabble), n, s->baud_);
    s->babble_ev_ = vcpu_event_schedule(vantrel_chip::chip_serial_line_idle_ns(s->config_.serial_port),
                                        &Si917::babble_more, s);
}

// The file is written before memory is updated, so a failed write leaves the in-memory image and
// the install count unchanged. An error from creating the folder is not checked here and shows up
// as a failed write.
bool Si917::store(Si917Image image, const std::vector<uint8_t>& data) {
    if (!config_.state_dir.empty()) {
        std::string error;
        std::error_code ec;
        std::filesystem::create_directories(config_.state_dir, ec);
        std::string path = (std::filesystem::path(config_.state_dir) / file_name(image)).string();
        if (!vantrel_chip::state_file_write(path, data.data(), data.size(), &error)) {
            std::fprintf(stderr, "si917: the installed image cannot be kept: %s\n", error.c_str());
            return false;
        }
    }
    images_[index(image)] = data;
    has_[index(image)] = true;
    installs_++;
    return true;
}

}  // namespace vantrel_devices
