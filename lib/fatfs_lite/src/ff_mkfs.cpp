// Formatting (f_mkfs) and partitioning (f_fdisk).
//
// The formatter follows FatFs's choices so that a card formatted here looks
// like one formatted by the original module: FM_ANY picks FAT12/16/32 by
// volume size (exFAT from 32 GiB), cluster sizes come from the same tables,
// the data area is aligned to the erase block, and on a partitioned drive
// the partition's system id is rewritten to match the new file system.
// Everything is written through the caller's work area; nothing is allocated.
#include <string.h>

#include "diskio.h"
#include "ff.h"
#include "ff_internal.h"

using namespace fflite;

namespace {

constexpr DWORD MAX_FAT12 = 0xFF5;
constexpr DWORD MAX_FAT16 = 0xFFF5;
constexpr DWORD MAX_FAT32 = 0x0FFFFFF5;
constexpr DWORD MAX_EXFAT = 0x7FFFFFFD;
constexpr UINT kSecPerTrack = 63;
constexpr UINT kHeads = 255;

struct Writer {
    BYTE pdrv;
    BYTE* buf;   // work area
    UINT nsect;  // its size in sectors
};

// Clears the whole work area once, then writes it in chunks of at most nsect sectors, so with
// nsect 8 a count of 20 goes out as 8, 8 and 4. Callers must refill buf afterwards because its
// contents are gone.
FRESULT write_zero(Writer& w, LBA_t sect, LBA_t count) {
    memset(w.buf, 0, static_cast<size_t>(w.nsect) * SS);
    while (count) {
        UINT n = count > w.nsect ? w.nsect : static_cast<UINT>(count);
        if (disk_write(w.pdrv, w.buf, sect, n) != RES_OK) return FR_DISK_ERR;
        sect += n;
        count -= n;
    }
    return FR_OK;
}

// Writes only the first SS bytes of the work area, so callers build each sector at buf[0].
FRESULT write_one(Writer& w, LBA_t sect) {
    return disk_write(w.pdrv, w.buf, sect, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// Maps an LBA to the three-byte CHS form using 63 sectors and 255 heads. For example, lba 100000
// gives cyl 6, head 57 and sec 20, and 6*16065 + 57*63 + 19 = 100000.
void put_chs(BYTE* p, LBA_t lba) {
    UINT cyl = lba / (kSecPerTrack * kHeads);
    UINT head = (lba / kSecPerTrack) % kHeads;
    UINT sec = lba % kSecPerTrack + 1;
    if (cyl > 1023) {  // beyond CHS reach: the conventional "use LBA" marker
        cyl = 1023;
        head = 254;
        sec = 63;
    }
    p[0] = static_cast<BYTE>(head);
    // The top two bits of the 10-bit cylinder go into bits 6 and 7 of the sector byte, and the low
    // eight bits go into the next byte.
    p[1] = static_cast<BYTE>(((cyl >> 2) & 0xC0) | sec);
    p[2] = static_cast<BYTE>(cyl);
}

// Fills MBR entry index (0 to 3) at offset 446+16*index. It writes a status of 0, the CHS of the
// first and last sector, the system id, and a 32-bit start and length.
void put_partition(BYTE* mbr, UINT index, BYTE sys, LBA_t start, LBA_t count) {
    BYTE* e = mbr + 446 + 16 * index;
    memset(e, 0, 16);
    e[0] = 0;
    put_chs(e + 1, start);
    e[4] = sys;
    put_chs(e + 5, start + count - 1);
    st32(e + 8, start);
    st32(e + 12, count);
}

// ---------------------------------------------------------------------------
// exFAT

struct UpcaseWriter {
    Writer* w;
    LBA_t sect;
    UINT pos;   // bytes in the current sector
    DWORD sum;
    DWORD bytes;
    bool failed;
};

// Emits each 16-bit unit little-endian into buf and folds every byte into the checksum. Each full
// sector goes to the next LBA and buf is rezeroed, so the last partial sector has a zero tail.
// After a write fails it keeps counting bytes and sum but skips further writes.
void upcase_unit(void* ctx, WORD unit) {
    UpcaseWriter* u = static_cast<UpcaseWriter*>(ctx);
    for (int i = 0; i < 2; ++i) {
        BYTE b = static_cast<BYTE>(i ? unit >> 8 : unit);
        u->w->buf[u->pos++] = b;
        u->sum = rot32_add(u->sum, b);
        ++u->bytes;
        if (u->pos == SS) {
            if (!u->failed && write_one(*u->w, u->sect) != FR_OK) u->failed = true;
            ++u->sect;
            u->pos = 0;
            memset(u->w->buf, 0, SS);
        }
    }
}

struct UpcaseSize {
    DWORD bytes;
    DWORD sum;
};
// A first pass that only measures the table's byte length and checksum. The cluster layout depends
// on these, and they must be known before anything is written.
void upcase_measure(void* ctx, WORD unit) {
    UpcaseSize* s = static_cast<UpcaseSize*>(ctx);
    s->sum = rot32_add(s->sum, static_cast<BYTE>(unit));
    s->sum = rot32_add(s->sum, static_cast<BYTE>(unit >> 8));
    s->bytes += 2;
}

// sz_vol and sz_au are in 512-byte sectors. Volumes under 0x1000 sectors (2 MiB) are refused. The
// automatic cluster size is 8, 64 or 256 sectors, switching at 256 MiB and 32 GiB.
FRESULT mkfs_exfat(Writer& w, LBA_t b_vol, LBA_t sz_vol, DWORD sz_au, DWORD sz_blk) {
    if (sz_vol < 0x1000) return FR_MKFS_ABORTED;
    if (sz_au == 0) {
        sz_au = 8;
        if (sz_vol >= 0x80000) sz_au = 64;
        if (sz_vol >= 0x4000000) sz_au = 256;
    }
    if (sz_au > 32768) return FR_MKFS_ABORTED;  // the largest cluster this engine mounts
    LBA_t b_fat = b_vol + 32;
    // One 4-byte entry per cluster plus two reserved entries, rounded up to whole sectors. For
    // example, sz_vol 0x4000000 with sz_au 256 gives 262146 entries, which is 1048584 bytes, so
    // 2049 sectors.
    DWORD sz_fat = static_cast<DWORD>(((static_cast<QWORD>(sz_vol) / sz_au + 2) * 4 + SS - 1) / SS);
    // Rounds the data start up to a multiple of sz_blk using a mask, which relies on f_mkfs
    // passing a power of two. The alignment is to absolute LBA, not relative to b_vol.
    LBA_t b_data = (b_fat + sz_fat + sz_blk - 1) & ~(static_cast<LBA_t>(sz_blk) - 1);
    // Refuses layouts where the boot regions, FAT and alignment gap take half the volume or more.
    if (b_data - b_vol >= sz_vol / 2) return FR_MKFS_ABORTED;
    DWORD n_clst = static_cast<DWORD>((sz_vol - (b_data - b_vol)) / sz_au);
    if (n_clst < 16 || n_clst > MAX_EXFAT) return FR_MKFS_ABORTED;

    DWORD bcs = sz_au * SS;
    // The allocation bitmap has one bit per cluster, and clu_bm rounds its byte size up to whole
    // clusters.
    DWORD szb_bit = (n_clst + 7) / 8;
    DWORD clu_bm = (szb_bit + bcs - 1) / bcs;
    UpcaseSize ucs{0, 0};
    emit_upcase_table(upcase_measure, &ucs);
    DWORD clu_uc = (ucs.bytes + bcs - 1) / bcs;
    DWORD clu_root = 1;
    // The bitmap, up-case table and root directory occupy consecutive clusters starting at cluster
    // 2, in that order, so the first used clusters are exactly the system objects.
    DWORD used = clu_bm + clu_uc + clu_root;
    if (used >= n_clst) return FR_MKFS_ABORTED;
    DWORD c_bm = 2, c_uc = 2 + clu_bm, c_root = 2 + clu_bm + clu_uc;
    FRESULT res;

    // Allocation bitmap: the system clusters in use, everything else free.
    LBA_t s = b_data;
    // Bit j of the bitmap stands for cluster j+2, and bits below used are set. For example, with
    // used 3 the first byte is 0x07 and every other byte is zero.
    for (DWORD i = 0; i < clu_bm * sz_au; ++i, ++s) {
        memset(w.buf, 0, SS);
        for (UINT k = 0; k < SS; ++k) {
            QWORD bit0 = (static_cast<QWORD>(i) * SS + k) * 8;
            for (UINT b = 0; b < 8; ++b) {
                if (bit0 + b < used) w.buf[k] |= static_cast<BYTE>(1u << b);
            }
        }
        if ((res = write_one(w, s)) != FR_OK) return res;
    }
    // Up-case table.
    memset(w.buf, 0, SS);
    // The table starts in the first cluster after the bitmap. pos, sum, bytes and failed all start
    // at zero.
    UpcaseWriter uw{&w, b_data + static_cast<LBA_t>(clu_bm) * sz_au, 0, 0, 0, false};
    emit_upcase_table(upcase_unit, &uw);
    // Flushes the last partial sector. The measuring pass and this pass must produce the same
    // bytes and sum, because the root entry records uw's values.
    if (uw.pos && write_one(w, uw.sect) != FR_OK) uw.failed = true;
    if (uw.failed) return FR_DISK_ERR;
    DWORD written = (uw.bytes + SS - 1) / SS;
    // Zeroes the rest of the up-case clusters. For example, a 1000-byte table fills 2 sectors, so
    // with sz_au 8 the remaining 6 sectors are zeroed.
    if ((res = write_zero(w, b_data + static_cast<LBA_t>(clu_bm) * sz_au + written, clu_uc * sz_au - written)) != FR_OK)
        return res;
    // Root directory: an empty label entry, the bitmap and the up-case table.
    LBA_t root = b_data + static_cast<LBA_t>(c_root - 2) * sz_au;
    if ((res = write_zero(w, root, sz_au)) != FR_OK) return res;
    memset(w.buf, 0, SS);
    // Builds the three 32-byte entries in the order named above. The label entry has length zero.
    // The bitmap entry gets its first cluster and byte length. The up-case entry gets the table
    // checksum, first cluster and byte length.
    w.buf[0] = 0x83;
    w.buf[32] = 0x81;
    st32(w.buf + 32 + 20, c_bm);
    st64(w.buf + 32 + 24, szb_bit);
    w.buf[64] = 0x82;
    st32(w.buf + 64 + 4, uw.sum);
    st32(w.buf + 64 + 20, c_uc);
    st64(w.buf + 64 + 24, uw.bytes);
    if ((res = write_one(w, root)) != FR_OK) return res;
    // FAT: the media and reserved entries, then one chain per system object.
    for (DWORD i = 0; i < sz_fat; ++i) {
        memset(w.buf, 0, SS);
        bool any = false;
        // Entries 0 and 1 are reserved. Each system object gets a chain through its consecutive
        // clusters, ending with 0xFFFFFFFF. For example, with clu_bm 1 and clu_uc 1, entries 2, 3
        // and 4 are each a one-cluster chain.
        for (UINT k = 0; k < SS / 4; ++k) {
            QWORD c = static_cast<QWORD>(i) * (SS / 4) + k;
            DWORD v = 0;
            if (c == 0) v = 0xFFFFFFF8;
            else if (c == 1) v = 0xFFFFFFFF;
            else if (c < c_uc) v = (c + 1 < c_uc) ? static_cast<DWORD>(c + 1) : 0xFFFFFFFF;
            else if (c < c_root) v = (c + 1 < c_root) ? static_cast<DWORD>(c + 1) : 0xFFFFFFFF;
            else if (c == c_root) v = 0xFFFFFFFF;
            if (v) {
                st32(w.buf + k * 4, v);
                any = true;
            }
        }
        // The chains sit only at the start of the FAT, so the first all-zero sector means every
        // later one is zero too, and they are written in one batch.
        if (!any) {  // the rest of the FAT is zero
            if ((res = write_zero(w, b_fat + i, sz_fat - i)) != FR_OK) return res;
            break;
        }
        if ((res = write_one(w, b_fat + i)) != FR_OK) return res;
    }
    // Between the boot regions and the FAT.
    if ((res = write_zero(w, b_vol + 24, b_fat - (b_vol + 24))) != FR_OK) return res;
    // Zeroes any gap left by aligning b_data, between the end of the FAT and the data area.
    if (b_data > b_fat + sz_fat && (res = write_zero(w, b_fat + sz_fat, b_data - b_fat - sz_fat)) != FR_OK) return res;

    // Main and backup boot regions.
    DWORD vsn = get_fattime() + sz_vol;
    // The main boot region is sectors 0 to 11 of the volume and the backup is sectors 12 to 23.
    // Both have identical content, so both checksums come out equal.
    for (UINT region = 0; region < 2; ++region) {
        LBA_t base = b_vol + region * 12;
        DWORD sum = 0;
        // Sector 0 is the boot sector. Sectors 1 to 8 carry only the 0xAA55 signature. Sectors 9
        // and 10 stay zero, and all eleven feed the checksum.
        for (UINT i = 0; i < 11; ++i) {
            memset(w.buf, 0, SS);
            if (i == 0) {
                BYTE* b = w.buf;
                memcpy(b, "\xEB\x76\x90" "EXFAT   ", 11);
                st64(b + 64, b_vol);
                st64(b + 72, sz_vol);
                st32(b + 80, static_cast<DWORD>(b_fat - b_vol));
                st32(b + 84, sz_fat);
                st32(b + 88, static_cast<DWORD>(b_data - b_vol));
                st32(b + 92, n_clst);
                st32(b + 96, c_root);
                st32(b + 100, vsn);
                st16(b + 104, 0x0100);
                st16(b + 106, 0);
                // The field at 108 is log2 of the bytes per sector (2^9 = 512). The field at 109
                // is log2 of the sectors per cluster, computed by the loop below; for example,
                // sz_au 256 gives 8.
                b[108] = 9;
                UINT shift = 0;
                while ((1u << shift) < sz_au) ++shift;
                b[109] = static_cast<BYTE>(shift);
                b[110] = 1;
                b[111] = 0x80;
                b[112] = 0xFF;  // percent in use: not kept up to date, so "unknown"
                memset(b + 120, 0xF4, 390);  // no boot code: halt
                b[120] = 0xF4;
                b[121] = 0xEB;  // hlt; jmp $-2
                b[122] = 0xFD;
                st16(b + 510, 0xAA55);
            } else if (i <= 8) {
                st16(w.buf + 510, 0xAA55);
            }
            for (UINT k = 0; k < SS; ++k) {
                // Bytes 106, 107 and 112 of the boot sector are left out of the checksum, as the
                // exFAT format requires, so they can change without rewriting sector 11.
                if (i == 0 && (k == 106 || k == 107 || k == 112)) continue;
                sum = rot32_add(sum, w.buf[k]);
            }
            if ((res = write_one(w, base + i)) != FR_OK) return res;
        }
        // The checksum sector is the 32-bit sum repeated 128 times.
        for (UINT k = 0; k < SS; k += 4) st32(w.buf + k, sum);
        if ((res = write_one(w, base + 11)) != FR_OK) return res;
    }
    return FR_OK;
}

// ---------------------------------------------------------------------------
// FAT12/16/32

enum { kFat12 = FS_FAT12, kFat16 = FS_FAT16, kFat32 = FS_FAT32 };

// Loops until a cluster size and type give a cluster count within the type's range. It may turn a
// FAT16 request into FAT12 or FAT32, and reports the final type through out_type.
FRESULT mkfs_fat(Writer& w, LBA_t b_vol, LBA_t sz_vol, BYTE fsopt, int fsty, DWORD sz_au, DWORD sz_blk,
                 UINT n_fat, UINT n_root, int* out_type) {
    // The automatic cluster size doubles for each step the volume reaches, counted in 2 MiB units.
    // For example, sz_vol 100000 gives n = 24; steps 1, 4 and 16 fit, so pau = 8.
    static const WORD cst[] = {1, 4, 16, 64, 256, 512, 0};  // cluster growth steps, 4K-sector units
    static const WORD cst32[] = {1, 2, 4, 8, 16, 32, 0};    // 128K-sector units
    DWORD pau, n_clst, sz_fat, sz_rsv, sz_dir;
    LBA_t b_fat, b_data;
    for (;;) {
        pau = sz_au;
        if (fsty == kFat32) {
            if (pau == 0) {
                // FAT32 counts in 64 MiB units. For example, sz_vol 16000000 gives n = 122; all
                // six steps fit, so pau = 64.
                DWORD n = sz_vol / 0x20000;
                pau = 1;
                for (UINT i = 0; cst32[i] && cst32[i] <= n; ++i) pau <<= 1;
            }
            n_clst = sz_vol / pau;
            sz_fat = (n_clst * 4 + 8 + SS - 1) / SS;
            sz_rsv = 32;
            sz_dir = 0;
            if (n_clst <= MAX_FAT16 || n_clst > MAX_FAT32) return FR_MKFS_ABORTED;
        } else {
            if (pau == 0) {
                DWORD n = sz_vol / 0x1000;
                pau = 1;
                for (UINT i = 0; cst[i] && cst[i] <= n; ++i) pau <<= 1;
            }
            n_clst = sz_vol / pau;
            DWORD n;
            if (n_clst > MAX_FAT12) {
                // FAT16 uses 2 bytes per cluster plus 4 for the reserved entries. FAT12 uses 1.5
                // bytes per cluster rounded up plus 3.
                n = n_clst * 2 + 4;
            } else {
                fsty = kFat12;
                n = (n_clst * 3 + 1) / 2 + 3;
            }
            sz_fat = (n + SS - 1) / SS;
            sz_rsv = 1;
            // f_mkfs only passes n_root as a multiple of 16, so the root directory fills whole
            // sectors.
            sz_dir = n_root * 32 / SS;
        }
        b_fat = b_vol + sz_rsv;
        b_data = b_fat + sz_fat * n_fat + sz_dir;
        // n is the number of sectors needed to push b_data up to an sz_blk boundary. FAT32 absorbs
        // them in the reserved area. FAT12/16 grows each FAT equally, moving one sector into the
        // reserved area when n is odd with two FATs. For example, n 5 gives 1 reserved sector plus
        // 2 per FAT.
        DWORD n = static_cast<DWORD>(((b_data + sz_blk - 1) & ~(static_cast<LBA_t>(sz_blk) - 1)) - b_data);
        if (fsty == kFat32) {
            sz_rsv += n;
            b_fat += n;
        } else {
            if (n % n_fat) {
                --n;
                ++sz_rsv;
                ++b_fat;
            }
            sz_fat += n / n_fat;
        }
        if (sz_vol < b_data + pau * 16 - b_vol) return FR_MKFS_ABORTED;
        // Recounts clusters from the final region sizes after alignment.
        n_clst = (sz_vol - sz_rsv - sz_fat * n_fat - sz_dir) / pau;
        if (fsty == kFat32 && n_clst <= MAX_FAT16) {
            // In automatic mode this retries once with half the cluster size. The retry sets
            // sz_au, so a second failure aborts.
            if (sz_au == 0 && (sz_au = pau / 2) != 0) continue;
            return FR_MKFS_ABORTED;
        }
        if (fsty == kFat16) {
            if (n_clst > MAX_FAT16) {
                // Too many clusters for FAT16: first it doubles an automatic size up to 64
                // sectors, then it switches to FAT32 if allowed. Each fallback sets sz_au, so
                // later passes treat the size as fixed.
                if (sz_au == 0 && pau * 2 <= 64) {
                    sz_au = pau * 2;
                    continue;
                }
                if (fsopt & FM_FAT32) {
                    fsty = kFat32;
                    continue;
                }
                if (sz_au == 0 && (sz_au = pau * 2) <= 128) continue;
                return FR_MKFS_ABORTED;
            }
            if (n_clst <= MAX_FAT12) {
                if (sz_au == 0 && (sz_au = pau * 2) <= 128) continue;
                return FR_MKFS_ABORTED;
            }
        }
        if (fsty == kFat12 && n_clst > MAX_FAT12) return FR_MKFS_ABORTED;
        break;
    }

    FRESULT res;
    // Reserved area, FATs and (FAT12/16) the root directory start out zero.
    if ((res = write_zero(w, b_vol, b_data - b_vol)) != FR_OK) return res;
    // The FAT32 root directory is cluster 2, the first cluster of the data area.
    if (fsty == kFat32 && (res = write_zero(w, b_data, pau)) != FR_OK) return res;  // root cluster

    DWORD vsn = get_fattime() + sz_vol;
    BYTE* b = w.buf;
    memset(b, 0, SS);
    b[0] = 0xEB;
    // The short jump lands at offset 2 plus its operand: 2+0x58 = 90 for FAT32 and 2+0x3C = 62
    // otherwise. These match the offsets of the halt loop written below.
    b[1] = fsty == kFat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    memcpy(b + 3, "MSDOS5.0", 8);
    st16(b + 11, SS);
    // pau is at most 128 sectors here, so it fits in one byte.
    b[13] = static_cast<BYTE>(pau);
    st16(b + 14, static_cast<WORD>(sz_rsv));
    b[16] = static_cast<BYTE>(n_fat);
    st16(b + 17, static_cast<WORD>(fsty == kFat32 ? 0 : n_root));
    // The 16-bit total-sector field is used below 0x10000 sectors; otherwise the 32-bit field at
    // 32 is used.
    if (sz_vol < 0x10000) st16(b + 19, static_cast<WORD>(sz_vol));
    else st32(b + 32, sz_vol);
    b[21] = 0xF8;
    st16(b + 24, kSecPerTrack);
    st16(b + 26, kHeads);
    st32(b + 28, b_vol);
    UINT code;
    if (fsty == kFat32) {
        // FAT32 stores the FAT size in 32 bits, places the root at cluster 2, the FSInfo sector at
        // 1 and the backup boot sector at 6.
        st32(b + 36, sz_fat);
        st32(b + 44, 2);
        st16(b + 48, 1);
        st16(b + 50, 6);
        b[64] = 0x80;
        b[66] = 0x29;
        st32(b + 67, vsn);
        memcpy(b + 71, "NO NAME    ", 11);
        memcpy(b + 82, "FAT32   ", 8);
        code = 90;
    } else {
        st16(b + 22, static_cast<WORD>(sz_fat));
        b[36] = 0x80;
        b[38] = 0x29;
        st32(b + 39, vsn);
        memcpy(b + 43, "NO NAME    ", 11);
        memcpy(b + 54, fsty == kFat12 ? "FAT12   " : "FAT16   ", 8);
        code = 62;
    }
    b[code] = 0xF4;  // no boot code: hlt; jmp $-2
    b[code + 1] = 0xEB;
    b[code + 2] = 0xFD;
    st16(b + 510, 0xAA55);
    if ((res = write_one(w, b_vol)) != FR_OK) return res;
    if (fsty == kFat32) {
        // The backup boot sector goes to volume sector 6 while buf still holds the boot sector.
        // Only then is buf reused for FSInfo at sectors 1 and 7.
        if ((res = write_one(w, b_vol + 6)) != FR_OK) return res;
        memset(b, 0, SS);
        st32(b + 0, 0x41615252);
        st32(b + 484, 0x61417272);
        // The free count is n_clst-1 because the root already occupies one cluster. The next-free
        // hint is 2.
        st32(b + 488, n_clst - 1);
        st32(b + 492, 2);
        st32(b + 508, 0xAA550000);
        if ((res = write_one(w, b_vol + 1)) != FR_OK) return res;
        if ((res = write_one(w, b_vol + 7)) != FR_OK) return res;
    }
    // The first FAT sector holds the media entry and the end mark of reserved entry 1. FAT32 also
    // ends the root chain at entry 2. For FAT12, the three bytes F8 FF FF cover both entries.
    memset(b, 0, SS);
    if (fsty == kFat32) {
        st32(b + 0, 0x0FFFFFF8);
        st32(b + 4, 0x0FFFFFFF);
        st32(b + 8, 0x0FFFFFFF);  // root directory
    } else if (fsty == kFat16) {
        st32(b + 0, 0xFFFFFFF8);
    } else {
        st32(b + 0, 0x00FFFFF8);
    }
    for (UINT i = 0; i < n_fat; ++i) {
        // Copies are sz_fat sectors apart, and only each copy's first sector is written here.
        if ((res = write_one(w, b_fat + static_cast<LBA_t>(sz_fat) * i)) != FR_OK) return res;
    }
    *out_type = fsty;
    return FR_OK;
}

}  // namespace

extern "C" {

// Resolves the drive and partition through VolToPart, normalises the options, finds the volume
// extent, picks a type, formats, and then updates sector 0.
FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
    static const MKFS_PARM kDefault = {FM_ANY, 0, 0, 0, 0};
    if (!path) return FR_INVALID_DRIVE;
    int vol = parse_volume(&path);
    if (vol < 0) return FR_INVALID_DRIVE;
    forget_volume(vol);
    BYTE pdrv = VolToPart[vol].pd;
    UINT ipart = VolToPart[vol].pt;
    if (!opt) opt = &kDefault;

    DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    DWORD sz_blk = opt->align;
    // The alignment falls back to 1 if it is unknown, zero, above 32768 or not a power of two. The
    // formatters round with a mask that needs a power of two.
    if (sz_blk == 0 && disk_ioctl(pdrv, GET_BLOCK_SIZE, &sz_blk) != RES_OK) sz_blk = 1;
    if (sz_blk == 0 || sz_blk > 32768 || (sz_blk & (sz_blk - 1))) sz_blk = 1;
    // The work area must hold at least one sector. For example, len 4000 gives nsect 7.
    if (!work || len < SS) return FR_NOT_ENOUGH_CORE;
    Writer w{pdrv, static_cast<BYTE*>(work), len / SS};

    BYTE fsopt = opt->fmt & (FM_ANY | FM_SFD);
    UINT n_fat = (opt->n_fat >= 1 && opt->n_fat <= 2) ? opt->n_fat : 1;
    UINT n_root = (opt->n_root >= 1 && opt->n_root <= 32768 && opt->n_root % (SS / 32) == 0) ? opt->n_root : 512;
    DWORD sz_au = opt->au_size;
    // au_size is in bytes: zero for automatic, or a power of two from 512 to 16 MiB. It is
    // converted to sectors, so 4096 becomes 8.
    if (sz_au > 0x1000000 || (sz_au & (sz_au - 1)) || (sz_au && sz_au < SS)) return FR_INVALID_PARAMETER;
    sz_au /= SS;

    LBA_t sz_drv = 0;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &sz_drv) != RES_OK) return FR_DISK_ERR;
    LBA_t b_vol, sz_vol;
    // Formats inside MBR entry ipart (1 to 4). It rejects a missing signature, an entry with
    // system id 0, a start of 0, or an extent past the end of the drive.
    if (ipart) {
        if (ipart > 4) return FR_MKFS_ABORTED;
        if (disk_read(pdrv, w.buf, 0, 1) != RES_OK) return FR_DISK_ERR;
        if (ld16(w.buf + 510) != 0xAA55) return FR_MKFS_ABORTED;
        const BYTE* e = w.buf + 446 + 16 * (ipart - 1);
        if (e[4] == 0) return FR_MKFS_ABORTED;
        b_vol = ld32(e + 8);
        sz_vol = ld32(e + 12);
        if (b_vol == 0 || static_cast<QWORD>(b_vol) + sz_vol > sz_drv) return FR_MKFS_ABORTED;
    } else {
        // FM_SFD formats the whole drive from sector 0. Otherwise the first 63 sectors are left
        // for the MBR.
        b_vol = (fsopt & FM_SFD) ? 0 : kSecPerTrack;
        if (sz_drv < b_vol) return FR_MKFS_ABORTED;
        sz_vol = sz_drv - b_vol;
    }
    if (sz_vol < 128) return FR_MKFS_ABORTED;

    int fsty;
    // exFAT is used when it is allowed and either it is the only type requested, the volume is at
    // least 32 GiB, or clusters above 128 sectors are asked for, which FAT cannot hold.
    if ((fsopt & FM_EXFAT) && ((fsopt & FM_ANY) == FM_EXFAT || sz_vol >= 0x4000000 || sz_au > 128)) {
        fsty = FS_EXFAT;
    } else {
        if (sz_au > 128) sz_au = 128;
        // FAT32 is forced only when FM_FAT is absent. Otherwise FAT16 is tried, and mkfs_fat may
        // settle on FAT12 or FAT32.
        if ((fsopt & FM_FAT32) && !(fsopt & FM_FAT)) fsty = FS_FAT32;
        else if (fsopt & FM_FAT) fsty = FS_FAT16;
        else return FR_INVALID_PARAMETER;
    }

    FRESULT res;
    if (fsty == FS_EXFAT) {
        res = mkfs_exfat(w, b_vol, sz_vol, sz_au, sz_blk);
    } else {
        res = mkfs_fat(w, b_vol, sz_vol, fsopt, fsty, sz_au, sz_blk, n_fat, n_root, &fsty);
    }
    if (res != FR_OK) return res;

    BYTE sys;
    if (fsty == FS_EXFAT) sys = 0x07;
    else if (fsty == FS_FAT32) sys = 0x0C;
    else if (sz_vol >= 0x10000) sys = 0x06;
    else sys = fsty == FS_FAT16 ? 0x04 : 0x01;
    // For an existing partition only its system id byte is rewritten and the rest of the MBR is
    // kept. Otherwise a fresh MBR with one entry is written unless FM_SFD is set.
    if (ipart) {
        if (disk_read(pdrv, w.buf, 0, 1) != RES_OK) return FR_DISK_ERR;
        w.buf[446 + 16 * (ipart - 1) + 4] = sys;
        if (write_one(w, 0) != FR_OK) return FR_DISK_ERR;
    } else if (!(fsopt & FM_SFD)) {
        memset(w.buf, 0, SS);
        put_partition(w.buf, 0, sys, b_vol, sz_vol);
        st16(w.buf + 510, 0xAA55);
        if (write_one(w, 0) != FR_OK) return FR_DISK_ERR;
    }
    return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// Builds a fresh MBR with up to four entries, all with system id 0x07. Values up to 100 are
// percentages and larger ones are sector counts, and the list ends at its first zero.
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work) {
    if (!ptbl) return FR_INVALID_PARAMETER;
    if (!work) return FR_NOT_ENOUGH_CORE;
    DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    LBA_t sz_drv;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &sz_drv) != RES_OK) return FR_DISK_ERR;
    if (sz_drv <= kSecPerTrack) return FR_MKFS_ABORTED;
    forget_drive(pdrv);
    BYTE* buf = static_cast<BYTE*>(work);
    memset(buf, 0, SS);
    // Partitions are packed from the first track on; a list that asks for
    // more than the drive holds is clipped at its end.
    LBA_t nxt = kSecPerTrack;
    for (UINT i = 0; i < 4 && ptbl[i] && nxt < sz_drv; ++i) {
        LBA_t n = ptbl[i];
        if (n <= 100) n = n == 100 ? sz_drv : sz_drv / 100 * n;
        if (n > sz_drv - nxt) n = sz_drv - nxt;
        if (n == 0) break;
        put_partition(buf, i, 0x07, nxt, n);
        nxt += n;
    }
    st16(buf + 510, 0xAA55);
    // Only sector 0 is written. Entries not filled in stay zero from the memset above.
    if (disk_write(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

}  // extern "C"
