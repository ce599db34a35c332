// Principle of operation: a small table indexed by physical drive number.
// An entry is either a file descriptor (pread/pwrite) or a RAM span. Faults
// are checked before any byte moves, so a failed write leaves the medium as
// it was, like a card that rejected the command.
#include "filedisk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diskio.h"

namespace {

// Serves the diskio.h block device for host programs from a fixed table of drive slots. Each slot
// is backed either by a descriptor used with pread/pwrite or by a caller's RAM buffer. Each attach
// call first detaches the slot, which closes any descriptor and resets the slot to its defaults.
// That reset wipes faults, statistics and block size set before the attach. disk_read and
// disk_write check the range and any injected fault before counting or moving bytes.
struct Drive {
    bool attached = false;
    bool read_only = false;
    int fd = -1;
    uint8_t* ram = nullptr;
    uint64_t sectors = 0;
    // Sectors per erase block reported by GET_BLOCK_SIZE; filedisk_set_block_size turns 0 into 1,
    // so it is never 0.
    uint32_t block = 1;
    uint64_t fail_read = FILEDISK_NO_FAULT;
    uint64_t fail_write = FILEDISK_NO_FAULT;
    // Write calls still allowed: FILEDISK_NO_FAULT means no limit, and 0 makes every later write
    // fail.
    uint64_t writes_left = FILEDISK_NO_FAULT;
    FilediskStats stats{};
};

Drive g_drives[FILEDISK_MAX_DRIVES];
constexpr uint64_t kSS = 512;

Drive* drive(uint8_t pdrv) {
    return pdrv < FILEDISK_MAX_DRIVES ? &g_drives[pdrv] : nullptr;
}

// Tests whether fault lies in [sector, sector + count) without forming sector + count, which could
// overflow. Example: fault 10, sector 8, count 2 gives 10 - 8 = 2, which is not < 2, so the call
// passes.
bool touches(uint64_t fault, uint64_t sector, uint64_t count) {
    return fault != FILEDISK_NO_FAULT && fault >= sector && fault - sector < count;
}

}  // namespace

extern "C" {

int filedisk_attach_file(uint8_t pdrv, const char* path, int read_only) {
    Drive* d = drive(pdrv);
    if (!d) {
        errno = EINVAL;
        return -1;
    }
    // Closes a descriptor from an earlier attach and resets faults, statistics and block size.
    filedisk_detach(pdrv);
    int fd = open(path, read_only ? O_RDONLY : O_RDWR);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    d->attached = true;
    d->read_only = read_only != 0;
    d->fd = fd;
    // Rounds the size down to whole sectors: a 1000-byte file gives 1 sector, and its last 488
    // bytes cannot be reached.
    d->sectors = static_cast<uint64_t>(st.st_size) / kSS;
    return 0;
}

int filedisk_attach_fd(uint8_t pdrv, int fd, uint64_t bytes, int read_only) {
    Drive* d = drive(pdrv);
    if (!d || fd < 0) {
        // Closes fd even when attaching fails, so ownership passes to the drive in every case.
        if (fd >= 0) close(fd);
        errno = EINVAL;
        return -1;
    }
    filedisk_detach(pdrv);
    d->attached = true;
    d->read_only = read_only != 0;
    d->fd = fd;
    d->sectors = bytes / kSS;
    return 0;
}

int filedisk_attach_ram(uint8_t pdrv, uint8_t* buf, size_t bytes, int read_only) {
    Drive* d = drive(pdrv);
    if (!d || !buf) {
        errno = EINVAL;
        return -1;
    }
    filedisk_detach(pdrv);
    d->attached = true;
    d->read_only = read_only != 0;
    d->ram = buf;
    d->sectors = bytes / kSS;
    return 0;
}

void filedisk_detach(uint8_t pdrv) {
    Drive* d = drive(pdrv);
    if (!d) return;
    // RAM slots keep fd at -1, so only descriptors are closed and a RAM buffer stays with its
    // owner.
    if (d->fd >= 0) close(d->fd);
    *d = Drive{};
}

void filedisk_set_block_size(uint8_t pdrv, uint32_t sectors) {
    if (Drive* d = drive(pdrv)) d->block = sectors ? sectors : 1;
}
void filedisk_fail_read_at(uint8_t pdrv, uint64_t sector) {
    if (Drive* d = drive(pdrv)) d->fail_read = sector;
}
void filedisk_fail_write_at(uint8_t pdrv, uint64_t sector) {
    if (Drive* d = drive(pdrv)) d->fail_write = sector;
}
void filedisk_fail_writes_after(uint8_t pdrv, uint64_t n) {
    if (Drive* d = drive(pdrv)) d->writes_left = n;
}
void filedisk_clear_faults(uint8_t pdrv) {
    if (Drive* d = drive(pdrv)) {
        d->fail_read = d->fail_write = d->writes_left = FILEDISK_NO_FAULT;
    }
}
FilediskStats filedisk_stats(uint8_t pdrv) {
    Drive* d = drive(pdrv);
    return d ? d->stats : FilediskStats{};
}
void filedisk_reset_stats(uint8_t pdrv) {
    if (Drive* d = drive(pdrv)) d->stats = FilediskStats{};
}

DSTATUS disk_initialize(BYTE pdrv) {
    return disk_status(pdrv);
}

DSTATUS disk_status(BYTE pdrv) {
    Drive* d = drive(pdrv);
    if (!d || !d->attached) return STA_NOINIT | STA_NODISK;
    return d->read_only ? STA_PROTECT : 0;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    Drive* d = drive(pdrv);
    if (!d || !d->attached) return RES_NOTRDY;
    // Checking sector < sectors first keeps sectors - sector from wrapping, so the count test
    // cannot overflow.
    if (!buff || count == 0 || sector >= d->sectors || count > d->sectors - sector) return RES_PARERR;
    // A read stopped by a fault adds nothing to the statistics.
    if (touches(d->fail_read, sector, count)) return RES_ERROR;
    d->stats.read_calls++;
    d->stats.sectors_read += count;
    if (d->ram) {
        memcpy(buff, d->ram + sector * kSS, count * kSS);
        return RES_OK;
    }
    size_t want = count * kSS;
    ssize_t got = pread(d->fd, buff, want, static_cast<off_t>(sector * kSS));
    return got == static_cast<ssize_t>(want) ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    Drive* d = drive(pdrv);
    if (!d || !d->attached) return RES_NOTRDY;
    if (d->read_only) return RES_WRPRT;
    if (!buff || count == 0 || sector >= d->sectors || count > d->sectors - sector) return RES_PARERR;
    if (touches(d->fail_write, sector, count)) return RES_ERROR;
    // Example: with writes_left set to 2, two calls succeed and every later call returns RES_ERROR
    // with nothing written. The budget is spent before pwrite runs, so a write that pwrite fails
    // still uses one.
    if (d->writes_left != FILEDISK_NO_FAULT) {
        if (d->writes_left == 0) return RES_ERROR;
        d->writes_left--;
    }
    d->stats.write_calls++;
    d->stats.sectors_written += count;
    if (d->ram) {
        memcpy(d->ram + sector * kSS, buff, count * kSS);
        return RES_OK;
    }
    size_t want = count * kSS;
    ssize_t put = pwrite(d->fd, buff, want, static_cast<off_t>(sector * kSS));
    return put == static_cast<ssize_t>(want) ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    Drive* d = drive(pdrv);
    if (!d || !d->attached) return RES_NOTRDY;
    switch (cmd) {
        case CTRL_SYNC:  // pwrite has handed the data to the host; that is the medium here
            return RES_OK;
        case GET_SECTOR_COUNT:
            if (!buff) return RES_PARERR;
            *static_cast<LBA_t*>(buff) = d->sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<LBA_t>(d->sectors);
            return RES_OK;
        case GET_SECTOR_SIZE:
            if (!buff) return RES_PARERR;
            *static_cast<WORD*>(buff) = 512;
            return RES_OK;
        case GET_BLOCK_SIZE:
            if (!buff) return RES_PARERR;
            *static_cast<DWORD*>(buff) = d->block;
            return RES_OK;
        // Trim is accepted but does nothing: no sectors are cleared.
        case CTRL_TRIM:
            return RES_OK;
        default:
            return RES_PARERR;
    }
}

}  // extern "C"
