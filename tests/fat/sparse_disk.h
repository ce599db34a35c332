// A sparse RAM disk behind diskio.h (drive 0) for the fuzz targets: only the
// sectors an input names or the engine writes exist, the rest read as zero,
// so whole volumes (FAT32 included) fit in seeds of a few KiB.
#ifndef SPARSE_DISK_H
#define SPARSE_DISK_H

#include <cstddef>
#include <cstdint>

// Attaches a disk of `sectors` sectors filled from records of a 3-byte
// sector number (LE, taken modulo the size) and up to 512 bytes of data.
void sparse_disk_load(uint32_t sectors, const uint8_t* records, size_t size);
void sparse_disk_unload();
// Reads one sector as the engine would see it (zeros past the disk's end).
void sparse_disk_read(uint32_t sector, uint8_t out[512]);

#endif
