/*
 * Opens a host path as a card image in fixed steps: open with O_NONBLOCK so a FIFO or device
 * cannot hold up the open, fstat to classify it, take the size from the file length or the block
 * device, switch back to blocking mode, then take a non-blocking flock. Any step that fails goes
 * through fail_fd, which closes the descriptor and sets the message, so the caller owns the
 * descriptor only after a true return. open_new_image uses O_CREAT with O_EXCL to learn whether it
 * made the file, and refuses or reuses an existing one according to replace.
 */
#include "image.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vcard {
namespace {

// Called only after S_ISREG has been ruled out, so the last case covers any other type.
const char* kind_of(mode_t m) {
    if (S_ISDIR(m)) return "a folder";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISSOCK(m)) return "a socket";
    if (S_ISBLK(m)) return "a block device";
    return "not a regular file";
}

// fd is -1 when open itself failed and there is nothing to close.
bool fail_fd(int fd, std::string* why, const std::string& text) {
    if (fd >= 0) close(fd);
    *why = text;
    return false;
}

// O_NONBLOCK only served to open a FIFO without waiting for a writer; the
// disk code wants ordinary blocking reads and writes.
bool make_blocking(int fd) {
    // Clears only O_NONBLOCK and keeps every other status flag, such as the access mode.
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool lock(int fd, Access access, std::string* why) {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; shared locks let
    // several readers in together, while an exclusive one shuts out all others.
    if (flock(fd, (access == Access::Write ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) {
        return fail_fd(fd, why,
                       access == Access::Write
                           ? "image is in use by another command (locked); try again when it has finished"
                           : "image is being changed by another command (locked); try again when it has finished");
    }
    return fail_fd(fd, why, std::string("cannot lock image: ") + std::strerror(errno));
}

}  // namespace

bool open_image_file(const std::string& path, Access access, bool allow_device, ImageFile* out,
                     std::string* why) {
    int fd = open(path.c_str(), (access == Access::Write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    // Opening a folder for writing fails with EISDIR before fstat can classify it.
    if (fd < 0 && errno == EISDIR) return fail_fd(-1, why, "is a folder, not an image file");
    if (fd < 0) return fail_fd(-1, why, std::string("cannot open image: ") + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) return fail_fd(fd, why, std::string("cannot open image: ") + std::strerror(errno));
    uint64_t bytes = 0;
    if (S_ISREG(st.st_mode)) {
        bytes = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode) && allow_device) {
        // BLKGETSIZE64 gives the device size in bytes, which st_size does not give for a block
        // device.
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return fail_fd(fd, why, std::string("cannot read the device size: ") + std::strerror(errno));
    } else if (S_ISBLK(st.st_mode)) {
        return fail_fd(fd, why, "is a block device; add --device to work on it directly");
    } else {
        return fail_fd(fd, why, std::string("is ") + kind_of(st.st_mode) + ", not an image file");
    }
    // The lock comes after every type check, so a refused path is never locked.
    if (!make_blocking(fd)) return fail_fd(fd, why, std::string("cannot open image: ") + std::strerror(errno));
    if (!lock(fd, access, why)) return false;
    out->fd = fd;
    out->bytes = bytes;
    out->created = false;
    return true;
}

bool open_new_image(const std::string& path, bool replace, ImageFile* out, std::string* why) {
    bool created = true;
    // O_EXCL makes the open fail with EEXIST when the name exists, which tells a new file apart
    // from one to replace.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        if (!replace) return fail_fd(-1, why, "image exists (use --force to replace it)");
        created = false;
        fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) return fail_fd(-1, why, std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) return fail_fd(fd, why, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail_fd(fd, why, std::string("is ") + kind_of(st.st_mode) + "; create only writes image files");
    if (!make_blocking(fd)) return fail_fd(fd, why, std::strerror(errno));
    if (!lock(fd, Access::Write, why)) return false;
    // Only now, with the lock held, may an existing image lose its content.
    if (!created && ftruncate(fd, 0) != 0) return fail_fd(fd, why, std::strerror(errno));
    out->fd = fd;
    out->bytes = 0;
    out->created = created;
    return true;
}

}  // namespace vcard
