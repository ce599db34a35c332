// vantrel-pack check: the device's own readers over a package. A package
// folder is first installed on a scratch card image; the image is then put
// in the virtual board's card slot and the checker (vantrel-pack-check, the
// firmware's readers and flash driver on the virtual board) walks it as the
// updater would.
#pragma once

#include <string>

namespace vpack {

struct CheckOptions {
    std::string path;  // a package folder or a card image
    int target = 21;   // the device's hardware target
};

// Exit status: 0 the device accepts the package, 1 it refuses it or the
// input is unusable.
int check_package(const CheckOptions& options, const char* argv0);

}  // namespace vpack
