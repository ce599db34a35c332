// vantrel-pack install: the package folder onto partition 2 ("/ext") of a
// card image. Every file is written under a temporary name and renamed into
// place, so an interrupted install never leaves a truncated payload under its
// real name; the pointer file is written last.
#include "package_install.h"

#include <errno.h>
#include <ff.h>
#include <filedisk.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "image.h"
#include "package_build.h"

namespace fs = std::filesystem;

namespace vpack {
namespace {

// Card paths are built by appending to this drive prefix, as in "1:/update" and "1:/shared/fonts".
constexpr const char* kExt = "1:";  // the engine's drive of partition 2
// Every file in a folder is first written under this one temporary name. It contains ".part", so
// install_package never copies a leftover temporary file from a package folder.
constexpr const char* kTemp = ".vantrel-pack-part";

// Sets the message and returns false, so callers can write either `return fail(...)` or `ok =
// fail(...)`.
bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

// Codes without their own text fall back to their number, e.g. "FatFs error 9".
std::string fr_text(FRESULT r) {
    switch (r) {
        case FR_DISK_ERR: return "disk error";
        case FR_NO_FILESYSTEM: return "no FAT or exFAT volume on partition 2";
        case FR_DENIED: return "denied (volume full or read-only)";
        case FR_NOT_ENOUGH_CORE: return "out of memory";
        case FR_INVALID_NAME: return "invalid name";
        default: return "FatFs error " + std::to_string(static_cast<int>(r));
    }
}

// Creates one level only. Callers create "1:/update" before "1:/update/NAME". A plain file with
// the folder's name is an error rather than being replaced.
bool ensure_dir(const std::string& path, std::string* error) {
    FILINFO info;
    FRESULT r = f_stat(path.c_str(), &info);
    if (r == FR_OK) {
        if (info.fattrib & AM_DIR) return true;
        return fail(error, path + ": exists and is not a folder");
    }
    r = f_mkdir(path.c_str());
    if (r != FR_OK) return fail(error, path + ": " + fr_text(r));
    return true;
}

// Writes in pieces of at most 1 MiB (1 << 20) so each count fits in a UINT. For example, 2.5 MiB
// of data goes as 1 MiB, 1 MiB and 0.5 MiB. The first error is kept through close, unlink and
// rename, and on any error the temporary file is removed.
bool put(const std::string& dir, const std::string& name, const Bytes& data, std::string* error) {
    const std::string target = dir + "/" + name, tmp = dir + "/" + kTemp;
    FIL f;
    FRESULT r = f_open(&f, tmp.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK) return fail(error, target + ": " + fr_text(r));
    size_t done = 0;
    while (r == FR_OK && done < data.size()) {
        const UINT piece = static_cast<UINT>(std::min<size_t>(data.size() - done, 1U << 20));
        UINT written = 0;
        r = f_write(&f, data.data() + done, piece, &written);
        if (r == FR_OK && written != piece) r = FR_DENIED;  // the volume is full
        done += written;
    }
    // The file is closed even after a failed write. A close error counts only if the writes
    // succeeded.
    const FRESULT closed = f_close(&f);
    if (r == FR_OK) r = closed;
    if (r == FR_OK) {
        FILINFO info;
        // f_rename does not replace an existing file, so an older payload of the same name is
        // deleted first.
        if (f_stat(target.c_str(), &info) == FR_OK) r = f_unlink(target.c_str());
    }
    if (r == FR_OK) r = f_rename(tmp.c_str(), target.c_str());
    if (r != FR_OK) {
        f_unlink(tmp.c_str());
        return fail(error, target + ": " + fr_text(r));
    }
    return true;
}

// Rejects empty and dot names, names longer than 64 bytes, control characters and the characters
// FAT forbids in names.
bool name_ok(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 64) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|')
            return false;
    return true;
}

}  // namespace

bool install_package(const InstallOptions& o, std::string* manifest_path, std::string* error) {
    std::error_code ec;
    const fs::path dir(o.package_dir);
    if (!fs::is_regular_file(dir / kManifestName, ec))
        return fail(error, o.package_dir + ": no " + kManifestName + " (not a package folder)");
    // weakly_canonical turns relative inputs such as "." into the folder's real last component
    // before it is used as the card folder name.
    std::string name = o.name.empty() ? fs::weakly_canonical(dir, ec).filename().string() : o.name;
    if (!name_ok(name)) return fail(error, "\"" + name + "\" cannot be a folder name on the card (use --name)");

    // Everything is read before the card is touched.
    std::vector<std::pair<std::string, Bytes>> files;
    // Only regular files directly in the folder are taken; subfolders are ignored.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        const std::string n = entry.path().filename().string();
        if (!name_ok(n) || n.find(".part") != std::string::npos) continue;
        Bytes data;
        if (!read_file(entry.path().string(), &data, error)) return false;
        files.emplace_back(n, std::move(data));
    }
    // An error from the directory iteration ends the loop silently, so it is checked here.
    if (ec) return fail(error, o.package_dir + ": " + ec.message());
    // Pairs compare by name first, so files are written in name order.
    std::sort(files.begin(), files.end());

    // The card's shared fonts and animations, read now as well.
    struct SharedFile {
        std::string folder, name;
        Bytes data;
    };
    std::vector<SharedFile> shared;
    if (!o.shared_dir.empty()) {
        for (const auto& [sub, ext] : {std::pair<std::string, std::string>{"fonts", ".font"}, {"animations", ".anim"}}) {
            const fs::path from = fs::path(o.shared_dir) / sub;
            // When a shared folder is given, both subfolders must exist. Only files with the
            // matching extension are taken.
            if (!fs::is_directory(from, ec)) return fail(error, from.string() + ": not a folder");
            for (const auto& entry : fs::directory_iterator(from, ec)) {
                const std::string n = entry.path().filename().string();
                if (!entry.is_regular_file() || entry.path().extension() != ext || !name_ok(n)) continue;
                SharedFile f{sub, n, {}};
                if (!read_file(entry.path().string(), &f.data, error)) return false;
                shared.push_back(std::move(f));
            }
        }
        // Orders fonts before animations and names within each, giving a fixed write order.
        std::sort(shared.begin(), shared.end(), [](const SharedFile& a, const SharedFile& b) {
            return a.folder + "/" + a.name < b.folder + "/" + b.name;
        });
    }

    vcard::ImageFile image;
    std::string why;
    if (!vcard::open_image_file(o.image, vcard::Access::Write, false, &image, &why)) return fail(error, o.image + ": " + why);
    if (filedisk_attach_fd(0, image.fd, image.bytes, 0) != 0) {  // it owns the descriptor now
        return fail(error, o.image + ": cannot open image: " + std::strerror(errno));
    }
    // Static so the volume object outlives the call while mounted. Mount option 1 mounts at once,
    // so a missing volume is reported here.
    static FATFS fs_ext;
    bool ok = true;
    FRESULT r = f_mount(&fs_ext, kExt, 1);
    if (r != FR_OK) ok = fail(error, o.image + ": " + fr_text(r));
    const std::string updates = std::string(kExt) + "/update", target = updates + "/" + name;
    if (ok) ok = ensure_dir(updates, error) && ensure_dir(target, error);
    // Each loop condition includes ok, so writing stops at the first failure.
    for (size_t i = 0; ok && i < files.size(); i++) ok = put(target, files[i].first, files[i].second, error);
    if (ok && !shared.empty()) ok = ensure_dir(std::string(kExt) + "/shared", error);
    for (size_t i = 0; ok && i < shared.size(); i++) {
        const std::string folder = std::string(kExt) + "/shared/" + shared[i].folder;
        ok = ensure_dir(folder, error) && put(folder, shared[i].name, shared[i].data, error);
    }
    // The session file is written after every payload, using the four flags of this run.
    if (ok) {
        auto flag = [](bool b) { return b ? "true" : "false"; };
        const std::string session = std::string("{\n\t\"do_update_u5_firmware\":\t") + flag(o.u5_firmware) +
                                    ",\n\t\"do_update_917_firmware\":\t" + flag(o.si917_firmware) +
                                    ",\n\t\"do_update_917_radio_stack\":\t" + flag(o.si917_radio) +
                                    ",\n\t\"do_update_resources\":\t" + flag(o.resources) + "\n}";
        ok = put(kExt, ".update_session.json", Bytes(session.begin(), session.end()), error);
    }
    *manifest_path = "/ext/update/" + name + "/" + kManifestName;
    // The pointer file holds the path as it is: no line break after it.
    if (ok) ok = put(kExt, ".sys_update.txt", Bytes(manifest_path->begin(), manifest_path->end()), error);
    // Reached on success and failure alike, so the volume is always unmounted and the image
    // detached.
    f_mount(nullptr, kExt, 0);
    filedisk_detach(0);
    return ok;
}

}  // namespace vpack
