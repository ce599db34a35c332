// Putting a package on a card image: its files under /ext/update/NAME, the
// pointer file naming its manifest and the session file with the flags of
// this run, through the FAT engine the firmware uses.
#pragma once

#include <string>

namespace vpack {

struct InstallOptions {
    std::string image;
    std::string package_dir;
    std::string name;  // folder name on the card; default: the package folder's name
    // Session flags: which payloads this run installs.
    bool u5_firmware = true;
    bool si917_firmware = true;
    bool si917_radio = true;
    bool resources = true;
    // An assets folder (the repository's assets/) whose fonts/*.font and
    // animations/*.anim go to /ext/shared/fonts and /ext/shared/animations;
    // empty: none.
    std::string shared_dir;
};

// The card path of the manifest on success ("/ext/update/NAME/update.json").
bool install_package(const InstallOptions& options, std::string* manifest_path, std::string* error);

}  // namespace vpack
