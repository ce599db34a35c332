// The device's card layout, made on an image file: an MBR with partition 1
// (/bkp, 256 MiB) and partition 2 (/ext, the rest), both exFAT, /ext
// labelled "Vantrel SD". Used by vantrel-card create and by vantrel-sim for a
// new state's card.
//
// The library carries its own private copy of the FAT engine and of the
// file-backed disk (only the two functions below are visible to the linker),
// so it can sit in the same program as the firmware's FatFs and block glue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" {
// Creates `path` as a sparse image of `sectors` 512-byte sectors in the
// device's layout; file times are `fat_time` (FatFs's packed date and time).
// An existing file is refused unless `replace`. Returns 0, or -1 with the
// reason in `error`.
int vantrel_card_layout_create(const char* path, uint64_t sectors, int replace, uint32_t fat_time, char* error,
                               size_t error_size);
// The same on an image file the caller opened (read-write, regular file):
// sets its size and writes the layout. Takes the descriptor and closes it.
int vantrel_card_layout_format_fd(int fd, uint64_t sectors, uint32_t fat_time, char* error, size_t error_size);
// Reads up to `capacity` bytes of the file at `path` ("/ext/..." or
// "/bkp/...") of the image into `buffer` and sets `size`. Returns 0, 1 when
// the file does not exist, or -1 with the reason in `error`. The image is
// opened read-only.
int vantrel_card_layout_read_file(const char* image, const char* path, unsigned char* buffer, size_t capacity,
                                  size_t* size, char* error, size_t error_size);
// Every file and folder of /ext with its size and CRC-32, one per line
// ("/ext/a/b.bin 1234 89abcdef", folders as "/ext/a/"), in directory order,
// in a string the caller frees with free(). Returns 0, or -1 with the reason.
int vantrel_card_layout_digest(const char* image, char** text, char* error, size_t error_size);
// "1G", "512M", "64K" (binary units) or a plain sector count -> sectors; 0 if
// malformed.
int vantrel_card_layout_parse_size(const char* text, uint64_t* sectors);
}

namespace vcard {

constexpr uint32_t kBackupSectors = 524288;  // 256 MiB
constexpr const char* kLabel = "Vantrel SD";
// The smallest card the layout fits on: partition 1 at sector 63, plus a
// minimal exFAT main volume.
constexpr uint64_t kMinSectors = kBackupSectors + 63 + 0x1000;
constexpr uint64_t kMaxSectors = 0xFFFFFFFFULL;

inline bool create_card_image(const std::string& path, uint64_t sectors, bool replace, uint32_t fat_time,
                              std::string* error) {
    char buf[256] = "";
    if (vantrel_card_layout_create(path.c_str(), sectors, replace ? 1 : 0, fat_time, buf, sizeof buf) == 0) return true;
    if (error) *error = buf;
    return false;
}

inline bool format_card_image(int fd, uint64_t sectors, uint32_t fat_time, std::string* error) {
    char buf[256] = "";
    if (vantrel_card_layout_format_fd(fd, sectors, fat_time, buf, sizeof buf) == 0) return true;
    if (error) *error = buf;
    return false;
}

inline bool parse_size(const std::string& s, uint64_t* sectors) {
    return vantrel_card_layout_parse_size(s.c_str(), sectors) != 0;
}

}  // namespace vcard
