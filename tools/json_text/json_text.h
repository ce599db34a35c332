// JSON text for the host programs that write reports and manifests.
#pragma once

#include <string>
#include <string_view>

namespace vantrel_json {

// `s` as a JSON string, quotes included: the quote and the backslash escaped,
// line feed, carriage return and tab as \n \r \t, every other control
// character as \u00XX. Other bytes pass as they are (UTF-8 stays UTF-8).
std::string json_string(std::string_view s);

}  // namespace vantrel_json
