/*
 * Builds a quoted JSON string literal from raw bytes, escaping what JSON requires and passing
 * every other byte unchanged.
 */
#include "json_text.h"

namespace vantrel_json {

std::string json_string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15U];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace vantrel_json
