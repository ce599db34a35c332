/*
 * Turns each `--fault NAME[:ARG]` text into settings on a FaultPlan. fault_parse splits the text
 * at its first colon, checks the argument with the local number helper and writes the matching
 * plan fields, and fault_help returns the list printed for `--fault help`. Repeated calls gather
 * several faults into one plan. The same name given twice keeps the last value, and flash-cell and
 * flash-flip both write flash_weak_cell, so whichever comes later wins.
 */
#include "faults.h"

#include <cstdlib>

namespace vantrel_sim {
namespace {

// Accepts only a whole unsigned number no larger than max. Base 0 lets strtoull read 0x hex and
// leading-zero octal, so "0x10" gives 16 and "010" gives 8.
bool number(const std::string& text, uint64_t max, uint64_t* out) {
    // Signs are refused up front because strtoull would turn "-1" into the largest unsigned value.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Any text left after the digits, as in "12ms", fails the whole argument.
    if (*end || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

const char* fault_help() {
    return "faults (--fault NAME[:ARG], repeatable):\n"
           "  card-write-fail:BLOCK   the card refuses to write this block (512-byte units)\n"
           "  card-pulled:MS          the card leaves the slot at this virtual time\n"
           "  flash-busy:N            the N-th flash operation never ends (BSY stays set)\n"
           "  flash-cell:PAGE         a weak cell in this flash page: its first byte reads a bit\n"
           "                          flipped after every erase and programming\n"
           "  flash-flip:PAGE         a bit of this flash page's first byte flips after every\n"
           "                          programming (erases work): the page reads back wrong\n"
           "  si917-silent            the Si917 bootloader says nothing after its reset\n"
           "  si917-nak:PACKET        the Si917 answers Kermit packet PACKET with a NAK (default 1)\n"
           "  si917-install-fails     the Si917 install ends with \"Upgradation Failed\"\n"
           "  si917-drop              the Si917 loses a byte in its first Kermit reply\n"
           "  charger-nack            the charger does not answer on I2C\n"
           "  usb-pd-no-goodcrc[:N]   the USB-C source (--usb pd:LIST) sends no GoodCRC for the\n"
           "                          sink's next N frames, which it also ignores (default: all)\n"
           "  power-cut-op:N          the power goes at the N-th storage operation (card block\n"
           "                          write or flash erase/program, counted from 1)\n"
           "  power-cut-ms:MS         the power goes at this virtual time\n";
}

bool fault_parse(const std::string& text, FaultPlan* plan, std::string* error) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const bool has_arg = colon != std::string::npos;
    const std::string arg = has_arg ? text.substr(colon + 1) : "";
    // need also fails when the argument is missing. The bound appears in the message only when it
    // is below UINT64_MAX.
    auto need = [&](uint64_t max, uint64_t* out) {
        if (has_arg && number(arg, max, out)) return true;
        *error = "--fault " + name + " needs a number" + (max < UINT64_MAX ? " up to " + std::to_string(max) : "");
        return false;
    };
    auto none = [&]() {
        if (!has_arg) return true;
        *error = "--fault " + name + " takes no argument";
        return false;
    };
    uint64_t n = 0;
    if (name == "card-write-fail") {
        if (!need(INT64_MAX, &n)) return false;
        plan->card.fail_write_block = static_cast<int64_t>(n);
    } else if (name == "card-pulled") {
        // Milliseconds are bounded by INT64_MAX / 1000000 because the machine multiplies them by
        // 1000000 into nanoseconds of virtual time, so 9223372036854 ms is the largest value that
        // fits.
        if (!need(INT64_MAX / 1000000, &n)) return false;
        plan->card_pulled_ms = static_cast<int64_t>(n);
    } else if (name == "flash-busy") {
        // Zero is rejected here with its own message, which replaces the one need may already have
        // written.
        if (!need(UINT32_MAX, &n) || n == 0) {
            *error = "--fault flash-busy needs an operation number from 1";
            return false;
        }
        plan->flash.kind = vantrel_chip::FlashFault::Kind::BusyForGood;
        plan->flash.at = vantrel_chip::FlashFault::At::Operation;
        plan->flash.n = static_cast<uint32_t>(n);
    } else if (name == "flash-cell") {
        if (!need(255, &n)) return false;
        // The page number becomes a byte offset at 8192 bytes a page, so page 3 gives 24576.
        plan->flash_weak_cell.offset = static_cast<int64_t>(n * 8192);
        plan->flash_weak_cell.on_erase = true;
    } else if (name == "flash-flip") {
        if (!need(511, &n)) return false;
        plan->flash_weak_cell.offset = static_cast<int64_t>(n * 8192);
        plan->flash_weak_cell.on_erase = false;
    } else if (name == "si917-silent") {
        if (!none()) return false;
        plan->si917 = true;
        plan->si917_faults.silent_from = vantrel_devices::Si917Step::Banner;
    } else if (name == "si917-nak") {
        // Without an argument, the NAK goes to packet 1.
        n = 1;
        if (has_arg && !need(1000000, &n)) return false;
        plan->si917 = true;
        plan->si917_faults.nak_packet = static_cast<int>(n);
    } else if (name == "si917-install-fails") {
        if (!none()) return false;
        plan->si917 = true;
        plan->si917_faults.install_fails = true;
    } else if (name == "si917-drop") {
        if (!none()) return false;
        plan->si917 = true;
        plan->si917_faults.drop_byte_at = vantrel_devices::Si917Step::Kermit;
        // Zero selects the first Kermit reply.
        plan->si917_faults.drop_kermit_reply = 0;
    } else if (name == "charger-nack") {
        if (!none()) return false;
        plan->charger_nack = true;
    } else if (name == "usb-pd-no-goodcrc") {
        // With no argument, INT32_MAX frames go unanswered, which the help text calls all of them.
        n = INT32_MAX;
        if (has_arg && (!need(INT32_MAX, &n) || n == 0)) {
            *error = "--fault usb-pd-no-goodcrc needs a number of frames from 1";
            return false;
        }
        plan->usb_pd_no_goodcrc = static_cast<int>(n);
    } else if (name == "power-cut-op") {
        // Zero is refused because operations are counted from 1, and a zero power_cut_operation
        // means no cut at all.
        if (!need(UINT64_MAX, &n) || n == 0) {
            *error = "--fault power-cut-op needs an operation number from 1";
            return false;
        }
        plan->power_cut_operation = n;
    } else if (name == "power-cut-ms") {
        if (!need(INT64_MAX / 1000000, &n)) return false;
        plan->power_cut_ms = static_cast<int64_t>(n);
    } else {
        *error = "unknown fault " + name + " (--fault help lists them)";
        return false;
    }
    return true;
}

}  // namespace vantrel_sim
