/*
 * Makes, reads and digests card images through a FAT engine working on a file-backed disk at drive
 * 0. Each entry point attaches the image, mounts the volume it needs and does its work. It then
 * unmounts and detaches on both success and failure, so one call must end before the next starts.
 * Their FATFS, FIL and buffer objects are static and shared in the same way. File times come from
 * get_fattime, which returns g_fat_time as set by format_fd before formatting. Errors go through
 * fail, which writes "what: why", and fresult_name turns FatFs codes into text.
 */
#include "card_layout.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cctype>

#include <zlib.h>

#include "diskio.h"
#include "ff.h"
#include "filedisk.h"

namespace {
// Packed FatFs date and time handed to get_fattime; it is 0 until format_fd sets it.
uint32_t g_fat_time = 0;

// Always returns -1, so callers can return it directly or compare it with 0 to get false.
int fail(char* error, size_t size, const char* what, const char* why) {
    if (error && size) snprintf(error, size, "%s: %s", what, why);
    return -1;
}

const char* fresult_name(FRESULT r) {
    // Indexed by FRESULT value, so the order must follow the FatFs enumeration from FR_OK on.
    static const char* const kText[] = {"ok", "disk error", "internal error", "not ready", "no file", "no path",
                                        "invalid name", "denied", "exists", "invalid object", "write protected",
                                        "invalid drive", "not enabled", "no file system", "format aborted",
                                        "timeout", "locked", "not enough memory", "too many open files",
                                        "invalid parameter"};
    unsigned i = static_cast<unsigned>(r);
    return i < sizeof kText / sizeof kText[0] ? kText[i] : "unknown error";
}
}  // namespace

// This copy of the engine stamps what the caller asked for.
extern "C" DWORD get_fattime(void) { return g_fat_time; }

extern "C" int vantrel_card_layout_parse_size(const char* text, uint64_t* sectors) {
    std::string s = text ? text : "";
    if (s.empty()) return 0;
    uint64_t v = 0;
    size_t i = 0;
    // The bound is checked before each multiply, so v * 10 + 9 cannot pass UINT64_MAX; a few
    // values just under the limit are turned down.
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        if (v > (UINT64_MAX - 9) / 10) return 0;
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (i == 0) return 0;
    std::string suffix = s.substr(i);
    uint64_t mul;
    if (suffix.empty()) {
        *sectors = v;
        // A plain number is taken as sectors; "0" stores 0 but returns 0.
        return v > 0;
    } else if (suffix == "K" || suffix == "k" || suffix == "KiB") {
        mul = 1ull << 10;
    } else if (suffix == "M" || suffix == "m" || suffix == "MiB") {
        mul = 1ull << 20;
    } else if (suffix == "G" || suffix == "g" || suffix == "GiB") {
        mul = 1ull << 30;
    } else {
        return 0;
    }
    // "2G" is 2 * 2^30 bytes, 4194304 sectors.
    if (v > UINT64_MAX / mul) return 0;
    uint64_t bytes = v * mul;
    // A byte size must be whole 512-byte sectors.
    if (bytes % 512) return 0;
    *sectors = bytes / 512;
    return *sectors > 0;
}

extern "C" int vantrel_card_layout_format_fd(int fd, uint64_t sectors, uint32_t fat_time, char* error,
                                             size_t error_size) {
    // The descriptor now belongs to this function: the size checks close it before returning, and
    // filedisk_detach closes it at the end.
    if (fd < 0) return fail(error, error_size, "card image", "not open");
    if (sectors > vcard::kMaxSectors) {
        close(fd);
        return fail(error, error_size, "card image", "too large (at most 2 TiB)");
    }
    if (sectors < vcard::kMinSectors) {
        close(fd);
        return fail(error, error_size, "card image", "too small for the card layout (needs > 258 MiB)");
    }
    // Cutting to 0 first drops any old contents; growing to the full size then leaves a sparse
    // file that reads as zeros.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) {
        int e = errno;
        close(fd);
        return fail(error, error_size, "card image", strerror(e));
    }
    if (filedisk_attach_fd(0, fd, sectors * 512, 0) != 0) return fail(error, error_size, "card image", strerror(errno));
    // Set before f_mkfs so the new volumes take the caller's time.
    g_fat_time = fat_time;
    static FATFS fs;
    // 32 KiB work area shared by f_fdisk and both f_mkfs calls.
    static BYTE work[64 * 512];
    const char* step = nullptr;
    FRESULT r;
    // FatFs reads table entries above 100 as sector counts. Partition 1 is given kBackupSectors
    // and partition 2 sectors - kBackupSectors, and a 0 ends the list.
    LBA_t plist[4] = {vcard::kBackupSectors, static_cast<LBA_t>(sectors - vcard::kBackupSectors), 0, 0};
    // exFAT, with the other fields 0 so FatFs picks its defaults.
    MKFS_PARM opt = {FM_EXFAT, 0, 0, 0, 0};
    // The else-if chain stops at the first failing step, keeping its name in step and its code in
    // r for the message.
    if ((r = f_fdisk(0, plist, work)) != FR_OK) step = "partitioning";
    else if ((r = f_mkfs("0:", &opt, work, sizeof work)) != FR_OK) step = "formatting /bkp";
    else if ((r = f_mkfs("1:", &opt, work, sizeof work)) != FR_OK) step = "formatting /ext";
    // As on the device: only a volume formatted through the storage service
    // (the main one) carries the label; repartitioning leaves none.
    else if ((r = f_mount(&fs, "1:", 1)) != FR_OK) step = "mounting /ext";
    else if ((r = f_setlabel((std::string("1:") + vcard::kLabel).c_str())) != FR_OK) step = "labelling /ext";
    // Runs after success and failure alike, so the disk is released on both paths.
    f_mount(nullptr, "1:", 0);
    filedisk_detach(0);  // closes fd
    return step ? fail(error, error_size, step, fresult_name(r)) : 0;
}

extern "C" int vantrel_card_layout_create(const char* path, uint64_t sectors, int replace, uint32_t fat_time,
                                          char* error, size_t error_size) {
    // Sizes are checked before open, so a bad size neither creates nor truncates a file.
    if (sectors > vcard::kMaxSectors) return fail(error, error_size, path, "too large (at most 2 TiB)");
    if (sectors < vcard::kMinSectors) return fail(error, error_size, path, "too small for the card layout (needs > 258 MiB)");
    // O_EXCL makes open fail with EEXIST on an existing file, unless replace asks for O_TRUNC
    // instead.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), 0644);
    if (fd < 0) {
        if (errno == EEXIST) return fail(error, error_size, path, "image exists");
        return fail(error, error_size, path, strerror(errno));
    }
    // format_fd has taken the descriptor, so it is not closed here.
    if (vantrel_card_layout_format_fd(fd, sectors, fat_time, error, error_size) != 0) {
        unlink(path);  // no half-made card is left behind to be used later
        return -1;
    }
    return 0;
}

extern "C" int vantrel_card_layout_read_file(const char* image, const char* path, unsigned char* buffer,
                                             size_t capacity, size_t* size, char* error, size_t error_size) {
    std::string volume;
    // "/ext/a.bin" becomes "1:/a.bin" and "/bkp/a.bin" becomes "0:/a.bin"; the first two
    // characters are the drive mounted below.
    if (strncmp(path, "/ext/", 5) == 0) volume = std::string("1:/") + (path + 5);
    else if (strncmp(path, "/bkp/", 5) == 0) volume = std::string("0:/") + (path + 5);
    else return fail(error, error_size, path, "not under /ext or /bkp");
    if (filedisk_attach_file(0, image, 1) != 0) return fail(error, error_size, image, strerror(errno));
    static FATFS fs;
    static FIL file;
    int result = 0;
    FRESULT r = f_mount(&fs, volume.substr(0, 2).c_str(), 1);
    if (r != FR_OK) {
        result = fail(error, error_size, "mounting", fresult_name(r));
    } else if ((r = f_open(&file, volume.c_str(), FA_READ)) != FR_OK) {
        // A missing file or folder returns 1, not an error, so callers can tell absence from
        // failure.
        result = (r == FR_NO_FILE || r == FR_NO_PATH) ? 1 : fail(error, error_size, path, fresult_name(r));
    } else {
        UINT got = 0;
        // A single read of at most capacity bytes: a larger file is cut at capacity, and size gets
        // the count actually read.
        r = f_read(&file, buffer, static_cast<UINT>(capacity), &got);
        if (r != FR_OK) result = fail(error, error_size, path, fresult_name(r));
        else *size = got;
        f_close(&file);
    }
    f_mount(nullptr, volume.substr(0, 2).c_str(), 0);
    filedisk_detach(0);
    return result;
}

namespace {

// Appends "path size crc32" for every file under `dir` (depth first, in
// directory order) to `out`.
bool digest_folder(const std::string& dir, const std::string& shown, std::string* out, char* error,
                   size_t error_size) {
    DIR d;
    FRESULT r = f_opendir(&d, dir.c_str());
    // fail returns -1, so this yields false.
    if (r != FR_OK) return fail(error, error_size, shown.c_str(), fresult_name(r)) == 0;
    FILINFO info;
    static BYTE buffer[32 * 1024];
    bool ok = true;
    // f_readdir marks the end of the folder with an empty name.
    while (ok && (r = f_readdir(&d, &info)) == FR_OK && info.fname[0]) {
        const std::string path = dir + "/" + info.fname;
        const std::string name = shown + "/" + info.fname;
        // A folder's own line comes before the lines of its contents.
        if (info.fattrib & AM_DIR) {
            *out += name + "/\n";
            ok = digest_folder(path, name, out, error, error_size);
            // continue re-tests ok first, so after a failed recursion the loop ends with r still
            // FR_OK and the inner message is not overwritten below.
            continue;
        }
        // One object serves every level of the recursion, as each file is closed before the loop
        // moves on or descends.
        static FIL file;
        if ((r = f_open(&file, path.c_str(), FA_READ)) != FR_OK) {
            fail(error, error_size, name.c_str(), fresult_name(r));
            ok = false;
            break;
        }
        // zlib's CRC-32 start value.
        uLong crc = crc32(0L, Z_NULL, 0);
        UINT got = 0;
        while ((r = f_read(&file, buffer, sizeof buffer, &got)) == FR_OK && got > 0) crc = crc32(crc, buffer, got);
        f_close(&file);
        if (r != FR_OK) {
            fail(error, error_size, name.c_str(), fresult_name(r));
            ok = false;
            break;
        }
        char line[64];
        // The size is printed in decimal and the CRC as eight lowercase hex digits.
        snprintf(line, sizeof line, " %llu %08lx\n", static_cast<unsigned long long>(info.fsize), crc);
        *out += name + line;
    }
    // With ok still true, r can differ from FR_OK here only when f_readdir itself failed.
    if (ok && r != FR_OK) ok = fail(error, error_size, shown.c_str(), fresult_name(r)) == 0;
    f_closedir(&d);
    return ok;
}

}  // namespace

extern "C" int vantrel_card_layout_digest(const char* image, char** text, char* error, size_t error_size) {
    *text = nullptr;
    if (filedisk_attach_file(0, image, 1) != 0) return fail(error, error_size, image, strerror(errno));
    static FATFS fs;
    std::string out;
    int result = 0;
    // Only /ext, drive 1, is digested.
    FRESULT r = f_mount(&fs, "1:", 1);
    if (r != FR_OK) result = fail(error, error_size, "mounting /ext", fresult_name(r));
    else if (!digest_folder("1:", "/ext", &out, error, error_size)) result = -1;
    f_mount(nullptr, "1:", 0);
    filedisk_detach(0);
    // The copy outlives out, which is destroyed on return.
    if (result == 0) *text = strdup(out.c_str());
    return result;
}
