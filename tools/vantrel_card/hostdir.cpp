// Host folder listing, kept apart from the engine's headers: POSIX and the
// FatFs interface both define a type named DIR.
#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

namespace vcard {

bool host_list_dir(const std::string& path, std::vector<std::string>* names) {
    ::DIR* d = opendir(path.c_str());
    if (!d) return false;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names->push_back(e->d_name);
    }
    closedir(d);
    return true;
}

}  // namespace vcard
