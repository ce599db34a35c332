// vantrel-pack: update packages for the device.
//   build OUTDIR ...     make a package folder
//   install CARD.img DIR put a package on a card image with its pointer and session files
//   check DIR|CARD.img   run the firmware's own readers over a package
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package_build.h"
#include "package_check.h"
#include "package_install.h"

namespace {

// Exit status for bad input or a package the tools refuse; 0 means success.
constexpr int kExitBadPackage = 1;
// Exit status for a malformed command line.
constexpr int kExitUsage = 2;

// Prints the full help to out: stdout for an explicit help request, stderr after a usage error.
void usage(FILE* out) {
    std::fputs(
        "usage: vantrel-pack build OUTDIR --updater FILE [options]\n"
        "         --dfu FILE.dfu | --bin FILE@ADDRESS   internal flash image (a raw image becomes a\n"
        "                                              DfuSe file; ADDRESS e.g. 0x08000000)\n"
        "         --si917-fw FILE  --si917-radio FILE  coprocessor firmware and radio images\n"
        "         --resources DIR [--compress gz|hs]    resource archive with its Manifest\n"
        "         --updater FILE                        the stage image (its CRC-32 goes into the manifest)\n"
        "         --target N (default 21)  --name TEXT\n"
        "       vantrel-pack install CARD.img DIR [--name NAME] [--shared ASSETS] [--skip-u5-firmware]\n"
        "         [--skip-si917-firmware] [--skip-si917-radio] [--skip-resources]\n"
        "         puts DIR under /ext/update/NAME, writes /ext/.sys_update.txt and\n"
        "         /ext/.update_session.json (the flags of this run)\n"
        "       vantrel-pack check DIR|CARD.img [--target N]\n"
        "         runs the device's readers over the package (pointer file, manifest and stage\n"
        "         CRC, DfuSe validation and walk, archive walk) on the virtual board and prints\n"
        "         what the device would do, or the error it would show\n"
        "exit status: 0 done (check: the device accepts the package), 1 bad input or a package\n"
        "the device refuses, 2 bad usage\n",
        out);
}

// Reports why the command line was refused, prints the help, and returns 2 so callers can return
// it directly as the exit status.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "vantrel-pack: %s\n", why.c_str());
    usage(stderr);
    return kExitUsage;
}

// Parses a 32-bit unsigned number as strtoull's base 0 does: decimal, hex with 0x, or octal with a
// leading 0. "0x08000000" gives 134217728 and "010" gives 8. The leading '-' check matters because
// strtoull would accept "-1" and wrap it.
bool parse_u32(const char* text, uint32_t* out) {
    if (!text || !*text || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    // Trailing text such as "12k", a range error, or a value above 0xFFFFFFFF is refused.
    if (*end || errno || v > 0xFFFFFFFFULL) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Gathers options into BuildOptions and returns at once on the first error. The option checks
// inside build_package run only after the whole line has been read.
int cmd_build(const std::vector<std::string>& args) {
    vpack::BuildOptions o;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Takes the next argument as this option's value and advances i past it, so the outer loop
        // does not read it as an option.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--dfu") {
            if (!value(&o.dfu_file)) return usage_error("--dfu needs a file");
        } else if (a == "--bin") {
            if (!value(&v)) return usage_error("--bin needs FILE@ADDRESS");
            const size_t at = v.rfind('@');
            if (at == std::string::npos || at == 0 || !parse_u32(v.c_str() + at + 1, &o.bin_address))
                return usage_error("--bin needs FILE@ADDRESS, e.g. image.bin@0x08000000");
            o.bin_file = v.substr(0, at);
        } else if (a == "--si917-fw") {
            if (!value(&o.si917_fw)) return usage_error("--si917-fw needs a file");
        } else if (a == "--si917-radio") {
            if (!value(&o.si917_radio)) return usage_error("--si917-radio needs a file");
        } else if (a == "--resources") {
            if (!value(&o.resources_dir)) return usage_error("--resources needs a folder");
        } else if (a == "--compress") {
            if (!value(&v) || (v != "gz" && v != "hs")) return usage_error("--compress needs gz or hs");
            o.compress = v == "gz" ? vpack::Compress::Gzip : vpack::Compress::Heatshrink;
        } else if (a == "--updater") {
            if (!value(&o.updater)) return usage_error("--updater needs a file");
        } else if (a == "--target") {
            uint32_t t;
            if (!value(&v) || !parse_u32(v.c_str(), &t) || t > 255) return usage_error("--target needs 0..255");
            o.target = static_cast<int>(t);
        } else if (a == "--name") {
            if (!value(&o.name)) return usage_error("--name needs a text");
        } else if (a.rfind("--", 0) == 0) {
            return usage_error("unknown option " + a);
        } else if (o.out_dir.empty()) {
            o.out_dir = a;
        } else {
            return usage_error("one output folder only");
        }
    }
    if (o.out_dir.empty()) return usage_error("build needs an output folder");
    std::string error;
    if (!vpack::build_package(o, &error)) {
        std::fprintf(stderr, "vantrel-pack: %s\n", error.c_str());
        return kExitBadPackage;
    }
    std::printf("package written to %s\n", o.out_dir.c_str());
    return 0;
}

// Collects exactly two positional arguments, the card image first and then the package folder,
// whatever options lie between them.
int cmd_install(const std::vector<std::string>& args) {
    vpack::InstallOptions o;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--name") {
            if (i + 1 >= args.size()) return usage_error("--name needs a folder name");
            o.name = args[++i];
        } else if (a == "--skip-u5-firmware") {
            o.u5_firmware = false;
        } else if (a == "--skip-si917-firmware") {
            o.si917_firmware = false;
        } else if (a == "--skip-si917-radio") {
            o.si917_radio = false;
        } else if (a == "--skip-resources") {
            o.resources = false;
        } else if (a == "--shared") {
            if (i + 1 >= args.size()) return usage_error("--shared needs the assets folder");
            o.shared_dir = args[++i];
        } else if (a.rfind("--", 0) == 0) {
            return usage_error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return usage_error("install needs CARD.img and a package folder");
    o.image = positional[0];
    o.package_dir = positional[1];
    std::string error, manifest;
    if (!vpack::install_package(o, &manifest, &error)) {
        std::fprintf(stderr, "vantrel-pack: %s\n", error.c_str());
        return kExitBadPackage;
    }
    std::printf("installed: /ext/.sys_update.txt -> %s\n", manifest.c_str());
    return 0;
}

// Returns check_package's result unchanged as the exit status, passing argv0 along with the
// options.
int cmd_check(const std::vector<std::string>& args, const char* argv0) {
    vpack::CheckOptions o;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--target") {
            uint32_t t;
            // The value is consumed even when it fails to parse, because i is advanced inside the
            // condition.
            if (i + 1 >= args.size() || !parse_u32(args[++i].c_str(), &t) || t > 255)
                return usage_error("--target needs 0..255");
            o.target = static_cast<int>(t);
        } else if (a.rfind("--", 0) == 0) {
            return usage_error("unknown option " + a);
        } else if (o.path.empty()) {
            o.path = a;
        } else {
            return usage_error("check takes one package folder or card image");
        }
    }
    if (o.path.empty()) return usage_error("check needs a package folder or a card image");
    return vpack::check_package(o, argv0);
}

}  // namespace

// Dispatches on the first argument. A help flag anywhere after it wins over the command, so "build
// out --help" prints the help and exits 0 without building.
int main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command");
    const std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        usage(stdout);
        return 0;
    }
    // Everything after the command word goes to that command's parser.
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& a : args)
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
    if (cmd == "build") return cmd_build(args);
    if (cmd == "install") return cmd_install(args);
    if (cmd == "check") return cmd_check(args, argv[0]);
    return usage_error("unknown command " + cmd);
}
