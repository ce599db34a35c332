// The card-image operations behind vantrel-card, usable from tests as a
// library: an image with an MBR, partition 1 (/bkp) and partition 2 (/ext).
#ifndef VANTREL_CARD_CARD_H
#define VANTREL_CARD_CARD_H

#include <cstdint>
#include <string>
#include <vector>

#include "card_layout.h"
#include "ff.h"

namespace vcard {

const char* fresult_text(FRESULT r);

// Maps "/bkp/..." and "/ext/..." to engine paths ("0:/...", "1:/..."); false
// for anything else.
bool map_path(const std::string& card_path, std::string* ff_path);

// True when a name read from a card can become one host file name and one
// component of an engine path: not empty, not "." or "..", no slash or
// backslash, no control characters. A crafted card can hold any of those.
bool safe_card_name(const std::string& name);

// A name as it may be shown on a terminal: control characters and the
// backslash escaped (\x1b, \\), everything else as it is.
std::string escape_name(const std::string& name);

// Names in a host folder (without "." and ".."); false if it cannot be read.
bool host_list_dir(const std::string& path, std::vector<std::string>* names);

}  // namespace vcard

#endif
