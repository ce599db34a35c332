// vantrel-pack check: prepares the card image and runs the checker next to
// this program. The checker is a program of its own because it carries the
// firmware's FAT engine and block glue, which cannot share a process with
// the host-side engine that writes card images here.
#include "package_check.h"

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "card_layout.h"
#include "package_install.h"

namespace fs = std::filesystem;

namespace vpack {
namespace {

std::string checker_path(const char* argv0) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    fs::path dir = n > 0 ? fs::path(std::string(self, static_cast<size_t>(n))).parent_path()
                         : fs::path(argv0).parent_path();
    return (dir / "vantrel-pack-check").string();
}

}  // namespace

int check_package(const CheckOptions& o, const char* argv0) {
    std::error_code ec;
    std::string image = o.path;
    std::string scratch;
    if (fs::is_directory(o.path, ec)) {
        char pattern[] = "/tmp/vantrel-pack-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("vantrel-pack: mkdtemp");
            return 1;
        }
        scratch = pattern;
        image = scratch + "/card.img";
        std::string error, manifest;
        // The smallest card of the device's layout: 256 MiB /bkp plus 64 MiB /ext, sparse.
        InstallOptions install;
        install.image = image;
        install.package_dir = o.path;
        if (!vcard::create_card_image(image, vcard::kBackupSectors + 131072, false, 0, &error) ||
            !install_package(install, &manifest, &error)) {
            std::fprintf(stderr, "vantrel-pack: %s\n", error.c_str());
            fs::remove_all(scratch, ec);
            return 1;
        }
    } else if (!fs::is_regular_file(o.path, ec)) {
        std::fprintf(stderr, "vantrel-pack: %s: neither a package folder nor a card image\n", o.path.c_str());
        return 1;
    }
    const std::string checker = checker_path(argv0);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string target = std::to_string(o.target);
        execl(checker.c_str(), checker.c_str(), image.c_str(), target.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "vantrel-pack: cannot run %s\n", checker.c_str());
        _exit(1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) status = 1 << 8;
    if (!scratch.empty()) fs::remove_all(scratch, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace vpack
