// The medium behind a card model: an image file of 512-byte blocks.
//
// Blocks are read and written straight through to the file (no cache), so
// the image is always what the card holds, also after a crash of the host
// process. All-zero blocks are written as holes where the file system allows
// it, so a freshly made 1 GiB card stays a small sparse file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vantrel_devices {

class BlockImage {
public:
    static constexpr uint32_t kBlock = 512;

    BlockImage() = default;
    ~BlockImage();
    BlockImage(const BlockImage&) = delete;
    BlockImage& operator=(const BlockImage&) = delete;

    // Opens an existing image for reading and writing; its size must be a
    // non-zero multiple of 512 bytes.
    bool open(const std::string& path, std::string* error);
    // An image in memory (sparse, zero-filled) of `bytes` bytes, for tests.
    bool open_memory(uint64_t bytes, std::string* error);
    void close();
    bool is_open() const { return fd_ >= 0; }

    uint64_t blocks() const { return bytes_ / kBlock; }
    uint64_t bytes() const { return bytes_; }
    // Whole blocks; false on an I/O error or a range past the end.
    bool read(uint64_t block, uint32_t count, uint8_t* out);
    bool write(uint64_t block, uint32_t count, const uint8_t* in);

private:
    bool write_zeros(uint64_t offset, uint64_t length);
    int fd_ = -1;
    uint64_t bytes_ = 0;
};

}  // namespace vantrel_devices
