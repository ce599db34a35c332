/*
 * Holds a file descriptor to a regular file or an anonymous memory file whose size is a whole
 * number of 512-byte blocks, and moves whole blocks at byte offset block * 512. open and
 * open_memory first close any earlier image, so one object holds at most one. write splits its
 * input into runs of zero and non-zero blocks: zero runs become punched holes, falling back to
 * writing zeros, and the other runs are written directly. read and write refuse an image that is
 * not open and a range beyond the end.
 */
#include "block_image.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel_devices {

BlockImage::~BlockImage() { close(); }

void BlockImage::close() {
    // bytes_ is reset too, so blocks() reports 0 once closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    bytes_ = 0;
}

bool BlockImage::open(const std::string& path, std::string* error) {
    // Because the old image is closed first, a failed open leaves no image open rather than the
    // previous one.
    close();
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = path + ": not a regular file";
        ::close(fd);
        return false;
    }
    if (st.st_size <= 0 || st.st_size % kBlock != 0) {
        if (error) *error = path + ": size " + std::to_string(st.st_size) + " is not a non-zero multiple of 512 bytes";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    bytes_ = static_cast<uint64_t>(st.st_size);
    return true;
}

bool BlockImage::open_memory(uint64_t bytes, std::string* error) {
    close();
    if (bytes == 0 || bytes % kBlock != 0) {
        if (error) *error = "memory image size must be a non-zero multiple of 512 bytes";
        return false;
    }
    // The memory file has no path, and ftruncate grows it to the requested size, reading back as
    // zeros.
    int fd = memfd_create("card", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        if (error) *error = std::string("memory image: ") + strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    fd_ = fd;
    bytes_ = bytes;
    return true;
}

bool BlockImage::read(uint64_t block, uint32_t count, uint8_t* out) {
    // block + count is never formed, so it cannot overflow: block is first checked against
    // blocks(), then count against what remains. With 8 blocks, block 6 and count 3 fails because
    // 3 > 2.
    if (fd_ < 0 || block > blocks() || count > blocks() - block) return false;
    uint64_t off = block * kBlock, left = uint64_t{count} * kBlock;
    while (left > 0) {
        // pread may return fewer bytes than asked, so the loop resumes where it stopped. EINTR is
        // retried, and 0 (end of file) or an error fails the whole read.
        ssize_t n = pread(fd_, out, left, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n, off += static_cast<uint64_t>(n), left -= static_cast<uint64_t>(n);
    }
    return true;
}

bool BlockImage::write_zeros(uint64_t offset, uint64_t length) {
    // Punching a hole with KEEP_SIZE frees the range but keeps the file length, and the range
    // reads back as zeros. Where the file system refuses, zeros are written one block at a time
    // instead.
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
        return true;
    static const uint8_t kZero[kBlock] = {};
    for (uint64_t done = 0; done < length; done += kBlock)
        if (pwrite(fd_, kZero, kBlock, static_cast<off_t>(offset + done)) != kBlock) return false;
    return true;
}

bool BlockImage::write(uint64_t block, uint32_t count, const uint8_t* in) {
    if (fd_ < 0 || block > blocks() || count > blocks() - block) return false;
    // Runs of zero blocks become holes; the rest is written as it comes.
    uint32_t i = 0;
    while (i < count) {
        auto is_zero = [&](uint32_t b) {
            const uint8_t* p = in + uint64_t{b} * kBlock;
            // A block is all zero when its first byte is zero and each byte equals the next, which
            // memcmp of the block against itself shifted by one checks.
            return p[0] == 0 && memcmp(p, p + 1, kBlock - 1) == 0;
        };
        bool zero = is_zero(i);
        uint32_t j = i + 1;
        while (j < count && is_zero(j) == zero) j++;
        uint64_t off = (block + i) * kBlock, len = uint64_t{j - i} * kBlock;
        if (zero) {
            if (!write_zeros(off, len)) return false;
        } else {
            const uint8_t* p = in + uint64_t{i} * kBlock;
            while (len > 0) {
                // As in read, a partial write continues from where it stopped; EINTR is retried
                // and a 0 or error result fails.
                ssize_t n = pwrite(fd_, p, len, static_cast<off_t>(off));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                p += n, off += static_cast<uint64_t>(n), len -= static_cast<uint64_t>(n);
            }
        }
        i = j;
    }
    return true;
}

}  // namespace vantrel_devices
