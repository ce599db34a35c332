// Opening a card image on the host: only a regular file, or a block device
// when the user asked for one, is ever read or written; a FIFO, a character
// device or a folder is refused before anything blocks on it. The image is
// locked for the command's lifetime (shared for reading, exclusive for
// writing), so two commands never interleave their writes.
#ifndef VANTREL_CARD_IMAGE_H
#define VANTREL_CARD_IMAGE_H

#include <cstdint>
#include <string>

namespace vcard {

enum class Access { Read, Write };

struct ImageFile {
    int fd = -1;
    uint64_t bytes = 0;
    bool created = false;  // open_new_image made the file
};

// Opens an existing image. On failure returns false with a message in *why
// (the descriptor is closed).
bool open_image_file(const std::string& path, Access access, bool allow_device, ImageFile* out,
                     std::string* why);

// Opens (creating when missing) a regular file for `create`, locked
// exclusively. An existing file is refused unless `replace`.
bool open_new_image(const std::string& path, bool replace, ImageFile* out, std::string* why);

}  // namespace vcard

#endif
