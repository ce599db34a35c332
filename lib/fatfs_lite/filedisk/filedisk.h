/* fatfs_lite_filedisk: the diskio.h block device for host programs. Each
 * physical drive number can be served from an image file or from a caller's
 * RAM buffer. Fault hooks let tests fail a chosen sector or cut the power
 * after a number of writes. */
#ifndef FATFS_LITE_FILEDISK_H
#define FATFS_LITE_FILEDISK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILEDISK_MAX_DRIVES 4
#define FILEDISK_NO_FAULT UINT64_MAX

typedef struct {
    uint64_t read_calls;
    uint64_t write_calls;
    uint64_t sectors_read;
    uint64_t sectors_written;
} FilediskStats;

/* Serve drive pdrv from an image file (its size must be a multiple of 512).
 * Returns 0, or -1 with errno set. */
int filedisk_attach_file(uint8_t pdrv, const char* path, int read_only);
/* Serve drive pdrv from a descriptor the caller opened and checked (an image
 * file or a block device) holding `bytes` bytes. The drive owns fd from then
 * on and closes it at detach, also when attaching fails. Returns 0, or -1
 * with errno set. */
int filedisk_attach_fd(uint8_t pdrv, int fd, uint64_t bytes, int read_only);
/* Serve drive pdrv from buf (bytes rounded down to whole sectors); the
 * buffer stays owned by the caller and must outlive the attachment. */
int filedisk_attach_ram(uint8_t pdrv, uint8_t* buf, size_t bytes, int read_only);
/* Stop serving; later calls answer STA_NOINIT / RES_NOTRDY. */
void filedisk_detach(uint8_t pdrv);

/* Erase block size reported by GET_BLOCK_SIZE (sectors, default 1). */
void filedisk_set_block_size(uint8_t pdrv, uint32_t sectors);
/* A read or write touching this sector fails (FILEDISK_NO_FAULT = off). */
void filedisk_fail_read_at(uint8_t pdrv, uint64_t sector);
void filedisk_fail_write_at(uint8_t pdrv, uint64_t sector);
/* The next n write calls succeed, every later one fails and writes nothing
 * (FILEDISK_NO_FAULT = off). */
void filedisk_fail_writes_after(uint8_t pdrv, uint64_t n);
/* Clear all faults. */
void filedisk_clear_faults(uint8_t pdrv);

FilediskStats filedisk_stats(uint8_t pdrv);
void filedisk_reset_stats(uint8_t pdrv);

#ifdef __cplusplus
}
#endif

#endif
