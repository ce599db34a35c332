/*
 * Helpers for card paths and names. They give FatFs result text, map "/bkp" and "/ext" paths to
 * drives 0: and 1:, check a single name and escape one for display.
 */
#include "card.h"

namespace vcard {

// Indexed by FRESULT value, so the order must follow the FatFs enumeration.
const char* fresult_text(FRESULT r) {
    static const char* const kText[] = {
        "ok",
        "disk error",
        "internal error (corrupt volume?)",
        "not ready",
        "no such file",
        "no such path",
        "invalid name",
        "access denied (exists, not empty, read-only or volume full)",
        "already exists",
        "invalid object",
        "write protected",
        "invalid drive",
        "volume not enabled",
        "no valid FAT/exFAT volume",
        "format aborted (volume too small or too large)",
        "timeout",
        "locked",
        "not enough memory",
        "too many open files",
        "invalid parameter",
    };
    unsigned i = static_cast<unsigned>(r);
    return i < sizeof kText / sizeof kText[0] ? kText[i] : "unknown error";
}

// "/bkp" becomes "0:/" and "/ext/a/b" becomes "1:/a/b". "/extra" is refused because the text after
// the prefix must start with '/', and shorter strings fail the compare.
bool map_path(const std::string& p, std::string* out) {
    std::string vol;
    if (p.compare(0, 4, "/bkp") == 0) vol = "0:";
    else if (p.compare(0, 4, "/ext") == 0) vol = "1:";
    else return false;
    std::string rest = p.substr(4);
    if (!rest.empty() && rest[0] != '/') return false;
    *out = vol + (rest.empty() ? "/" : rest);
    return true;
}

bool safe_card_name(const std::string& name) {
    // Refuses the dot entries, both separators, control bytes and DEL, so the name stays one path
    // component.
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

std::string escape_name(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        // The backslash is doubled so a literal "\x" in a name cannot be read as an escape; a tab
        // becomes \x09, and bytes from 0x80 pass as they are.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace vcard
