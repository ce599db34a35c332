// MD5 of a byte string, as the resource manifest lists it for every file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vpack {

class Md5 {
public:
    Md5();
    void update(const void* data, size_t size);
    std::array<uint8_t, 16> finish();

private:
    void block(const uint8_t* p);
    uint32_t h_[4];
    uint8_t buf_[64];
    size_t used_ = 0;
    uint64_t total_ = 0;
};

std::string hex(const uint8_t* data, size_t size);

}  // namespace vpack
