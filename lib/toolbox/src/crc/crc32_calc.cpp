// CRC-32 a half-byte at a time with a 16-entry table: small enough for the
// firmware's flash and fast enough for a card's read rate.
#include <toolbox/crc32_calc.h>

#include <mivo/core/check.h>
#include <mivo/core/log.h>
#include <mivo/core/memmgr.h>

#include <stdlib.h>

#define TAG "Crc32"

namespace {

// Indexed by the four low bits of the register, so each input byte costs two table lookups, one
// per half.
constexpr uint32_t kTable[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

constexpr size_t kChunk = 512;

}  // namespace

// The register is inverted on entry and on return, so passing an earlier result back as crc
// continues the same checksum over the next buffer, because the two inversions cancel. Start a new
// checksum with 0.
extern "C" uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t reg = ~crc;
    for (size_t i = 0; i < size; i++) {
        reg ^= bytes[i];
        // Each of these two lines shifts out four low bits and folds in their table entry, so
        // together they consume the byte XORed in above.
        reg = (reg >> 4) ^ kTable[reg & 0x0F];
        reg = (reg >> 4) ^ kTable[reg & 0x0F];
    }
    return ~reg;
}

// Checksums the whole file from offset 0, whatever its current position, in 512-byte heap reads.
// It returns true only if reading reached the size taken before the loop.
extern "C" bool crc32_calc_file_checked(File* file, FileCrcProgressCb progress_cb, void* context, uint32_t* crc) {
    mivo_check(file && crc);
    *crc = 0;
    if (!storage_file_is_open(file) || !storage_file_seek(file, 0, true)) {
        MIVO_LOG_E(TAG, "Cannot rewind file");
        return false;
    }
    uint64_t size = storage_file_size(file);
    auto* chunk = static_cast<uint8_t*>(malloc(kChunk));
    uint64_t position = 0;
    while (position < size) {
        size_t n = storage_file_read(file, chunk, kChunk);
        if (n == 0) break;
        *crc = crc32_calc_buffer(*crc, chunk, n);
        position += n;
        // Progress is reported only at multiples of 512. For a 1300-byte file that is 39 at 512
        // and 78 at 1024, with nothing after the final 276-byte read. An empty file never enters
        // the loop, so size is never 0 in the division.
        if (progress_cb && position % kChunk == 0) {
            uint64_t percent = position * 100 / size;
            progress_cb(static_cast<uint8_t>(percent > 100 ? 100 : percent), context);
        }
    }
    free(chunk);
    if (position < size) {
        MIVO_LOG_E(TAG, "Read stopped at %lu of %lu bytes", static_cast<unsigned long>(position),
                   static_cast<unsigned long>(size));
        return false;
    }
    return true;
}

// The success flag is dropped, so the result is 0 if rewinding failed, or the checksum of the
// bytes read before a short read.
extern "C" uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context) {
    uint32_t crc = 0;
    crc32_calc_file_checked(file, progress_cb, context, &crc);
    return crc;
}
