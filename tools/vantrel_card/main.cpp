// vantrel-card: makes and edits SD card images with the device's layout
// (MBR; partition 1 = /bkp, 256 MiB; partition 2 = /ext, the rest; exFAT)
// through the same FAT/exFAT engine the firmware uses.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "card.h"
#include "diskio.h"
#include "ff.h"
#include "filedisk.h"
#include "image.h"

using namespace vcard;

// Packs the host's local time into the FAT timestamp the engine stamps on files: years since 1980
// in bits 25–31, month in bits 21–24, day in 16–20, hour in 11–15, minute in 5–10 and seconds
// halved in bits 0–4, so 59 seconds is stored as 29.
extern "C" DWORD get_fattime(void) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // tm_year counts from 1900, so below 80 lies before the FAT epoch; such a clock yields the
    // epoch's first day at midnight (month 1, day 1, all other fields 0).
    if (t.tm_year < 80) return (1u << 21) | (1u << 16);
    return (static_cast<DWORD>(t.tm_year - 80) << 25) | (static_cast<DWORD>(t.tm_mon + 1) << 21) |
           (static_cast<DWORD>(t.tm_mday) << 16) | (static_cast<DWORD>(t.tm_hour) << 11) |
           (static_cast<DWORD>(t.tm_min) << 5) | (static_cast<DWORD>(t.tm_sec) / 2);
}

namespace {

constexpr int kMaxDepth = 64;  // corrupt volumes can nest directories without end
// Where put writes a file until it is complete; the final name appears only
// by the rename at the end, so a failed put never leaves a truncated file.
constexpr const char* kPutTemp = ".vantrel-card-put.tmp";
// The same on the host side for get.
constexpr const char* kGetSuffix = ".vantrel-card-part";
// One engine work area per volume: index 0 serves "0:" (/bkp) and index 1 serves "1:" (/ext),
// registered by mount_both.
FATFS g_fs[2];
// Set from argv[1] so each message names the command.
const char* g_cmd = "";
bool g_allow_device = false;
bool g_skipped = false;  // a name was skipped: the command ends with status 1

// Prints one line to stderr with the path escaped, so control bytes from a card name never reach
// the terminal raw; it always returns 1 so callers can return its value as the command status.
int fail(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "vantrel-card %s: %s: %s\n", g_cmd, escape_name(what).c_str(), why.c_str());
    return 1;
}
int fail(const std::string& what, FRESULT r) { return fail(what, fresult_text(r)); }

// A card name that cannot be used on the host or in an engine path.
void skip_name(const std::string& folder, const std::string& name) {
    // Reports the name without stopping the walk; g_skipped later makes main turn a status of 0
    // into 1.
    std::fprintf(stderr, "vantrel-card %s: %s: skipping \"%s\": not usable as a file name\n", g_cmd,
                 escape_name(folder).c_str(), escape_name(name).c_str());
    g_skipped = true;
}

void usage() {
    std::fputs(
        "usage: vantrel-card create IMG --size SIZE [--force] [--shared ASSETS]\n"
        "       vantrel-card info IMG\n"
        "       vantrel-card ls [-l] [-R] IMG PATH\n"
        "       vantrel-card put IMG SRC... DEST\n"
        "       vantrel-card get IMG SRC DEST\n"
        "       vantrel-card cat IMG PATH\n"
        "       vantrel-card rm [-r] IMG PATH\n"
        "       vantrel-card mkdir [-p] IMG PATH\n"
        "Card paths start with /bkp (partition 1) or /ext (partition 2).\n"
        "SIZE: 1G, 512M, 64K or a number of 512-byte sectors.\n"
        "IMG is an image file; --device lets any command but create work on a block device.\n",
        stderr);
}

// Option 0 only registers the work areas; the engine mounts a volume on its first access, so a
// missing or unformatted partition shows up as an error from the first call that touches it rather
// than here.
void mount_both() {
    f_mount(&g_fs[0], "0:", 0);
    f_mount(&g_fs[1], "1:", 0);
}

// The image stays open and locked (exclusive when write is true) until the program ends;
// put_shared is the one caller that closes it between commands.
bool open_image(const std::string& img, bool write) {
    ImageFile file;
    std::string why;
    if (!open_image_file(img, write ? Access::Write : Access::Read, g_allow_device, &file, &why)) {
        fail(img, why);
        return false;
    }
    // The image becomes engine drive 0; the last argument is 0 for a writable open and 1 for a
    // read-only one.
    if (filedisk_attach_fd(0, file.fd, file.bytes, write ? 0 : 1) != 0) {
        fail(img, std::string("cannot open image: ") + std::strerror(errno));
        return false;
    }
    mount_both();
    return true;
}

bool card_path(const std::string& p, std::string* out) {
    if (!map_path(p, out)) {
        fail(p, "not a card path (use /bkp/... or /ext/...)");
        return false;
    }
    return true;
}

// Adds a slash only when dir lacks one: "0:/" + "a" gives "0:/a", and "0:/a" + "b" gives "0:/a/b".
std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Trailing slashes are dropped first, so "dir/sub//" gives "sub", and a name without slashes comes
// back as it is.
std::string base_name(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// Decodes the FAT words: year offset from 1980 in fdate bits 9 and up, month in bits 5–8, day in
// bits 0–4; hour from ftime bit 11, minute in bits 5–10; seconds are not shown.
std::string fat_date(const FILINFO& fi) {
    char b[32];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u", (fi.fdate >> 9) + 1980u, (fi.fdate >> 5) & 15u,
                  fi.fdate & 31u, fi.ftime >> 11, (fi.ftime >> 5) & 63u);
    return b;
}

// ---------------------------------------------------------------------------

int cmd_create(const std::string& img, const std::string& size, bool force) {
    // All size checks come before the file is opened, so a bad --size never creates or truncates
    // anything.
    uint64_t sectors;
    if (!parse_size(size, &sectors)) return fail(size, "bad size (use 1G, 512M, 64K or a sector count)");
    if (sectors > kMaxSectors) return fail(size, "too large (at most 2 TiB)");
    if (sectors < kMinSectors) return fail(size, "too small for the card layout (needs > 258 MiB)");
    ImageFile file;
    std::string why;
    // With --force an existing file is reused and truncated to zero by open_new_image; if
    // formatting then fails it stays, because only a file this call created is unlinked.
    if (!open_new_image(img, force, &file, &why)) return fail(img, why);
    // The same code as a new virtual board's card; it takes the descriptor.
    if (!format_card_image(file.fd, sectors, get_fattime(), &why)) {
        if (file.created) unlink(img.c_str());  // a new file that could not be made into an image goes away again
        return fail(img, why);
    }
    return 0;
}

int cmd_info(const std::string& img) {
    if (!open_image(img, false)) return 1;
    BYTE mbr[512];
    // Sector 0 is read through the disk layer, not the engine, because the partition table lies
    // outside both volumes.
    if (disk_read(0, mbr, 0, 1) != RES_OK) return fail(img, "cannot read sector 0");
    LBA_t total = 0;
    disk_ioctl(0, GET_SECTOR_COUNT, &total);
    // Sectors are 512 bytes, so 2048 of them make one MiB: a 1 GiB image reports 2097152 sectors
    // and 1024.0 MiB.
    std::printf("image: %s, %u sectors (%.1f MiB)\n", img.c_str(), total, total / 2048.0);
    // The table is read only when the boot signature 0x55 0xAA sits in the sector's last two
    // bytes.
    bool is_mbr = mbr[510] == 0x55 && mbr[511] == 0xAA;
    for (int i = 0; i < 4 && is_mbr; ++i) {
        // Each of the four 16-byte entries starts at offset 446; byte 4 is the type, bytes 8–11
        // the little-endian start sector and bytes 12–15 the sector count.
        const BYTE* e = mbr + 446 + 16 * i;
        uint32_t start = e[8] | (e[9] << 8) | (e[10] << 16) | (static_cast<uint32_t>(e[11]) << 24);
        uint32_t count = e[12] | (e[13] << 8) | (e[14] << 16) | (static_cast<uint32_t>(e[15]) << 24);
        // Type 0 marks an unused entry.
        if (e[4] == 0) continue;
        std::printf("partition %d: type 0x%02X, start %u, %u sectors (%.1f MiB)\n", i + 1, e[4], start, count,
                    count / 2048.0);
    }
    static const char* const kNames[] = {"?", "FAT12", "FAT16", "FAT32", "exFAT"};
    static const char* const kVol[] = {"/bkp", "/ext"};
    int rc = 0;
    for (int v = 0; v < 2; ++v) {
        std::string root = std::to_string(v) + ":";
        DWORD nfree;
        FATFS* fs;
        // This is the first access to each volume, so the delayed mount runs here; a failing
        // volume is reported on its own line and sets status 1 without hiding the other.
        FRESULT r = f_getfree(root.c_str(), &nfree, &fs);
        if (r != FR_OK) {
            std::printf("%s: %s\n", kVol[v], fresult_text(r));
            rc = 1;
            continue;
        }
        char label[40];
        DWORD vsn = 0;
        if (f_getlabel(root.c_str(), label, &vsn) != FR_OK) label[0] = 0;
        // Cluster size in bytes from sectors per cluster at 512 bytes each, e.g. 64 sectors give
        // 32768 bytes.
        uint64_t cl = static_cast<uint64_t>(fs->csize) * 512;
        // n_fatent counts two reserved entries before the first data cluster, hence the
        // subtraction.
        uint64_t total_b = static_cast<uint64_t>(fs->n_fatent - 2) * cl;
        // The FAT type indexes kNames, with any value above 4 shown as "?"; the serial is printed
        // as two 16-bit halves.
        std::printf("%s: %s, label \"%s\", serial %04X-%04X, cluster %llu bytes, %llu clusters, total %llu bytes, "
                    "free %llu bytes\n",
                    kVol[v], kNames[fs->fs_type <= 4 ? fs->fs_type : 0], label, vsn >> 16, vsn & 0xFFFF,
                    static_cast<unsigned long long>(cl), static_cast<unsigned long long>(fs->n_fatent - 2),
                    static_cast<unsigned long long>(total_b), static_cast<unsigned long long>(nfree * cl));
    }
    return rc;
}

// Names in a card folder, read in full before the caller changes or leaves it.
FRESULT card_list(const std::string& ffp, std::vector<std::pair<std::string, bool>>* entries) {
    DIR d;
    FRESULT r = f_opendir(&d, ffp.c_str());
    if (r != FR_OK) return r;
    static FILINFO fi;
    while ((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) entries->emplace_back(fi.fname, (fi.fattrib & AM_DIR) != 0);
    // Returns f_readdir's last result: FR_OK after reaching the empty name that ends the folder,
    // otherwise the first error; the bool in each pair is true for a folder.
    f_closedir(&d);
    return r;
}

// What a card path names: a file, a folder (a volume root counts), nothing,
// or an error.
enum class Kind { File, Folder, Missing, Error };
// info, when given, receives the stat result even when the lookup failed. FR_NO_PATH (a folder
// above is missing) comes back as Error with *error set, and callers that may create parents test
// for it.
Kind card_kind(const std::string& ffp, FRESULT* error, FILINFO* info = nullptr) {
    static FILINFO fi;
    FRESULT r = f_stat(ffp.c_str(), &fi);
    *error = r;
    if (info != nullptr) *info = fi;
    // "N:/" is exactly three characters; any other FR_INVALID_NAME stays an error.
    if (r == FR_INVALID_NAME && ffp.size() == 3) return Kind::Folder;  // "N:/": the root has no entry of its own
    if (r == FR_NO_FILE) return Kind::Missing;
    if (r != FR_OK) return Kind::Error;
    return (fi.fattrib & AM_DIR) ? Kind::Folder : Kind::File;
}

// Prints the folder's entries, then lists the collected subfolders only after closing this one, so
// just one folder handle is open at a time and the static FILINFO is no longer needed when
// recursion starts; depth counts levels below the starting folder.
int list_dir(const std::string& ffp, const std::string& shown, bool longfmt, bool recursive, int depth) {
    if (depth > kMaxDepth) return fail(shown, "directories nested too deep");
    DIR d;
    FRESULT r = f_opendir(&d, ffp.c_str());
    if (r != FR_OK) return fail(shown, r);
    if (recursive) std::printf("%s:\n", escape_name(shown).c_str());
    std::vector<std::string> subdirs;
    static FILINFO fi;
    int rc = 0;
    for (;;) {
        r = f_readdir(&d, &fi);
        if (r != FR_OK) {
            f_closedir(&d);
            return fail(shown, r);
        }
        if (!fi.fname[0]) break;
        bool dir = fi.fattrib & AM_DIR;
        // The escaped name is only for printing; the raw name is what goes into subfolder paths.
        std::string name = escape_name(fi.fname);
        if (longfmt) {
            std::printf("%c %12llu %s %s%s\n", dir ? 'd' : '-', static_cast<unsigned long long>(fi.fsize),
                        fat_date(fi).c_str(), name.c_str(), dir ? "/" : "");
        } else {
            std::printf("%s%s\n", name.c_str(), dir ? "/" : "");
        }
        if (dir && recursive) {
            // A name that fails safe_card_name is still printed but not descended into, since it
            // cannot form an engine path component.
            if (safe_card_name(fi.fname)) {
                subdirs.push_back(fi.fname);
            } else {
                skip_name(shown, fi.fname);
                rc = 1;
            }
        }
    }
    f_closedir(&d);
    for (const std::string& s : subdirs) {
        std::printf("\n");
        // rc collects a 1 from any deeper level, so one bad subfolder does not stop the rest of
        // the listing.
        rc |= list_dir(join(ffp, s), join(shown, s), longfmt, recursive, depth + 1);
    }
    return rc;
}

int cmd_ls(const std::string& img, const std::string& path, bool longfmt, bool recursive) {
    std::string ffp;
    if (!card_path(path, &ffp) || !open_image(img, false)) return 1;
    FILINFO fi;
    FRESULT r;
    Kind k = card_kind(ffp, &r, &fi);
    // A file is listed under the path the user gave rather than its base name.
    if (k == Kind::File) {
        if (longfmt) {
            std::printf("- %12llu %s %s\n", static_cast<unsigned long long>(fi.fsize), fat_date(fi).c_str(),
                        escape_name(path).c_str());
        } else {
            std::printf("%s\n", escape_name(path).c_str());
        }
        return 0;
    }
    // For Missing and Error, r holds the engine's reason.
    if (k != Kind::Folder) return fail(path, r);
    return list_dir(ffp, path, longfmt, recursive, 0);
}

// The folder part of an engine path ("N:/a/b" -> "N:/a", "N:/a" -> "N:/").
std::string parent_of(const std::string& ffp) {
    // The root slash is at index 2, so any result up to 2 yields the three-character root, and
    // "N:/" itself maps to "N:/".
    size_t slash = ffp.rfind('/');
    return slash <= 2 ? ffp.substr(0, 3) : ffp.substr(0, slash);
}

// Creates every missing folder along ffp (which starts with "N:/"); says which
// part is in the way when one is a file. Folders it made are added to
// *created when given.
int make_dirs(const std::string& ffp, const std::string& shown, std::vector<std::string>* created = nullptr) {
    // The search starts at index 3 to pass the root's slash; each turn takes the prefix up to the
    // next slash, shallowest first, so each folder's parent exists by the time it is made.
    size_t pos = ffp.find('/', 3);
    for (;;) {
        std::string part = pos == std::string::npos ? ffp : ffp.substr(0, pos);
        if (part.size() > 3) {
            // Drops as many trailing characters from shown as from ffp, since both share the same
            // tail and differ only in the volume prefix: for ffp "1:/a/b" and shown "/ext/a/b",
            // part "1:/a" gives "/ext/a".
            std::string part_shown = shown.substr(0, shown.size() - (ffp.size() - part.size()));
            FRESULT r;
            Kind k = card_kind(part, &r);
            if (k == Kind::File) return fail(part_shown, "is a file, not a folder");
            if (k == Kind::Missing) {
                if ((r = f_mkdir(part.c_str())) != FR_OK) return fail(part_shown, r);
                if (created != nullptr) created->push_back(part);
            }
            // An Error stops at the failing part, with the engine's reason.
            if (k == Kind::Error) return fail(part_shown, r);
        }
        if (pos == std::string::npos) return 0;
        pos = ffp.find('/', pos + 1);
    }
}

// Checks that every folder above ffp exists and is a folder.
int check_parents(const std::string& ffp, const std::string& shown, const char* hint) {
    std::string parent = parent_of(ffp);
    // A parent of three characters is the volume root, which always exists.
    if (parent.size() <= 3) return 0;
    std::string parent_shown = shown.substr(0, shown.size() - (ffp.size() - parent.size()));
    FRESULT r;
    switch (card_kind(parent, &r)) {
        case Kind::Folder: return 0;
        case Kind::File: return fail(parent_shown, "is a file, not a folder");
        case Kind::Missing:
            // Higher folders are checked first; if one of them already failed and printed its
            // message, this level returns 1 without a second one, so only the highest missing
            // folder is named.
            if (check_parents(parent, parent_shown, hint)) return 1;
            return fail(parent_shown, std::string("no such folder") + hint);
        case Kind::Error: break;
    }
    // FR_NO_PATH means something above the parent is missing. Example: mkdir /ext/a/b/c with
    // /ext/a missing: 1:/a/b gives FR_NO_PATH, the recursion finds 1:/a Missing under the root and
    // prints "/ext/a: no such folder" once; the raw error is printed only when no higher folder is
    // at fault.
    if (r == FR_NO_PATH) return check_parents(parent, parent_shown, hint) ? 1 : fail(parent_shown, r);
    return fail(parent_shown, r);
}

// ---- put -------------------------------------------------------------------
// Everything put will write, found and checked before the card is touched.
struct PutItem {
    // host is the source on the host, ffp its engine destination, shown that destination as a card
    // path for messages.
    std::string host, ffp, shown;
    // True makes put_item create the folder instead of copying data.
    bool folder;
};

// Walks a source the way put will copy it (symlinks followed). Refuses what
// put could not finish: a missing source, a FIFO, device or socket (reading
// one blocks or never ends), a symlink that leads back to a folder above it.
int plan_source(const std::string& host, const std::string& ffp, const std::string& shown,
                std::vector<std::pair<dev_t, ino_t>>* above, std::vector<PutItem>* plan) {
    struct stat st;
    // stat, not lstat, so symlinks are followed to what they name.
    if (stat(host.c_str(), &st) != 0) return fail(host, std::strerror(errno));
    if (S_ISREG(st.st_mode)) {
        plan->push_back({host, ffp, shown, false});
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return fail(host, "not a regular file or folder");
    // A folder is identified by device and inode; above holds the folders on the path from the
    // source root down to here, so meeting this one again means a symlink leads back up.
    std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
    if (std::find(above->begin(), above->end(), id) != above->end())
        return fail(host, "symlink loop: this folder contains itself");
    if (static_cast<int>(above->size()) > kMaxDepth) return fail(host, "directories nested too deep");
    // The folder is planned before its contents, so put_item creates it before any file inside is
    // written.
    plan->push_back({host, ffp, shown, true});
    std::vector<std::string> names;
    if (!host_list_dir(host, &names)) return fail(host, std::strerror(errno));
    // Sorted so the copy order is the same on every host.
    std::sort(names.begin(), names.end());
    above->push_back(id);
    for (const std::string& n : names) {
        // The first failing source stops the plan while the card is still untouched.
        if (int rc = plan_source(join(host, n), join(ffp, n), join(shown, n), above, plan)) return rc;
    }
    above->pop_back();
    return 0;
}

int put_file(const PutItem& item, std::vector<std::string>* created) {
    // O_NONBLOCK keeps the open from waiting if the path became a FIFO after planning; the fstat
    // below then refuses anything that is no longer a regular file.
    int fd = open(item.host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(item.host, std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(item.host, "no longer a regular file");
    }
    FRESULT r;
    Kind k = card_kind(item.ffp, &r);
    // An existing file at the destination is replaced; a folder there is refused.
    if (k == Kind::Folder || k == Kind::Error) {
        close(fd);
        return k == Kind::Folder ? fail(item.shown, "is a folder") : fail(item.shown, r);
    }
    // The temporary file sits in the destination's own folder, so the final f_rename stays within
    // one folder; FA_CREATE_ALWAYS truncates any leftover from an earlier failed put.
    std::string tmp = join(parent_of(item.ffp), kPutTemp);
    FIL f;
    r = f_open(&f, tmp.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK) {
        close(fd);
        return fail(item.shown, r);
    }
    static char buf[256 * 1024];
    int rc = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = fail(item.host, std::string("read failed: ") + std::strerror(errno));
            break;
        }
        if (n == 0) break;
        UINT bw;
        r = f_write(&f, buf, static_cast<UINT>(n), &bw);
        if (r != FR_OK) {
            rc = fail(item.shown, r);
            break;
        }
        // The engine reports a full volume as a short write with FR_OK, so the byte count is
        // checked as well.
        if (bw < static_cast<UINT>(n)) {
            rc = fail(item.shown, "volume full");
            break;
        }
    }
    close(fd);
    // f_close flushes the engine's buffers, so its result decides whether the data reached the
    // image.
    r = f_close(&f);
    if (r != FR_OK && rc == 0) rc = fail(item.shown, r);
    // The old file goes first because f_rename does not replace an existing name.
    if (rc == 0 && k == Kind::File && (r = f_unlink(item.ffp.c_str())) != FR_OK) rc = fail(item.shown, r);
    if (rc == 0 && (r = f_rename(tmp.c_str(), item.ffp.c_str())) != FR_OK) rc = fail(item.shown, r);
    // On any failure the temporary file is removed.
    if (rc != 0) f_unlink(tmp.c_str());
    // Only a file that did not exist before is recorded, so a rollback never deletes a file the
    // card already had.
    if (rc == 0 && k == Kind::Missing) created->push_back(item.ffp);
    return rc;
}

// An existing folder is reused as it is; only a folder made here is recorded for rollback.
int put_item(const PutItem& item, std::vector<std::string>* created) {
    if (!item.folder) return put_file(item, created);
    FRESULT r;
    Kind have = card_kind(item.ffp, &r);
    if (have == Kind::File) return fail(item.shown, "is a file, not a folder");
    if (have == Kind::Error) return fail(item.shown, r);
    if (have == Kind::Missing) {
        if ((r = f_mkdir(item.ffp.c_str())) != FR_OK) return fail(item.shown, r);
        created->push_back(item.ffp);
    }
    return 0;
}

int cmd_put(const std::string& img, const std::vector<std::string>& srcs, std::string dest) {
    // Length 5 is a bare volume root such as "/ext/", whose slash is kept; longer paths lose
    // trailing slashes once their meaning has been noted.
    bool named_folder = dest.size() > 5 && dest.back() == '/';  // "/ext/a/": put into folder a
    while (dest.size() > 5 && dest.back() == '/') dest.pop_back();
    std::string ffdest;
    if (!card_path(dest, &ffdest) || !open_image(img, true)) return 1;
    FRESULT r;
    Kind k = card_kind(ffdest, &r);
    // FR_NO_PATH only means a folder above the destination is missing, which make_dirs creates
    // later.
    if (k == Kind::Error && r != FR_NO_PATH) return fail(dest, r);
    // Example: put IMG a.txt b.txt /ext/docs writes /ext/docs/a.txt and /ext/docs/b.txt because
    // there are two sources, while put IMG a.txt /ext/x with /ext/x missing writes the file itself
    // as /ext/x.
    bool into_folder = k == Kind::Folder || srcs.size() > 1 || named_folder;
    if (srcs.size() > 1 && k == Kind::File) return fail(dest, "not a folder");
    std::vector<PutItem> plan;
    for (const std::string& s : srcs) {
        std::string name = base_name(s);
        std::string target = into_folder ? join(ffdest, name) : ffdest;
        std::string shown = into_folder ? join(dest, name) : dest;
        std::vector<std::pair<dev_t, ino_t>> above;
        if (int rc = plan_source(s, target, shown, &above, &plan)) return rc;
    }
    // Only now does the card change. A failure takes back the files and
    // folders this command made (a file it replaced keeps its new content).
    std::vector<std::string> created;
    // With into_folder the destination itself is created as a folder; otherwise only its parent
    // is, shown as dest cut at its last slash, e.g. "/ext/a/f" gives "/ext/a".
    int rc = into_folder ? make_dirs(ffdest, dest, &created)
                         : make_dirs(parent_of(ffdest), dest.substr(0, dest.rfind('/')), &created);
    for (size_t i = 0; rc == 0 && i < plan.size(); ++i) rc = put_item(plan[i], &created);
    if (rc != 0) {
        // Reverse order removes files and inner folders before the folders holding them, since
        // f_unlink refuses a folder that still has entries.
        for (auto it = created.rbegin(); it != created.rend(); ++it) f_unlink(it->c_str());
    }
    return rc;
}

// ---- get, cat --------------------------------------------------------------
int get_file(const std::string& ffp, const std::string& shown, int out_fd) {
    FIL f;
    FRESULT r = f_open(&f, ffp.c_str(), FA_READ);
    if (r != FR_OK) return fail(shown, r);
    static char buf[256 * 1024];
    int rc = 0;
    for (;;) {
        UINT br;
        // Reads in 256 KiB steps into a static buffer; br of 0 marks the end of the file.
        r = f_read(&f, buf, sizeof buf, &br);
        if (r != FR_OK) {
            rc = fail(shown, r);
            break;
        }
        if (br == 0) break;
        // write may take fewer bytes than asked, so the loop advances by what was written and
        // retries after a signal.
        for (UINT off = 0; off < br;) {
            ssize_t n = write(out_fd, buf + off, br - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                f_close(&f);
                return fail("output", std::strerror(errno));
            }
            off += static_cast<UINT>(n);
        }
    }
    f_close(&f);
    return rc;
}

// Writes a card file to the host under a temporary name and renames it into
// place only when every byte arrived.
int get_to_host(const std::string& ffp, const std::string& shown, const std::string& dest) {
    std::string tmp = dest + kGetSuffix;
    // O_NOFOLLOW makes the open fail if the temporary name is a symlink instead of writing through
    // it; O_TRUNC empties a leftover from an earlier run.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(tmp, std::strerror(errno));
    int rc = get_file(ffp, shown, fd);
    // A write error can surface only at close, so its result counts too.
    if (close(fd) != 0 && rc == 0) rc = fail(tmp, std::strerror(errno));
    // rename replaces dest in one step, so dest holds either its old content or the complete file.
    if (rc == 0 && rename(tmp.c_str(), dest.c_str()) != 0) rc = fail(dest, std::strerror(errno));
    if (rc != 0) unlink(tmp.c_str());
    return rc;
}

// Returns at the first child that fails; names that cannot be used are skipped and noted for the
// exit status.
int get_any(const std::string& ffp, const std::string& shown, const std::string& dest, int depth) {
    FRESULT r;
    Kind k = card_kind(ffp, &r);
    if (k == Kind::File) return get_to_host(ffp, shown, dest);
    if (k != Kind::Folder) return fail(shown, r);
    if (depth > kMaxDepth) return fail(shown, "directories nested too deep");
    struct stat st;
    // An existing folder is reused; lstat makes a symlink at dest count as "not a folder" even
    // when it points to one.
    if (mkdir(dest.c_str(), 0755) != 0 && !(errno == EEXIST && lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return fail(dest, errno == EEXIST ? "exists and is not a folder" : std::strerror(errno));
    std::vector<std::pair<std::string, bool>> entries;
    // The folder's names are read in full before anything below it is copied.
    if ((r = card_list(ffp, &entries)) != FR_OK) return fail(shown, r);
    for (const auto& e : entries) {
        if (!safe_card_name(e.first)) {
            skip_name(shown, e.first);
            continue;
        }
        if (int rc = get_any(join(ffp, e.first), join(shown, e.first), join(dest, e.first), depth + 1)) return rc;
    }
    return 0;
}

int cmd_get(const std::string& img, const std::string& src, std::string dest) {
    std::string ffp;
    if (!card_path(src, &ffp) || !open_image(img, false)) return 1;
    struct stat st;
    // Into an existing host folder the copy takes the card path's last component as its name,
    // which is checked because it becomes a host file name; otherwise dest is the exact target
    // name.
    if (stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string name = base_name(src);
        if (!safe_card_name(name)) return fail(src, "not usable as a file name");
        dest = join(dest, name);
    }
    return get_any(ffp, src, dest, 0);
}

int cmd_cat(const std::string& img, const std::string& path) {
    std::string ffp;
    if (!card_path(path, &ffp) || !open_image(img, false)) return 1;
    FRESULT r;
    Kind k = card_kind(ffp, &r);
    if (k == Kind::Folder) return fail(path, "is a folder (use ls)");
    if (k != Kind::File) return fail(path, r);
    // The file goes straight to standard output, with no temporary name.
    return get_file(ffp, path, STDOUT_FILENO);
}

// ---- rm, mkdir -------------------------------------------------------------
int remove_tree(const std::string& ffp, const std::string& shown, bool folder, int depth) {
    if (depth > kMaxDepth) return fail(shown, "directories nested too deep");
    if (folder) {
        std::vector<std::pair<std::string, bool>> entries;
        FRESULT r = card_list(ffp, &entries);
        if (r != FR_OK) return fail(shown, r);
        bool unreachable = false;
        for (const auto& e : entries) {
            if (!safe_card_name(e.first)) {
                skip_name(shown, e.first);
                unreachable = true;
                continue;
            }
            if (int rc = remove_tree(join(ffp, e.first), join(shown, e.first), e.second, depth + 1)) return rc;
        }
        // A folder holding names that cannot be joined into engine paths cannot be emptied, so it
        // is reported instead of unlinked; the walk has still removed what it could reach.
        if (unreachable) return fail(shown, "not removed: it holds names that cannot be reached");
    }
    // A folder reaches this point only after all its entries are gone; a file is unlinked
    // directly.
    FRESULT r = f_unlink(ffp.c_str());
    return r == FR_OK ? 0 : fail(shown, r);
}

int cmd_rm(const std::string& img, const std::string& path, bool recursive) {
    std::string ffp;
    if (!card_path(path, &ffp) || !open_image(img, true)) return 1;
    FRESULT r;
    Kind k = card_kind(ffp, &r);
    // Tested by length because card_kind reports the root as a folder.
    if (ffp.size() == 3) return fail(path, "cannot remove a volume root");
    if (k == Kind::Missing || k == Kind::Error) return fail(path, r);
    if (k == Kind::Folder && !recursive) {
        r = f_unlink(ffp.c_str());
        // The engine returns FR_DENIED when the folder still has entries.
        if (r == FR_DENIED) return fail(path, "folder not empty (use -r)");
        return r == FR_OK ? 0 : fail(path, r);
    }
    // A file takes the same path with folder false, which is a single f_unlink.
    return remove_tree(ffp, path, k == Kind::Folder, 0);
}

int cmd_mkdir(const std::string& img, const std::string& path, bool parents) {
    std::string ffp;
    if (!card_path(path, &ffp) || !open_image(img, true)) return 1;
    // With -p the root counts as already present, so nothing is done.
    if (ffp.size() == 3) return parents ? 0 : fail(path, "is a volume root, which always exists");
    // make_dirs accepts folders that already exist, so -p never fails for an existing folder path.
    if (parents) return make_dirs(ffp, path);
    FRESULT r;
    Kind k = card_kind(ffp, &r);
    if (k == Kind::Folder) return fail(path, "folder already exists");
    if (k == Kind::File) return fail(path, "a file of that name exists");
    // The hint is appended when a parent folder is missing.
    if (check_parents(ffp, path, " (use -p to create it)")) return 1;
    r = f_mkdir(ffp.c_str());
    return r == FR_OK ? 0 : fail(path, r);
}

// The card's shared fonts and animations from an assets folder (the
// repository's assets/): fonts/*.font and animations/*.anim.
int put_shared(const std::string& img, const std::string& assets) {
    // Each pair names a subfolder of assets and the extension its files must have.
    for (const auto& [sub, ext] : {std::pair<std::string, std::string>{"fonts", ".font"}, {"animations", ".anim"}}) {
        std::vector<std::string> files;
        std::error_code ec;
        // The error_code form does not throw; a folder that cannot be opened leaves the loop empty
        // with ec set, which is reported next.
        for (const auto& entry : std::filesystem::directory_iterator(assets + "/" + sub, ec)) {
            if (entry.is_regular_file() && entry.path().extension() == ext) files.push_back(entry.path().string());
        }
        if (ec) return fail(assets + "/" + sub, ec.message());
        std::sort(files.begin(), files.end());
        // An empty subfolder adds nothing, and no destination folder is made for it.
        if (files.empty()) continue;
        // The trailing slash makes cmd_put create /ext/shared/<sub> and copy into it even for a
        // single file.
        int rc = cmd_put(img, files, "/ext/shared/" + sub + "/");
        // Commands leave the image open until the program ends: close it
        // (and its lock) before the next one.
        f_mount(nullptr, "0:", 0);
        f_mount(nullptr, "1:", 0);
        // The next cmd_put opens the image anew and takes its own flock, which a descriptor still
        // open from this round would refuse.
        filedisk_detach(0);
        if (rc) return rc;
    }
    return 0;
}

}  // namespace

// Returns 2 for usage errors and the command's status otherwise.
static int run_command(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    std::string cmd = argv[1];
    g_cmd = argv[1];
    std::vector<std::string> args;
    bool opt_l = false, opt_R = false, opt_r = false, opt_p = false, force = false;
    std::string size, shared;
    // Options may stand anywhere among the arguments; everything else is positional, in order.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // --size and --shared take the next argument; as the last argument they fall through and
        // are kept as positional.
        if (a == "--size" && i + 1 < argc) {
            size = argv[++i];
        } else if (a == "--shared" && i + 1 < argc) {
            shared = argv[++i];
        } else if (a == "--force") {
            force = true;
        } else if (a == "--device") {
            g_allow_device = true;
        } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
            for (size_t k = 1; k < a.size(); ++k) {
                switch (a[k]) {
                    case 'l': opt_l = true; break;
                    case 'R': opt_R = true; break;
                    case 'r': opt_r = true; break;
                    case 'p': opt_p = true; break;
                    default:
                        std::fprintf(stderr, "vantrel-card: unknown option -%c\n", a[k]);
                        return 2;
                }
            }
        } else if (a == "--") {
            // Everything after "--" is positional, so a path starting with '-' can be given.
            for (++i; i < argc; ++i) args.push_back(argv[i]);
        } else {
            args.push_back(a);
        }
    }
    // Accepts exactly n positional arguments and prints usage otherwise.
    auto need = [&](size_t n) {
        if (args.size() == n) return true;
        usage();
        return false;
    };
    if (cmd == "create") {
        if (!need(1) || size.empty()) {
            if (size.empty()) usage();
            return 2;
        }
        int rc = cmd_create(args[0], size, force);
        // --shared runs only after a successful create, reopening the finished image.
        return rc == 0 && !shared.empty() ? put_shared(args[0], shared) : rc;
    }
    if (cmd == "info") return need(1) ? cmd_info(args[0]) : 2;
    if (cmd == "ls") {
        // With only an image, ls lists /ext.
        if (args.size() == 1) args.push_back("/ext");
        return need(2) ? cmd_ls(args[0], args[1], opt_l, opt_R) : 2;
    }
    if (cmd == "put") {
        if (args.size() < 3) {
            usage();
            return 2;
        }
        // The first positional is the image and the last the destination; everything in between is
        // a source.
        std::vector<std::string> srcs(args.begin() + 1, args.end() - 1);
        return cmd_put(args[0], srcs, args.back());
    }
    if (cmd == "get") return need(3) ? cmd_get(args[0], args[1], args[2]) : 2;
    if (cmd == "cat") return need(2) ? cmd_cat(args[0], args[1]) : 2;
    if (cmd == "rm") return need(2) ? cmd_rm(args[0], args[1], opt_r) : 2;
    if (cmd == "mkdir") return need(2) ? cmd_mkdir(args[0], args[1], opt_p) : 2;
    usage();
    return 2;
}

int main(int argc, char** argv) {
    int rc = run_command(argc, argv);
    // Names that were skipped leave the result incomplete.
    return rc == 0 && g_skipped ? 1 : rc;
}
