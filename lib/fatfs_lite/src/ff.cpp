// fatfs_lite engine: volumes, clusters, directories and files.
//
// Principle of operation. A mounted volume (FATFS) owns one sector window
// (win) through which every FAT, allocation-bitmap and directory sector is
// read and written; a dirty window is written back before another sector is
// loaded, and FAT sectors are mirrored to every FAT copy at that moment. Files
// carry their own one-sector buffer, and whole sectors of file data move
// straight between the caller's buffer and the disk.
//
// Allocation keeps a hint (last_clst) and searches forward from it, so a
// sequential write never rescans the FAT or bitmap from its start. On exFAT a
// file that stays contiguous is kept as a NoFatChain object (only the bitmap
// changes); the moment it would fragment, its FAT chain is written out and it
// continues as an ordinary chain.
//
// Every structure read from the medium is treated as untrusted: cluster
// numbers are range-checked before use, chain walks are bounded by the number
// of clusters on the volume, directories by their maximum size, and name
// lengths and entry counts by the buffers that hold them. A violation ends
// the call with FR_INT_ERR (or FR_NO_FILESYSTEM at mount) instead of a read
// or write outside the volume object.
#include <string.h>

#include "diskio.h"
#include "ff.h"
#include "ff_internal.h"
#include "ff_unicode.inc"

namespace {

constexpr DWORD MAX_FAT12 = 0xFF5;
constexpr DWORD MAX_FAT16 = 0xFFF5;
constexpr DWORD MAX_FAT32 = 0x0FFFFFF5;
constexpr DWORD MAX_EXFAT = 0x7FFFFFFD;
constexpr DWORD MAX_DIR = 0x200000;      // FAT: 65536 entries
constexpr DWORD MAX_DIR_EX = 0x10000000;  // exFAT: 256 MiB
constexpr DWORD UNKNOWN = 0xFFFFFFFF;

// FIL.flag bits beyond the FA_ mode bits
constexpr BYTE FA_SEEKEND = 0x20;
constexpr BYTE FA_MODIFIED = 0x40;
constexpr BYTE FA_DIRTY = 0x80;

// DIR.fn[11] name status
constexpr BYTE NSFLAG = 11;
constexpr BYTE NS_LOSS = 0x01;
constexpr BYTE NS_LFN = 0x02;
constexpr BYTE NS_LAST = 0x04;
constexpr BYTE NS_BODY = 0x08;
constexpr BYTE NS_EXT = 0x10;
constexpr BYTE NS_NONAME = 0x80;

// FFOBJID.stat
constexpr BYTE ST_CONTIG = 2;    // exFAT NoFatChain
constexpr BYTE ST_STRETCHED = 4; // exFAT directory grew; its entry needs the new size

// FAT directory entry fields
constexpr UINT DIR_Name = 0;
constexpr UINT DIR_Attr = 11;
constexpr UINT DIR_NTres = 12;
constexpr UINT DIR_CrtTime = 14;
constexpr UINT DIR_LstAccDate = 18;
constexpr UINT DIR_FstClusHI = 20;
constexpr UINT DIR_ModTime = 22;
constexpr UINT DIR_FstClusLO = 26;
constexpr UINT DIR_FileSize = 28;
constexpr UINT LDIR_Ord = 0;
constexpr UINT LDIR_Chksum = 13;
constexpr BYTE AM_VOL = 0x08;
constexpr BYTE AM_LFN = 0x0F;
constexpr BYTE AM_MASK = 0x3F;
constexpr BYTE DDEM = 0xE5;
constexpr BYTE LLEF = 0x40;

// exFAT entry types and fields
constexpr BYTE ET_BITMAP = 0x81;
constexpr BYTE ET_UPCASE = 0x82;
constexpr BYTE ET_VLABEL = 0x83;
constexpr BYTE ET_FILEDIR = 0x85;
constexpr BYTE ET_STREAM = 0xC0;
constexpr BYTE ET_FILENAME = 0xC1;
constexpr UINT XDIR_NumSec = 1;
constexpr UINT XDIR_SetSum = 2;
constexpr UINT XDIR_Attr = 4;
constexpr UINT XDIR_CrtTime = 8;
constexpr UINT XDIR_ModTime = 12;
constexpr UINT XDIR_AccTime = 16;
constexpr UINT XDIR_CrtTime10 = 20;
constexpr UINT XDIR_ModTime10 = 21;
constexpr UINT XDIR_GenFlags = 33;
constexpr UINT XDIR_NumName = 35;
constexpr UINT XDIR_NameHash = 36;
constexpr UINT XDIR_ValidFileSize = 40;
constexpr UINT XDIR_FstClus = 52;
constexpr UINT XDIR_FileSize = 56;
constexpr UINT XDIR_MaxEntries = 19;

const UINT kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

FATFS* g_volumes[FF_VOLUMES];
WORD g_mount_id;

// ---------------------------------------------------------------------------
// Open objects (FF_FS_LOCK): one entry per open file or folder, named by where
// its entry lives (folder's first cluster, entry offset), so two names that
// differ only in case are one object. A writer excludes everyone else.

constexpr WORD LOCK_WRITER = 0x100;

struct OpenObject {
    FATFS* fs;     // 0 = free slot
    DWORD clu;     // first cluster of the folder holding the entry (0 = root)
    DWORD ofs;     // offset of the entry (exFAT: of its set) in that folder
    WORD ctr;      // readers, or LOCK_WRITER
};
OpenObject g_open[FF_FS_LOCK];

enum LockAccess { LOCK_READ, LOCK_WRITE, LOCK_REMOVE };

// Where the entry that dir_find/dir_register left at dp lives.
DWORD lock_ofs(const DIR* dp) {
    return dp->obj.fs->fs_type == FS_EXFAT ? dp->blk_ofs : dp->dptr;
}

int lock_find(const DIR* dp) {
    for (int i = 0; i < FF_FS_LOCK; ++i) {
        const OpenObject& o = g_open[i];
        if (o.fs == dp->obj.fs && o.clu == dp->obj.sclust && o.ofs == lock_ofs(dp)) return i;
    }
    return -1;
}

bool lock_room() {
    for (const OpenObject& o : g_open) {
        if (!o.fs) return true;
    }
    return false;
}

// May the object at dp be opened (or removed) now?
FRESULT lock_check(const DIR* dp, LockAccess acc) {
    int i = lock_find(dp);
    if (i >= 0) return (acc != LOCK_READ || g_open[i].ctr == LOCK_WRITER) ? FR_LOCKED : FR_OK;
    return (acc == LOCK_REMOVE || lock_room()) ? FR_OK : FR_TOO_MANY_OPEN_FILES;
}

// Registers an open of the object at dp; returns its id (index + 1), 0 when
// the table is full. lock_check has allowed it.
UINT lock_take(const DIR* dp, LockAccess acc) {
    int i = lock_find(dp);
    if (i < 0) {
        for (i = 0; i < FF_FS_LOCK && g_open[i].fs; ++i) {
        }
        if (i == FF_FS_LOCK) return 0;
        g_open[i] = {dp->obj.fs, dp->obj.sclust, lock_ofs(dp), 0};
    }
    if (acc == LOCK_WRITE) {
        if (g_open[i].ctr) return 0;
        g_open[i].ctr = LOCK_WRITER;
    } else {
        if (g_open[i].ctr >= LOCK_WRITER - 1) return 0;
        ++g_open[i].ctr;
    }
    return static_cast<UINT>(i) + 1;
}

void lock_release(UINT id) {
    if (id == 0 || id > FF_FS_LOCK) return;
    OpenObject& o = g_open[id - 1];
    if (o.ctr == LOCK_WRITER || o.ctr <= 1) o = OpenObject{};
    else --o.ctr;
}

// Every handle of the volume is stale (unmount, remount, format).
void lock_clear(const FATFS* fs) {
    for (OpenObject& o : g_open) {
        if (o.fs == fs) o = OpenObject{};
    }
}

// ---------------------------------------------------------------------------
// Sector window

FRESULT sync_window(FATFS* fs) {
    if (!fs->wflag) return FR_OK;
    LBA_t s = fs->winsect;
    if (disk_write(fs->pdrv, fs->win, s, 1) != RES_OK) return FR_DISK_ERR;
    fs->wflag = 0;
    if (fs->fs_type != FS_EXFAT && s - fs->fatbase < fs->fsize) {
        for (UINT n = 1; n < fs->n_fats; ++n) {
            if (disk_write(fs->pdrv, fs->win, s + fs->fsize * n, 1) != RES_OK) return FR_DISK_ERR;
        }
    }
    return FR_OK;
}

FRESULT move_window(FATFS* fs, LBA_t sect) {
    if (sect == fs->winsect) return FR_OK;
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    if (disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
        fs->winsect = UNKNOWN;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

// Points the window at a sector that is about to be overwritten whole.
FRESULT claim_window(FATFS* fs, LBA_t sect) {
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    memset(fs->win, 0, SS);
    fs->winsect = sect;
    fs->wflag = 1;
    return FR_OK;
}

FRESULT sync_fs(FATFS* fs) {
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    if (fs->fs_type == FS_FAT32 && fs->fsi_flag == 1) {
        res = claim_window(fs, fs->volbase + 1);
        if (res != FR_OK) return res;
        st32(fs->win + 0, 0x41615252);
        st32(fs->win + 484, 0x61417272);
        st32(fs->win + 488, fs->free_clst);
        st32(fs->win + 492, fs->last_clst);
        st32(fs->win + 508, 0xAA550000);
        res = sync_window(fs);
        if (res != FR_OK) return res;
        fs->fsi_flag = 0;
    }
    return disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

LBA_t clst2sect(const FATFS* fs, DWORD clst) {
    if (clst < 2 || clst >= fs->n_fatent) return 0;
    return fs->database + static_cast<LBA_t>(fs->csize) * (clst - 2);
}

DWORD cluster_bytes(const FATFS* fs) { return static_cast<DWORD>(fs->csize) * SS; }

// ---------------------------------------------------------------------------
// FAT entries

FRESULT fat_get(FATFS* fs, DWORD clst, DWORD* val) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    switch (fs->fs_type) {
        case FS_FAT12: {
            UINT bc = clst + clst / 2;
            if ((res = move_window(fs, fs->fatbase + bc / SS)) != FR_OK) return res;
            UINT wc = fs->win[bc % SS];
            ++bc;
            if ((res = move_window(fs, fs->fatbase + bc / SS)) != FR_OK) return res;
            wc |= static_cast<UINT>(fs->win[bc % SS]) << 8;
            *val = (clst & 1) ? (wc >> 4) : (wc & 0xFFF);
            return FR_OK;
        }
        case FS_FAT16:
            if ((res = move_window(fs, fs->fatbase + clst / (SS / 2))) != FR_OK) return res;
            *val = ld16(fs->win + clst * 2 % SS);
            return FR_OK;
        case FS_FAT32:
            if ((res = move_window(fs, fs->fatbase + clst / (SS / 4))) != FR_OK) return res;
            *val = ld32(fs->win + clst * 4 % SS) & 0x0FFFFFFF;
            return FR_OK;
        case FS_EXFAT:
            if ((res = move_window(fs, fs->fatbase + clst / (SS / 4))) != FR_OK) return res;
            *val = ld32(fs->win + clst * 4 % SS);
            return FR_OK;
        default:
            return FR_INT_ERR;
    }
}

FRESULT fat_put(FATFS* fs, DWORD clst, DWORD val) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    switch (fs->fs_type) {
        case FS_FAT12: {
            UINT bc = clst + clst / 2;
            if ((res = move_window(fs, fs->fatbase + bc / SS)) != FR_OK) return res;
            BYTE* p = fs->win + bc % SS;
            *p = (clst & 1) ? static_cast<BYTE>((*p & 0x0F) | ((val & 0x0F) << 4)) : static_cast<BYTE>(val);
            fs->wflag = 1;
            ++bc;
            if ((res = move_window(fs, fs->fatbase + bc / SS)) != FR_OK) return res;
            p = fs->win + bc % SS;
            *p = (clst & 1) ? static_cast<BYTE>(val >> 4) : static_cast<BYTE>((*p & 0xF0) | ((val >> 8) & 0x0F));
            fs->wflag = 1;
            return FR_OK;
        }
        case FS_FAT16:
            if ((res = move_window(fs, fs->fatbase + clst / (SS / 2))) != FR_OK) return res;
            st16(fs->win + clst * 2 % SS, static_cast<WORD>(val));
            fs->wflag = 1;
            return FR_OK;
        case FS_FAT32:
        case FS_EXFAT: {
            if ((res = move_window(fs, fs->fatbase + clst / (SS / 4))) != FR_OK) return res;
            BYTE* p = fs->win + clst * 4 % SS;
            if (fs->fs_type == FS_FAT32) val = (val & 0x0FFFFFFF) | (ld32(p) & 0xF0000000);
            st32(p, val);
            fs->wflag = 1;
            return FR_OK;
        }
        default:
            return FR_INT_ERR;
    }
}

DWORD fat_eoc(const FATFS* fs) {
    switch (fs->fs_type) {
        case FS_FAT12: return 0xFFF;
        case FS_FAT16: return 0xFFFF;
        case FS_FAT32: return 0x0FFFFFFF;
        default: return 0xFFFFFFFF;
    }
}

bool is_eoc(const FATFS* fs, DWORD v) {
    switch (fs->fs_type) {
        case FS_FAT12: return v >= 0xFF8;
        case FS_FAT16: return v >= 0xFFF8;
        case FS_FAT32: return v >= 0x0FFFFFF8;
        default: return v >= 0xFFFFFFF8;
    }
}

// Next cluster of an object's chain: *next = 0 at the end of the chain.
FRESULT chain_next(FFOBJID* obj, DWORD clst, DWORD* next) {
    FATFS* fs = obj->fs;
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    if (fs->fs_type == FS_EXFAT && (obj->stat & 3) == ST_CONTIG) {
        QWORD bcs = cluster_bytes(fs);
        QWORD used = (obj->objsize + bcs - 1) / bcs;
        QWORD idx = clst - obj->sclust + 1;
        *next = (idx < used && clst + 1 < fs->n_fatent) ? clst + 1 : 0;
        return FR_OK;
    }
    DWORD v;
    FRESULT res = fat_get(fs, clst, &v);
    if (res != FR_OK) return res;
    if (is_eoc(fs, v)) {
        *next = 0;
        return FR_OK;
    }
    if (v < 2 || v >= fs->n_fatent) return FR_INT_ERR;
    *next = v;
    return FR_OK;
}

void guard_reset(FFCHAINGUARD* g, DWORD start) {
    g->mark = start;
    g->span = 1;
    g->steps = 0;
}

// False when clst closes a loop in the chain being walked.
bool guard_step(FFCHAINGUARD* g, DWORD clst) {
    if (clst == g->mark) return false;
    if (++g->steps >= g->span) {
        g->mark = clst;
        g->span = g->span < 0x80000000u ? g->span << 1 : g->span;
        g->steps = 0;
    }
    return true;
}

// ---------------------------------------------------------------------------
// exFAT allocation bitmap

FRESULT bm_test(FATFS* fs, DWORD clst, bool* used) {
    DWORD bit = clst - 2;
    FRESULT res = move_window(fs, fs->bitbase + bit / 8 / SS);
    if (res != FR_OK) return res;
    *used = (fs->win[bit / 8 % SS] >> (bit % 8)) & 1;
    return FR_OK;
}

FRESULT bm_change(FATFS* fs, DWORD clst, DWORD count, bool set) {
    DWORD bit = clst - 2;
    while (count) {
        FRESULT res = move_window(fs, fs->bitbase + bit / 8 / SS);
        if (res != FR_OK) return res;
        BYTE* p = fs->win + bit / 8 % SS;
        BYTE m = static_cast<BYTE>(1u << (bit % 8));
        *p = set ? (*p | m) : static_cast<BYTE>(*p & ~m);
        fs->wflag = 1;
        ++bit;
        --count;
    }
    return FR_OK;
}

// Finds a free cluster at or after start (wrapping once). *found = 0 if the
// volume is full.
FRESULT find_free(FATFS* fs, DWORD start, DWORD* found) {
    DWORD total = fs->n_fatent - 2;
    if (start < 2 || start >= fs->n_fatent) start = 2;
    DWORD c = start;
    for (DWORD scanned = 0; scanned < total;) {
        if (fs->fs_type == FS_EXFAT) {
            DWORD bit = c - 2;
            FRESULT res = move_window(fs, fs->bitbase + bit / 8 / SS);
            if (res != FR_OK) return res;
            BYTE b = fs->win[bit / 8 % SS];
            if (bit % 8 == 0 && b == 0xFF) {  // a full byte: skip eight at once
                DWORD step = 8;
                if (c + step > fs->n_fatent) step = fs->n_fatent - c;
                scanned += step;
                c += step;
                if (c >= fs->n_fatent) c = 2;
                continue;
            }
            if (!((b >> (bit % 8)) & 1)) {
                *found = c;
                return FR_OK;
            }
        } else {
            DWORD v;
            FRESULT res = fat_get(fs, c, &v);
            if (res != FR_OK) return res;
            if (v == 0) {
                *found = c;
                return FR_OK;
            }
        }
        ++scanned;
        if (++c >= fs->n_fatent) c = 2;
    }
    *found = 0;
    return FR_OK;
}

void count_used(FATFS* fs, int delta) {
    if (fs->free_clst <= fs->n_fatent - 2) {
        fs->free_clst = static_cast<DWORD>(static_cast<int64_t>(fs->free_clst) - delta);
        if (fs->free_clst > fs->n_fatent - 2) fs->free_clst = UNKNOWN;
    }
    fs->fsi_flag |= 1;
}

// Writes the FAT chain of a contiguous exFAT object's first n clusters.
FRESULT fill_contiguous(FATFS* fs, DWORD sclust, DWORD n) {
    for (DWORD i = 0; i + 1 < n; ++i) {
        FRESULT res = fat_put(fs, sclust + i, sclust + i + 1);
        if (res != FR_OK) return res;
    }
    return n ? fat_put(fs, sclust + n - 1, 0xFFFFFFFF) : FR_OK;
}

FRESULT mark_system_clusters(FATFS* fs);

// Appends one cluster after clst (0 = start a new chain). FR_DENIED when the
// volume is full.
FRESULT create_chain(FFOBJID* obj, DWORD clst, DWORD* out) {
    FATFS* fs = obj->fs;
    if (fs->free_clst == 0) return FR_DENIED;
    DWORD ncl = 0;
    FRESULT res;
    if (fs->sys_unmarked && (res = mark_system_clusters(fs)) != FR_OK) return res;
    if (clst && clst + 1 < fs->n_fatent) {  // prefer to stay contiguous
        if (fs->fs_type == FS_EXFAT) {
            bool used;
            if ((res = bm_test(fs, clst + 1, &used)) != FR_OK) return res;
            if (!used) ncl = clst + 1;
        } else {
            DWORD v;
            if ((res = fat_get(fs, clst + 1, &v)) != FR_OK) return res;
            if (v == 0) ncl = clst + 1;
        }
    }
    if (!ncl) {
        DWORD hint = clst ? clst + 1 : (fs->last_clst == UNKNOWN ? 2 : fs->last_clst + 1);
        if ((res = find_free(fs, hint, &ncl)) != FR_OK) return res;
        if (!ncl) {
            fs->free_clst = 0;
            return FR_DENIED;
        }
    }
    if (fs->fs_type == FS_EXFAT) {
        if ((res = bm_change(fs, ncl, 1, true)) != FR_OK) return res;
        if (clst == 0) {
            obj->stat = static_cast<BYTE>((obj->stat & ~3) | ST_CONTIG);
        } else if ((obj->stat & 3) == ST_CONTIG) {
            if (ncl != clst + 1) {  // fragmenting: the chain must now live in the FAT
                if (clst < obj->sclust) return FR_INT_ERR;
                if ((res = fill_contiguous(fs, obj->sclust, clst - obj->sclust + 1)) != FR_OK) return res;
                obj->stat = static_cast<BYTE>(obj->stat & ~3);
                if ((res = fat_put(fs, clst, ncl)) != FR_OK) return res;
                if ((res = fat_put(fs, ncl, 0xFFFFFFFF)) != FR_OK) return res;
            }
        } else {
            if ((res = fat_put(fs, clst, ncl)) != FR_OK) return res;
            if ((res = fat_put(fs, ncl, 0xFFFFFFFF)) != FR_OK) return res;
        }
    } else {
        if ((res = fat_put(fs, ncl, fat_eoc(fs))) != FR_OK) return res;
        if (clst && (res = fat_put(fs, clst, ncl)) != FR_OK) return res;
    }
    fs->last_clst = ncl;
    count_used(fs, 1);
    *out = ncl;
    return FR_OK;
}

// Next cluster of the chain, allocating one at its end.
FRESULT next_or_new(FFOBJID* obj, DWORD clst, DWORD* out) {
    DWORD n;
    FRESULT res = chain_next(obj, clst, &n);
    if (res != FR_OK) return res;
    if (n) {
        *out = n;
        return FR_OK;
    }
    return create_chain(obj, clst, out);
}

// Steps an open file's chain (allocating at the end when writing).
FRESULT file_step(FIL* fp, DWORD clst, DWORD* next, bool stretch) {
    FRESULT res = stretch ? next_or_new(&fp->obj, clst, next) : chain_next(&fp->obj, clst, next);
    if (res != FR_OK) return res;
    if (*next == 0) return FR_INT_ERR;  // the chain ends before the data does
    return guard_step(&fp->guard, *next) ? FR_OK : FR_INT_ERR;
}

// Frees the chain from clst on; if pclst is given it becomes the new end.
// The object's objsize must still describe the old length (contiguous exFAT
// objects have no chain to follow).
FRESULT remove_chain(FFOBJID* obj, DWORD clst, DWORD pclst) {
    FATFS* fs = obj->fs;
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    if (pclst && (fs->fs_type != FS_EXFAT || (obj->stat & 3) != ST_CONTIG)) {
        if ((res = fat_put(fs, pclst, fat_eoc(fs))) != FR_OK) return res;
    }
    if (fs->fs_type == FS_EXFAT && (obj->stat & 3) == ST_CONTIG) {
        QWORD bcs = cluster_bytes(fs);
        QWORD used = (obj->objsize + bcs - 1) / bcs;
        if (clst < obj->sclust || clst - obj->sclust >= used) return FR_INT_ERR;
        DWORD n = static_cast<DWORD>(used - (clst - obj->sclust));
        if (n > fs->n_fatent - clst) return FR_INT_ERR;
        if ((res = bm_change(fs, clst, n, false)) != FR_OK) return res;
        count_used(fs, -static_cast<int>(n));
        return FR_OK;
    }
    // exFAT: the bits of a run of consecutive clusters are cleared together
    // once the run ends, so the window does not swap between a FAT sector and
    // a dirty bitmap sector (one write each time) on every cluster.
    DWORD run = 0, run_len = 0;
    auto free_run = [&]() -> FRESULT {
        for (DWORD i = 0; i < run_len; ++i) {
            bool used;
            FRESULT r = bm_test(fs, run + i, &used);
            if (r != FR_OK) return r;
            if (!used) return FR_INT_ERR;  // a loop or a cross-link: the cluster is already free
            if ((r = bm_change(fs, run + i, 1, false)) != FR_OK) return r;
            count_used(fs, -1);
        }
        return FR_OK;
    };
    for (DWORD guard = 0; clst; ++guard) {
        if (guard >= fs->n_fatent) return FR_INT_ERR;  // a loop in the chain
        DWORD nxt;
        if ((res = chain_next(obj, clst, &nxt)) != FR_OK) return res;
        if (fs->fs_type == FS_EXFAT) {
            if (run_len && clst == run + run_len) {
                ++run_len;
            } else {
                if ((res = free_run()) != FR_OK) return res;
                run = clst;
                run_len = 1;
            }
        } else {
            if ((res = fat_put(fs, clst, 0)) != FR_OK) return res;
            count_used(fs, -1);
        }
        clst = nxt;
    }
    return free_run();
}

FRESULT zero_cluster(FATFS* fs, DWORD clst) {
    LBA_t s = clst2sect(fs, clst);
    if (!s) return FR_INT_ERR;
    for (UINT i = 0; i < fs->csize; ++i) {
        FRESULT res = claim_window(fs, s + i);
        if (res != FR_OK) return res;
    }
    return sync_window(fs);
}

// ---------------------------------------------------------------------------
// Directory positioning

bool is_root(const DIR* dp) { return dp->obj.sclust == 0; }

FRESULT dir_sdi(DIR* dp, DWORD ofs) {
    FATFS* fs = dp->obj.fs;
    if (ofs % 32 || ofs >= (fs->fs_type == FS_EXFAT ? MAX_DIR_EX : MAX_DIR)) return FR_INT_ERR;
    dp->dptr = ofs;
    DWORD clst = dp->obj.sclust;
    if (clst == 0 && fs->fs_type >= FS_FAT32) clst = static_cast<DWORD>(fs->dirbase);
    if (clst == 0) {  // FAT12/16 fixed root
        if (ofs / 32 >= fs->n_rootdir) return FR_INT_ERR;
        dp->sect = fs->dirbase + ofs / SS;
    } else {
        DWORD csz = cluster_bytes(fs);
        guard_reset(&dp->guard, clst);
        while (ofs >= csz) {
            DWORD n;
            FRESULT res = chain_next(&dp->obj, clst, &n);
            if (res != FR_OK) return res;
            if (!n || !guard_step(&dp->guard, n)) return FR_INT_ERR;
            clst = n;
            ofs -= csz;
        }
        LBA_t s = clst2sect(fs, clst);
        if (!s) return FR_INT_ERR;
        dp->sect = s + ofs / SS;
    }
    dp->clust = clst;
    dp->dir = fs->win + ofs % SS;
    return FR_OK;
}

// Writes the new size of a grown exFAT directory into its own entry set.
FRESULT update_dir_size(DIR* dp);

// Moves to the next entry. With stretch, a full directory grows by a zeroed
// cluster; without it the end gives FR_NO_FILE.
FRESULT dir_next(DIR* dp, bool stretch) {
    FATFS* fs = dp->obj.fs;
    if (dp->sect == 0) return FR_NO_FILE;
    DWORD ofs = dp->dptr + 32;
    DWORD hard = fs->fs_type == FS_EXFAT ? MAX_DIR_EX : MAX_DIR;
    if (ofs >= hard || (is_root(dp) && fs->fs_type < FS_FAT32 && ofs / 32 >= fs->n_rootdir)) {
        dp->sect = 0;
        return FR_NO_FILE;
    }
    if (ofs % SS == 0) {
        ++dp->sect;
        if (dp->clust && (ofs / SS) % fs->csize == 0) {
            DWORD n = 0;
            FRESULT res;
            bool at_size_end = fs->fs_type == FS_EXFAT && !is_root(dp) && ofs >= dp->obj.objsize;
            if (!at_size_end) {
                res = chain_next(&dp->obj, dp->clust, &n);
                if (res != FR_OK) return res;
            }
            if (!n) {
                if (!stretch) {
                    dp->sect = 0;
                    return FR_NO_FILE;
                }
                res = create_chain(&dp->obj, dp->clust, &n);
                if (res != FR_OK) return res;
                if ((res = zero_cluster(fs, n)) != FR_OK) return res;
                if (fs->fs_type == FS_EXFAT) {
                    dp->obj.objsize += cluster_bytes(fs);
                    dp->obj.stat |= ST_STRETCHED;
                }
            }
            if (!guard_step(&dp->guard, n)) return FR_INT_ERR;
            dp->clust = n;
            dp->sect = clst2sect(fs, n);
            if (!dp->sect) return FR_INT_ERR;
        }
    }
    dp->dptr = ofs;
    dp->dir = fs->win + ofs % SS;
    return FR_OK;
}

bool entry_free(const FATFS* fs, const BYTE* e) {
    if (fs->fs_type == FS_EXFAT) return !(e[0] & 0x80);
    return e[0] == 0 || e[0] == DDEM;
}

// Finds n consecutive free entries; leaves dp at the first of them. An entry
// of type 0 ends the folder: it and everything after it are free whatever
// they hold, and *past_end tells the caller to end the folder again after
// what it writes there (otherwise the new entries would stay hidden behind
// the old end, or stale entries after them would come to light).
FRESULT dir_alloc(DIR* dp, UINT n, bool* past_end) {
    FATFS* fs = dp->obj.fs;
    FRESULT res = dir_sdi(dp, 0);
    if (res != FR_OK) return res;
    UINT run = 0;
    DWORD start = 0;
    *past_end = false;
    for (;;) {
        if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
        if (dp->dir[0] == 0 && !*past_end) {
            if (run == 0) start = dp->dptr;
            *past_end = true;
        }
        if (*past_end || entry_free(fs, dp->dir)) {
            if (run == 0) start = dp->dptr;
            if (++run == n) break;
        } else {
            run = 0;
        }
        res = dir_next(dp, true);
        if (res == FR_NO_FILE) return FR_DENIED;
        if (res != FR_OK) return res;
    }
    return dir_sdi(dp, start);
}

// Marks the entry after the one at dp as the folder's end (dp is unchanged).
FRESULT end_dir_after(const DIR* dp) {
    DIR d = *dp;
    FRESULT res = dir_next(&d, false);
    if (res == FR_NO_FILE) return FR_OK;  // the folder is full up to its end
    if (res == FR_OK) res = move_window(d.obj.fs, d.sect);
    if (res == FR_OK && d.dir[0] != 0) {
        memset(d.dir, 0, 32);
        d.obj.fs->wflag = 1;
    }
    return res;
}

// ---------------------------------------------------------------------------
// Entry helpers

DWORD ld_clust(const FATFS* fs, const BYTE* e) {
    DWORD c = ld16(e + DIR_FstClusLO);
    if (fs->fs_type == FS_FAT32) c |= static_cast<DWORD>(ld16(e + DIR_FstClusHI)) << 16;
    return c;
}

void st_clust(const FATFS* fs, BYTE* e, DWORD c) {
    st16(e + DIR_FstClusLO, static_cast<WORD>(c));
    if (fs->fs_type == FS_FAT32) st16(e + DIR_FstClusHI, static_cast<WORD>(c >> 16));
}

BYTE sum_sfn(const BYTE* name) {
    BYTE sum = 0;
    for (UINT i = 0; i < 11; ++i) sum = static_cast<BYTE>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

WORD xdir_sum(const BYTE* set) {
    UINT n = (static_cast<UINT>(set[XDIR_NumSec]) + 1) * 32;
    WORD sum = 0;
    for (UINT i = 0; i < n; ++i) {
        if (i == XDIR_SetSum || i == XDIR_SetSum + 1) continue;
        sum = rot16_add(sum, set[i]);
    }
    return sum;
}

// Upper case of one unit under the volume's own up-case table (exFAT) or the
// built-in mapping.
WCHAR vol_upper(const FATFS* fs, WCHAR c) {
    if (fs->n_upcase) {
        UINT lo = 0, hi = fs->n_upcase;
        while (lo < hi) {  // last run starting at or before c
            UINT mid = (lo + hi) / 2;
            if (fs->upcase[mid].first <= c) lo = mid + 1;
            else hi = mid;
        }
        if (lo && c <= fs->upcase[lo - 1].last) return static_cast<WCHAR>(c + fs->upcase[lo - 1].delta);
    }
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<WCHAR>(c - 0x20) : c;
    return wtoupper(c);
}

WORD xname_sum(const FATFS* fs, const WCHAR* name, UINT len) {
    WORD sum = 0;
    for (UINT i = 0; i < len; ++i) {
        WCHAR c = vol_upper(fs, name[i]);
        sum = rot16_add(sum, static_cast<BYTE>(c));
        sum = rot16_add(sum, static_cast<BYTE>(c >> 8));
    }
    return sum;
}

UINT wlen(const WCHAR* s) {
    UINT n = 0;
    while (s[n]) ++n;
    return n;
}

bool wequal_nocase(const FATFS* fs, const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        if (*a != *b && vol_upper(fs, *a) != vol_upper(fs, *b)) return false;
        if (!*a) return true;
    }
}

// Collects a volume's up-case table as runs that differ from the built-in
// mapping (FATFS.upcase). Units arrive in order, each exactly once.
struct UpcaseRuns {
    FATFS* fs;
    bool open;      // the last run may still grow
    bool overflow;  // more runs than FATFS.upcase holds
};

void upcase_feed(UpcaseRuns* b, DWORD c, WCHAR v) {
    FATFS* fs = b->fs;
    WORD delta = static_cast<WORD>(v - c);
    FFUPCASERUN* cur = fs->n_upcase ? &fs->upcase[fs->n_upcase - 1] : nullptr;
    if (b->open && cur->last + 1u == c && cur->delta == delta) {
        cur->last = static_cast<WORD>(c);
        return;
    }
    b->open = false;
    if (v == wtoupper(static_cast<WCHAR>(c))) return;
    if (fs->n_upcase >= FF_UPCASE_RUNS) {
        b->overflow = true;
        return;
    }
    fs->upcase[fs->n_upcase++] = {static_cast<WORD>(c), static_cast<WORD>(c), delta};
    b->open = true;
}

// Units [c, end) map to themselves. Only the built-in mapping's ranges need
// a look unit by unit; between them the built-in mapping is the identity too.
void upcase_feed_identity(UpcaseRuns* b, DWORD c, DWORD end) {
    const UINT nr = sizeof kRanges / sizeof kRanges[0];
    UINT r = 0;
    while (c < end) {
        while (r < nr && kRanges[r].last < c) ++r;
        DWORD gap_end = r < nr && kRanges[r].first < end ? kRanges[r].first : end;
        if (c < gap_end) {
            FFUPCASERUN* cur = b->fs->n_upcase ? &b->fs->upcase[b->fs->n_upcase - 1] : nullptr;
            if (b->open && cur->delta == 0 && cur->last + 1u == c) cur->last = static_cast<WORD>(gap_end - 1);
            else b->open = false;
            c = gap_end;
            continue;
        }
        DWORD stop = kRanges[r].last + 1u < end ? kRanges[r].last + 1u : end;
        for (; c < stop; ++c) upcase_feed(b, c, static_cast<WCHAR>(c));
    }
}

// ---------------------------------------------------------------------------
// exFAT entry sets

// A File entry whose set is malformed: it is skipped (not listed, not
// found) so that the rest of its folder stays reachable. Never returned by
// the interface; 31 lies within the values FRESULT can hold.
constexpr FRESULT FR_DAMAGED_SET = static_cast<FRESULT>(31);

// Loads the entry set whose File entry is at dp into fs->dirbuf; dp ends on
// the set's last entry, dp->blk_ofs holds the first. FR_DAMAGED_SET when the
// set is malformed (dp is then somewhere inside it).
FRESULT load_xdir(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    BYTE* buf = fs->dirbuf;
    FRESULT res = move_window(fs, dp->sect);
    if (res != FR_OK) return res;
    if (dp->dir[0] != ET_FILEDIR) return FR_DAMAGED_SET;
    memcpy(buf, dp->dir, 32);
    UINT sc = buf[XDIR_NumSec];
    if (sc < 2 || sc + 1 > XDIR_MaxEntries) return FR_DAMAGED_SET;
    dp->blk_ofs = dp->dptr;
    for (UINT i = 1; i <= sc; ++i) {
        res = dir_next(dp, false);
        if (res == FR_NO_FILE) return FR_DAMAGED_SET;  // the set runs past the folder's end
        if (res != FR_OK) return res;
        if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
        memcpy(buf + i * 32, dp->dir, 32);
    }
    if (buf[32] != ET_STREAM) return FR_DAMAGED_SET;
    UINT nl = buf[XDIR_NumName];
    if (nl == 0 || sc < 1 + (nl + 14) / 15) return FR_DAMAGED_SET;
    for (UINT i = 2; i < 2 + (nl + 14) / 15; ++i) {
        if (buf[i * 32] != ET_FILENAME) return FR_DAMAGED_SET;
    }
    if (xdir_sum(buf) != ld16(buf + XDIR_SetSum)) return FR_DAMAGED_SET;
    for (UINT i = 0; i < nl; ++i) {  // a name unit 0 would end the name early
        if (ld16(buf + (2 + i / 15) * 32 + 2 + (i % 15) * 2) == 0) return FR_DAMAGED_SET;
    }
    return FR_OK;
}

// Writes fs->dirbuf back over the set starting at dp->blk_ofs.
FRESULT store_xdir(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    BYTE* buf = fs->dirbuf;
    st16(buf + XDIR_SetSum, xdir_sum(buf));
    UINT n = buf[XDIR_NumSec] + 1u;
    FRESULT res = dir_sdi(dp, dp->blk_ofs);
    for (UINT i = 0; res == FR_OK; ) {
        if ((res = move_window(fs, dp->sect)) != FR_OK) break;
        memcpy(dp->dir, buf + i * 32, 32);
        fs->wflag = 1;
        if (++i >= n) break;
        res = dir_next(dp, false);
    }
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

// Extracts the name of the set load_xdir left in fs->dirbuf.
void xdir_name(const FATFS* fs, WCHAR* out) {
    const BYTE* buf = fs->dirbuf;
    UINT nl = buf[XDIR_NumName];
    for (UINT i = 0; i < nl; ++i) out[i] = ld16(buf + (2 + i / 15) * 32 + 2 + (i % 15) * 2);
    out[nl] = 0;
}

// Opens the directory object described by an entry found at dp (the parent):
// exFAT takes it from fs->dirbuf.
void enter_subdir(DIR* dp, FFOBJID* child) {
    FATFS* fs = dp->obj.fs;
    if (fs->fs_type == FS_EXFAT) {
        const BYTE* buf = fs->dirbuf;
        child->c_scl = dp->obj.sclust;
        child->c_size = static_cast<DWORD>(dp->obj.objsize);
        child->c_stat = static_cast<BYTE>(dp->obj.stat & 3);
        child->c_ofs = dp->blk_ofs;
        child->sclust = ld32(buf + XDIR_FstClus);
        child->objsize = ld64(buf + XDIR_FileSize);
        child->stat = buf[XDIR_GenFlags] & 2 ? ST_CONTIG : 0;
        child->attr = static_cast<BYTE>(ld16(buf + XDIR_Attr));
    } else {
        child->sclust = ld_clust(fs, dp->dir);
        child->objsize = 0;
        child->stat = 0;
        child->attr = dp->dir[DIR_Attr];
    }
}

// Re-opens the directory that holds an exFAT object's entry set and loads it.
FRESULT load_obj_xdir(DIR* dp, const FFOBJID* obj) {
    memset(dp, 0, sizeof(*dp));
    dp->obj.fs = obj->fs;
    dp->obj.sclust = obj->c_scl;
    dp->obj.objsize = obj->c_size;
    dp->obj.stat = obj->c_stat;
    FRESULT res = dir_sdi(dp, obj->c_ofs);
    if (res == FR_OK) res = load_xdir(dp);
    return res == FR_DAMAGED_SET ? FR_INT_ERR : res;
}

FRESULT update_dir_size(DIR* dp) {
    if (!(dp->obj.stat & ST_STRETCHED)) return FR_OK;
    dp->obj.stat = static_cast<BYTE>(dp->obj.stat & ~ST_STRETCHED);
    if (is_root(dp)) return FR_OK;  // the root's length is its FAT chain
    DIR pd;
    FRESULT res = load_obj_xdir(&pd, &dp->obj);
    if (res != FR_OK) return res;
    BYTE* buf = dp->obj.fs->dirbuf;
    st64(buf + XDIR_FileSize, dp->obj.objsize);
    st64(buf + XDIR_ValidFileSize, dp->obj.objsize);
    buf[XDIR_GenFlags] = static_cast<BYTE>(1 | ((dp->obj.stat & 3) == ST_CONTIG ? 2 : 0));
    return store_xdir(&pd);
}

// ---------------------------------------------------------------------------
// Reading directory entries

// Collects the characters of one LFN entry; false if it is malformed.
// lfn holds FF_MAX_LFN units and the terminator; a name of exactly
// FF_MAX_LFN units has its terminating 0 in the slot after the last unit.
bool pick_lfn(WCHAR* lfn, const BYTE* e) {
    UINT i = ((e[LDIR_Ord] & 0x3F) - 1u) * 13u;
    if ((e[LDIR_Ord] & 0x3F) == 0) return false;
    WCHAR wc = 1;
    for (UINT s = 0; s < 13; ++s) {
        WCHAR uc = ld16(e + kLfnOffsets[s]);
        if (wc) {
            if (i > FF_MAX_LFN || (i == FF_MAX_LFN && uc)) return false;
            lfn[i++] = wc = uc;
        } else if (uc != 0xFFFF) {
            return false;
        }
    }
    if ((e[LDIR_Ord] & LLEF) && wc) {  // no terminator: the name fills the entry
        if (i > FF_MAX_LFN) return false;
        lfn[i] = 0;
    }
    return true;
}

// Reads the next entry at or after dp. vol selects volume-label entries
// (FAT) instead of files. For FAT, name receives the long name or "" when the
// entry has none; for exFAT the set is in fs->dirbuf and name its name.
FRESULT dir_read(DIR* dp, bool vol, WCHAR* name) {
    FATFS* fs = dp->obj.fs;
    FRESULT res = FR_NO_FILE;
    BYTE ord = 0xFF, sum = 0xFF;
    name[0] = 0;
    while (dp->sect) {
        if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
        BYTE c = dp->dir[0];
        if (c == 0) {
            res = FR_NO_FILE;
            break;
        }
        if (fs->fs_type == FS_EXFAT) {
            if (vol) {
                if (c == ET_VLABEL) return FR_OK;
            } else if (c == ET_FILEDIR) {
                DIR at = *dp;
                res = load_xdir(dp);
                if (res == FR_OK) {
                    xdir_name(fs, name);
                    return FR_OK;
                }
                if (res != FR_DAMAGED_SET) return res;
                *dp = at;  // go on after the File entry; its secondaries are skipped as such
            }
        } else {
            BYTE a = dp->dir[DIR_Attr] & AM_MASK;
            if (c == DDEM || c == '.' || ((a & ~AM_ARC) == AM_VOL) != vol) {
                ord = 0xFF;
            } else if (a == AM_LFN) {
                if (c & LLEF) {
                    sum = dp->dir[LDIR_Chksum];
                    c &= static_cast<BYTE>(~LLEF);
                    ord = c;
                    dp->blk_ofs = dp->dptr;
                }
                ord = (c == ord && sum == dp->dir[LDIR_Chksum] && pick_lfn(name, dp->dir))
                          ? static_cast<BYTE>(ord - 1) : static_cast<BYTE>(0xFF);
            } else {
                if (ord != 0 || sum != sum_sfn(dp->dir)) {
                    dp->blk_ofs = UNKNOWN;
                    name[0] = 0;
                }
                return FR_OK;
            }
        }
        res = dir_next(dp, false);
        if (res != FR_OK) break;
    }
    if (res != FR_OK) dp->sect = 0;
    return res;
}

// ---------------------------------------------------------------------------
// Names

bool is_lfn_bad(WCHAR c) {
    return c < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '|' || c == 0x7F;
}

// Builds the 8.3 form of fs->lfnbuf into dp->fn (status in fn[11]).
void make_sfn(DIR* dp) {
    const WCHAR* lfn = dp->obj.fs->lfnbuf;
    BYTE* fn = dp->fn;
    memset(fn, ' ', 11);
    BYTE cf = 0;
    UINT len = wlen(lfn);
    UINT si = 0;
    while (si < len && (lfn[si] == ' ' || lfn[si] == '.')) {
        ++si;
        cf |= NS_LOSS | NS_LFN;
    }
    // The extension starts after the last dot that is not part of the leading run.
    UINT dot = len;
    for (UINT i = len; i > si; --i) {
        if (lfn[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    BYTE b = 0;  // case bits: 0x02/0x01 upper/lower in body, 0x08/0x04 in ext (after shift)
    UINT i = 0, ni = 8;
    for (UINT p = si; p < len; ++p) {
        WCHAR w = lfn[p];
        if (p == dot) {
            ni = 11;
            i = 8;
            b = static_cast<BYTE>(b << 2);
            continue;
        }
        if (w == ' ' || w == '.') {
            cf |= NS_LOSS | NS_LFN;
            continue;
        }
        if (i >= ni) {
            cf |= NS_LOSS | NS_LFN;
            if (ni == 11) break;
            if (dot < len) {
                p = dot - 1;  // skip the rest of the body
                continue;
            }
            break;
        }
        if (w >= 0x80 || w == '+' || w == ',' || w == ';' || w == '=' || w == '[' || w == ']') {
            w = '_';
            cf |= NS_LOSS | NS_LFN;
        } else if (w >= 'A' && w <= 'Z') {
            b |= 2;
        } else if (w >= 'a' && w <= 'z') {
            b |= 1;
            w = static_cast<WCHAR>(w - 0x20);
        }
        fn[i++] = static_cast<BYTE>(w);
    }
    if (ni == 8) b = static_cast<BYTE>(b << 2);
    if (fn[0] == DDEM) fn[0] = 0x05;
    if ((b & 0x0C) == 0x0C || (b & 0x03) == 0x03) cf |= NS_LFN;
    if (!(cf & NS_LFN)) {
        if (b & 0x01) cf |= NS_EXT;
        if (b & 0x04) cf |= NS_BODY;
    }
    if (fn[0] == ' ') {  // nothing usable for a body: force a numbered alias
        fn[0] = '_';
        cf |= NS_LOSS | NS_LFN;
    }
    fn[NSFLAG] = cf;
}

// Takes one path segment into fs->lfnbuf (and dp->fn on FAT); *path moves past it.
FRESULT create_name(DIR* dp, const TCHAR** path) {
    FATFS* fs = dp->obj.fs;
    WCHAR* lfn = fs->lfnbuf;
    const char* p = *path;
    UINT di = 0;
    for (;;) {
        if (*p == 0 || *p == '/' || *p == '\\') break;
        DWORD cp = utf8_decode(&p);
        if (cp == 0xFFFFFFFF) return FR_INVALID_NAME;
        if (cp >= 0x10000) {
            if (di + 2 > FF_MAX_LFN) return FR_INVALID_NAME;
            cp -= 0x10000;
            lfn[di++] = static_cast<WCHAR>(0xD800 + (cp >> 10));
            lfn[di++] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
            continue;
        }
        if (is_lfn_bad(static_cast<WCHAR>(cp))) return FR_INVALID_NAME;
        if (di >= FF_MAX_LFN) return FR_INVALID_NAME;
        lfn[di++] = static_cast<WCHAR>(cp);
    }
    while (*p == '/' || *p == '\\') ++p;
    *path = p;
    BYTE last = *p == 0 ? NS_LAST : 0;
    while (di > 0 && (lfn[di - 1] == ' ' || lfn[di - 1] == '.')) --di;  // trailing spaces and dots
    lfn[di] = 0;
    if (di == 0) return FR_INVALID_NAME;
    if (fs->fs_type == FS_EXFAT) {
        memset(dp->fn, 0, sizeof dp->fn);
        dp->fn[NSFLAG] = last;
    } else {
        make_sfn(dp);
        dp->fn[NSFLAG] |= last;
    }
    return FR_OK;
}

// FAT: does the long-name entry e hold want's units at its place in the name?
// Gives up at the first unit that differs. Matched units are copied to
// fs->namebuf, so a set that matches as a whole leaves the name as stored.
bool cmp_lfn(FATFS* fs, const WCHAR* want, UINT wl, const BYTE* e) {
    UINT i = ((e[LDIR_Ord] & 0x3F) - 1u) * 13u;
    if ((e[LDIR_Ord] & 0x3F) == 0) return false;
    WCHAR wc = 1;
    for (UINT s = 0; s < 13; ++s) {
        WCHAR uc = ld16(e + kLfnOffsets[s]);
        if (wc) {
            if (i > wl) return false;  // want ended before this unit
            WCHAR w = want[i];
            if (uc != w && vol_upper(fs, uc) != vol_upper(fs, w)) return false;
            fs->namebuf[i++] = wc = uc;
        } else if (uc != 0xFFFF) {
            return false;
        }
    }
    return !((e[LDIR_Ord] & LLEF) && wc && i != wl);  // the last entry ends the name
}

// FAT lookup: each long-name entry is compared as it is read, and a set is
// dropped at its first differing unit (no name is assembled to be compared).
FRESULT dir_find_fat(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    const WCHAR* want = fs->lfnbuf;
    const UINT wl = wlen(want);
    const bool by_sfn = !(dp->fn[NSFLAG] & NS_LOSS);
    // ord: next ordinal of a set matching so far; sord: of a well-ordered set
    // (matching or not); both 0xFF when there is none.
    BYTE ord = 0xFF, sord = 0xFF, sum = 0xFF;
    DWORD set_ofs = UNKNOWN;
    FRESULT res = dir_sdi(dp, 0);
    while (res == FR_OK) {
        if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
        const BYTE* e = dp->dir;
        BYTE c = e[0];
        if (c == 0) break;
        BYTE a = e[DIR_Attr] & AM_MASK;
        if (c == DDEM || c == '.' || (a & ~AM_ARC) == AM_VOL) {
            ord = sord = 0xFF;
        } else if (a == AM_LFN) {
            BYTE o = static_cast<BYTE>(c & ~LLEF);
            if (c & LLEF) {
                sum = e[LDIR_Chksum];
                ord = sord = o;
                set_ofs = dp->dptr;
            }
            bool in_set = o == sord && sum == e[LDIR_Chksum];
            sord = in_set ? static_cast<BYTE>(sord - 1) : 0xFF;
            ord = (in_set && o == ord && cmp_lfn(fs, want, wl, e)) ? static_cast<BYTE>(ord - 1) : 0xFF;
        } else {
            // (The set's checksum is computed only for an entry that matches.)
            if (ord == 0 && sum == sum_sfn(e)) {  // the long name matched
                fs->namebuf[wl] = 0;
                dp->blk_ofs = set_ofs;
                return FR_OK;
            }
            if (by_sfn && memcmp(e, dp->fn, 11) == 0) {
                dp->blk_ofs = UNKNOWN;
                if (!(sord == 0 && sum == sum_sfn(e))) {
                    fs->namebuf[0] = 0;
                    return FR_OK;
                }
                // Found by its short name: read its long name in full.
                if ((res = dir_sdi(dp, set_ofs)) != FR_OK) return res;
                return dir_read(dp, false, fs->namebuf);
            }
            ord = sord = 0xFF;
        }
        res = dir_next(dp, false);
    }
    return res == FR_OK ? FR_NO_FILE : res;
}

// exFAT lookup: the stream entry's name length and hash select the sets
// worth loading and checking.
FRESULT dir_find_exfat(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    const WCHAR* want = fs->lfnbuf;
    const UINT wl = wlen(want);
    const WORD hash = xname_sum(fs, want, wl);
    FRESULT res = dir_sdi(dp, 0);
    while (res == FR_OK) {
        if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
        BYTE c = dp->dir[0];
        if (c == 0) break;
        if (c == ET_FILEDIR) {
            DIR at = *dp;
            if ((res = dir_next(dp, false)) != FR_OK) break;
            if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
            const BYTE* st = dp->dir;
            bool candidate = st[0] == ET_STREAM && st[XDIR_NumName - 32] == wl && ld16(st + XDIR_NameHash - 32) == hash;
            *dp = at;
            if (candidate) {
                res = load_xdir(dp);
                if (res == FR_OK) {
                    xdir_name(fs, fs->namebuf);
                    if (wequal_nocase(fs, fs->namebuf, want)) return FR_OK;
                } else if (res == FR_DAMAGED_SET) {
                    *dp = at;
                } else {
                    return res;
                }
            }
        }
        res = dir_next(dp, false);
    }
    return res == FR_OK ? FR_NO_FILE : res;
}

// Finds the entry named fs->lfnbuf (dp->fn) in the directory dp; on success
// fs->namebuf holds its name as stored (FAT: "" without a long name).
FRESULT dir_find(DIR* dp) {
    return dp->obj.fs->fs_type == FS_EXFAT ? dir_find_exfat(dp) : dir_find_fat(dp);
}

// True if a short name is already used in the directory.
FRESULT sfn_taken(DIR* dp, const BYTE* sfn, bool* taken) {
    FATFS* fs = dp->obj.fs;
    FRESULT res = dir_sdi(dp, 0);
    *taken = false;
    while (res == FR_OK) {
        if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
        BYTE c = dp->dir[0];
        if (c == 0) break;
        if (c != DDEM && (dp->dir[DIR_Attr] & AM_MASK) != AM_LFN && memcmp(dp->dir, sfn, 11) == 0) {
            *taken = true;
            return FR_OK;
        }
        res = dir_next(dp, false);
    }
    return res == FR_NO_FILE ? FR_OK : res;
}

void gen_numname(BYTE* dst, const BYTE* src, const WCHAR* lfn, UINT seq) {
    memcpy(dst, src, 11);
    if (seq > 5) {  // past a few collisions, a hash spreads the numbers
        DWORD sreg = seq;
        for (const WCHAR* p = lfn; *p; ++p) {
            WCHAR wc = *p;
            for (int i = 0; i < 16; ++i) {
                sreg = (sreg << 1) + (wc & 1);
                wc >>= 1;
                if (sreg & 0x10000) sreg ^= 0x11021;
            }
        }
        seq = sreg & 0xFFFF;
    }
    BYTE ns[8];
    UINT i = 7;
    do {
        BYTE c = static_cast<BYTE>((seq % 16) + '0');
        if (c > '9') c += 7;
        ns[i--] = c;
        seq /= 16;
    } while (seq && i > 0);
    ns[i] = '~';
    UINT j = 0;
    while (j < i && dst[j] != ' ') ++j;
    do {
        dst[j++] = i < 8 ? ns[i++] : ' ';
    } while (j < 8);
}

DWORD now_stamp() { return get_fattime(); }

// Creates the entry for fs->lfnbuf in dp. tmpl, if given, is the old object's
// entry (FAT: its SFN entry; exFAT: its File and Stream entries) whose
// attributes, times, cluster and size carry over (a rename); otherwise the
// entry gets attr, sclust and size and fresh time stamps.
FRESULT dir_register(DIR* dp, const BYTE* tmpl, BYTE attr, DWORD sclust, QWORD size, bool contig) {
    FATFS* fs = dp->obj.fs;
    const WCHAR* lfn = fs->lfnbuf;
    UINT len = wlen(lfn);
    FRESULT res;
    DWORD tm = now_stamp();
    if (fs->fs_type == FS_EXFAT) {
        UINT nent = 2 + (len + 14) / 15;
        bool past_end;
        if ((res = dir_alloc(dp, nent, &past_end)) != FR_OK) return res;
        BYTE* buf = fs->dirbuf;
        memset(buf, 0, nent * 32);
        buf[0] = ET_FILEDIR;
        buf[XDIR_NumSec] = static_cast<BYTE>(nent - 1);
        buf[32] = ET_STREAM;
        if (tmpl) {
            memcpy(buf + 4, tmpl + 4, 28);
            memcpy(buf + 32 + 1, tmpl + 32 + 1, 2);
            memcpy(buf + 32 + 6, tmpl + 32 + 6, 26);
            if (!(buf[XDIR_Attr] & AM_DIR)) buf[XDIR_Attr] |= AM_ARC;
        } else {
            st16(buf + XDIR_Attr, attr);
            st32(buf + XDIR_CrtTime, tm);
            st32(buf + XDIR_ModTime, tm);
            st32(buf + XDIR_AccTime, tm);
            buf[XDIR_GenFlags] = static_cast<BYTE>(1 | (contig && sclust ? 2 : 0));
            st32(buf + XDIR_FstClus, sclust);
            st64(buf + XDIR_FileSize, size);
            st64(buf + XDIR_ValidFileSize, size);
        }
        buf[XDIR_NumName] = static_cast<BYTE>(len);
        st16(buf + XDIR_NameHash, xname_sum(fs, lfn, len));
        for (UINT i = 0; i < len; ++i) {
            BYTE* e = buf + (2 + i / 15) * 32;
            e[0] = ET_FILENAME;
            st16(e + 2 + (i % 15) * 2, lfn[i]);
        }
        for (UINT k = 2; k < nent; ++k) buf[k * 32] = ET_FILENAME;
        dp->blk_ofs = dp->dptr;
        if ((res = store_xdir(dp)) != FR_OK) return res;
        // dp is left on the set's last entry; keep blk_ofs for the caller.
        if (past_end && (res = end_dir_after(dp)) != FR_OK) return res;
        return update_dir_size(dp);
    }

    BYTE sfn[12];
    memcpy(sfn, dp->fn, 12);
    if (sfn[NSFLAG] & NS_LOSS) {
        UINT n;
        for (n = 1; n < 100; ++n) {
            BYTE cand[11];
            gen_numname(cand, dp->fn, lfn, n);
            bool taken;
            if ((res = sfn_taken(dp, cand, &taken)) != FR_OK) return res;
            if (!taken) {
                memcpy(sfn, cand, 11);
                break;
            }
        }
        if (n == 100) return FR_DENIED;
    } else {
        bool taken;
        if ((res = sfn_taken(dp, sfn, &taken)) != FR_OK) return res;
        if (taken) return FR_EXIST;
    }
    UINT nlfn = (sfn[NSFLAG] & NS_LFN) ? (len + 12) / 13 : 0;
    bool past_end;
    if ((res = dir_alloc(dp, nlfn + 1, &past_end)) != FR_OK) return res;
    dp->blk_ofs = nlfn ? dp->dptr : UNKNOWN;
    if (nlfn) {
        BYTE sum = sum_sfn(sfn);
        for (UINT ord = nlfn; ord >= 1; --ord) {
            if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
            BYTE* e = dp->dir;
            memset(e, 0, 32);
            e[LDIR_Ord] = static_cast<BYTE>(ord | (ord == nlfn ? LLEF : 0));
            e[DIR_Attr] = AM_LFN;
            e[LDIR_Chksum] = sum;
            UINT base = (ord - 1) * 13;
            for (UINT s = 0; s < 13; ++s) {
                UINT idx = base + s;
                WCHAR w = idx < len ? lfn[idx] : (idx == len ? 0 : 0xFFFF);
                st16(e + kLfnOffsets[s], w);
            }
            fs->wflag = 1;
            if ((res = dir_next(dp, false)) != FR_OK) return res == FR_NO_FILE ? FR_INT_ERR : res;
        }
    }
    if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
    BYTE* e = dp->dir;
    memset(e, 0, 32);
    memcpy(e + DIR_Name, sfn, 11);
    if (tmpl) {
        memcpy(e + 11, tmpl + 11, 21);
        if (!(e[DIR_Attr] & AM_DIR)) e[DIR_Attr] |= AM_ARC;
    } else {
        e[DIR_Attr] = attr;
        st32(e + DIR_CrtTime, tm);
        st32(e + DIR_ModTime, tm);
        st16(e + DIR_LstAccDate, static_cast<WORD>(tm >> 16));
        st_clust(fs, e, sclust);
        st32(e + DIR_FileSize, static_cast<DWORD>(size));
    }
    e[DIR_NTres] = sfn[NSFLAG] & (NS_BODY | NS_EXT);
    fs->wflag = 1;
    return past_end ? end_dir_after(dp) : FR_OK;
}

// Marks the entry (set) at dp as deleted.
FRESULT dir_remove(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    DWORD last = dp->dptr;
    DWORD first = dp->blk_ofs == UNKNOWN ? last : dp->blk_ofs;
    FRESULT res = dir_sdi(dp, first);
    while (res == FR_OK) {
        if ((res = move_window(fs, dp->sect)) != FR_OK) break;
        if (fs->fs_type == FS_EXFAT) {
            dp->dir[0] &= 0x7F;
        } else {
            dp->dir[0] = DDEM;
        }
        fs->wflag = 1;
        if (dp->dptr >= last) break;
        res = dir_next(dp, false);
        if (res == FR_NO_FILE) res = FR_INT_ERR;
    }
    return res;
}

// ---------------------------------------------------------------------------
// File information

void sfn_to_name(const BYTE* e, char* out, bool apply_case) {
    UINT o = 0;
    BYTE nt = apply_case ? e[DIR_NTres] : 0;
    for (UINT i = 0; i < 11; ++i) {
        BYTE c = e[i];
        if (c == ' ') continue;
        if (i == 8) out[o++] = '.';
        if (i == 0 && c == 0x05) c = DDEM;
        if (c >= 'A' && c <= 'Z' && (nt & (i < 8 ? NS_BODY : NS_EXT))) c = static_cast<BYTE>(c + 0x20);
        if (c >= 0x80) c = '?';  // no OEM code page: such aliases are shown, not decoded
        out[o++] = static_cast<char>(c);
    }
    out[o] = 0;
    if (o && out[o - 1] == '.') out[o - 1] = 0;
}

void get_fileinfo(DIR* dp, const WCHAR* name, FILINFO* fno) {
    FATFS* fs = dp->obj.fs;
    fno->fname[0] = 0;
    fno->altname[0] = 0;
    if (fs->fs_type == FS_EXFAT) {
        const BYTE* buf = fs->dirbuf;
        if (!utf16_to_utf8(name, wlen(name), fno->fname, sizeof fno->fname)) {
            fno->fname[0] = '?';
            fno->fname[1] = 0;
        }
        fno->fattrib = static_cast<BYTE>(ld16(buf + XDIR_Attr) & AM_MASK);
        fno->fsize = (fno->fattrib & AM_DIR) ? 0 : ld64(buf + XDIR_FileSize);
        DWORD t = ld32(buf + XDIR_ModTime);
        fno->ftime = static_cast<WORD>(t);
        fno->fdate = static_cast<WORD>(t >> 16);
        return;
    }
    const BYTE* e = dp->dir;
    sfn_to_name(e, fno->altname, false);
    if (!(name[0] && utf16_to_utf8(name, wlen(name), fno->fname, sizeof fno->fname))) {
        sfn_to_name(e, fno->fname, true);
    }
    fno->fattrib = e[DIR_Attr] & AM_MASK;
    fno->fsize = (fno->fattrib & AM_DIR) ? 0 : ld32(e + DIR_FileSize);
    fno->ftime = ld16(e + DIR_ModTime);
    fno->fdate = ld16(e + DIR_ModTime + 2);
}

// ---------------------------------------------------------------------------
// Paths and volumes

int get_ldnumber(const TCHAR** path) {
    const TCHAR* p = *path;
    if (!p) return -1;
    const TCHAR* t = p;
    while (static_cast<BYTE>(*t) >= '!' && *t != ':') ++t;
    if (*t != ':') return 0;  // no drive prefix: the default volume
    if (t - p != 1 || p[0] < '0' || p[0] >= '0' + FF_VOLUMES) return -1;
    *path = t + 1;
    return p[0] - '0';
}

// Walks a path from the root. On success dp is on the final entry (or has
// NS_NONAME set when the path names the root itself). avoid: a directory
// cluster that must not be entered (moving a directory into itself).
FRESULT follow_path(DIR* dp, const TCHAR* path, DWORD avoid = 0) {
    FATFS* fs = dp->obj.fs;
    while (*path == '/' || *path == '\\') ++path;
    dp->obj.sclust = 0;
    dp->obj.objsize = 0;
    dp->obj.stat = 0;
    dp->obj.attr = AM_DIR;
    dp->blk_ofs = UNKNOWN;
    if (*path == 0) {
        dp->fn[NSFLAG] = NS_NONAME;
        return dir_sdi(dp, 0);
    }
    for (;;) {
        FRESULT res = create_name(dp, &path);
        if (res != FR_OK) return res;
        res = dir_find(dp);
        BYTE ns = dp->fn[NSFLAG];
        if (res != FR_OK) {
            if (res == FR_NO_FILE && !(ns & NS_LAST)) res = FR_NO_PATH;
            return res;
        }
        if (ns & NS_LAST) return FR_OK;
        FFOBJID child;
        memset(&child, 0, sizeof child);
        child.fs = fs;
        enter_subdir(dp, &child);
        if (!(child.attr & AM_DIR)) return FR_NO_PATH;
        if (avoid && child.sclust == avoid) return FR_DENIED;
        dp->obj.sclust = child.sclust;
        dp->obj.objsize = child.objsize;
        dp->obj.stat = child.stat;
        dp->obj.c_scl = child.c_scl;
        dp->obj.c_size = child.c_size;
        dp->obj.c_stat = child.c_stat;
        dp->obj.c_ofs = child.c_ofs;
        if (dp->obj.sclust == 0) return FR_INT_ERR;  // only ".." may point at the root
    }
}

// Checks for a valid volume boot record. 0: FAT, 1: exFAT, 2: boot sector
// but not a volume, 3: not a boot sector, 4: disk error.
int check_fs(FATFS* fs, LBA_t sect) {
    fs->wflag = 0;
    fs->winsect = UNKNOWN;
    if (move_window(fs, sect) != FR_OK) return 4;
    const BYTE* w = fs->win;
    WORD sign = ld16(w + 510);
    if (sign == 0xAA55 && memcmp(w, "\xEB\x76\x90" "EXFAT   ", 11) == 0) return 1;
    BYTE b = w[0];
    if (b == 0xEB || b == 0xE9 || b == 0xE8) {
        if (sign == 0xAA55 && memcmp(w + 82, "FAT32   ", 8) == 0) return 0;
        WORD bps = ld16(w + 11);
        BYTE spc = w[13];
        if (bps == SS && spc && !(spc & (spc - 1)) && ld16(w + 14) != 0 && (w[16] == 1 || w[16] == 2) &&
            ld16(w + 17) != 0 && (ld16(w + 19) >= 128 || ld32(w + 32) >= 0x10000) && ld16(w + 22) != 0)
            return 0;
    }
    return sign == 0xAA55 ? 2 : 3;
}

// A partition entry of the MBR in fs->win is fit to mount when it lies on
// the disk and shares no sector with another partition: a volume there could
// otherwise write over its neighbour's data (or past the end of the disk).
bool partition_sane(const FATFS* fs, UINT idx, LBA_t disk_sectors) {
    const BYTE* pt = fs->win + 446;
    QWORD start = ld32(pt + 16 * idx + 8), len = ld32(pt + 16 * idx + 12);
    if (start == 0 || len == 0 || start + len > 0xFFFFFFFFull) return false;
    if (disk_sectors && start + len > disk_sectors) return false;
    for (UINT k = 0; k < 4; ++k) {
        QWORD s2 = ld32(pt + 16 * k + 8), l2 = ld32(pt + 16 * k + 12);
        if (k == idx || pt[16 * k + 4] == 0 || l2 == 0) continue;
        if (s2 < start + len && start < s2 + l2) return false;
    }
    return true;
}

// Finds the volume's boot sector (*bsect) and the end of the space it may
// use (*limit: its partition's end, else the disk's). Returns as check_fs.
int find_volume(FATFS* fs, UINT part, LBA_t disk_sectors, LBA_t* bsect, LBA_t* limit) {
    *bsect = 0;
    *limit = disk_sectors;
    int fmt = check_fs(fs, 0);
    if (fmt != 2 && (fmt >= 3 || part == 0)) return fmt;
    if (part > 4) return 3;
    LBA_t starts[4], ends[4];
    bool sane[4];
    for (UINT i = 0; i < 4; ++i) {
        starts[i] = ld32(fs->win + 446 + 16 * i + 8);
        ends[i] = starts[i] + ld32(fs->win + 446 + 16 * i + 12);
        sane[i] = partition_sane(fs, i, disk_sectors);
    }
    for (UINT i = part ? part - 1 : 0; i < (part ? part : 4u); ++i) {
        if (!starts[i]) continue;
        if (!sane[i]) {
            if (part) return 3;
            continue;
        }
        fmt = check_fs(fs, starts[i]);
        if (fmt <= 1 || part) {
            *bsect = starts[i];
            *limit = ends[i];
            return fmt;
        }
    }
    return 3;
}

// A system object's clusters: n from clst on, chained one after the other.
FRESULT check_run(FATFS* fs, DWORD clst, DWORD n) {
    if (n == 0 || n > fs->n_fatent - clst) return FR_NO_FILESYSTEM;
    for (DWORD i = 0; i + 1 < n; ++i) {
        DWORD v;
        if (fat_get(fs, clst + i, &v) != FR_OK) return FR_NO_FILESYSTEM;
        if (v != clst + i + 1) return FR_NO_FILESYSTEM;
    }
    return FR_OK;
}

// Reads the volume's up-case table (compressed or not), checks its checksum
// and keeps where it differs from the built-in mapping. Names on the volume
// were hashed and compared with this table, so lookups must use it too.
FRESULT load_upcase(FATFS* fs, QWORD len, DWORD want_sum) {
    UpcaseRuns runs{fs, false, false};
    fs->n_upcase = 0;
    LBA_t sect = clst2sect(fs, fs->upclst);
    DWORD sum = 0, c = 0;
    BYTE lo = 0;
    bool odd = false, run_next = false;
    for (QWORD done = 0; done < len; ++sect) {
        if (move_window(fs, sect) != FR_OK) return FR_DISK_ERR;
        for (UINT j = 0; j < SS && done < len; ++j, ++done) {
            BYTE byte = fs->win[j];
            sum = rot32_add(sum, byte);
            if (!odd) {
                lo = byte;
                odd = true;
                continue;
            }
            odd = false;
            WCHAR u = static_cast<WCHAR>(lo | (byte << 8));
            if (c > 0xFFFF) continue;  // past the last unit: only the checksum counts
            if (run_next) {  // u units from c on map to themselves
                DWORD end = c + u > 0x10000 ? 0x10000 : c + u;
                upcase_feed_identity(&runs, c, end);
                c = end;
                run_next = false;
            } else if (u == 0xFFFF && c < 0xFFFF) {
                run_next = true;
            } else {
                upcase_feed(&runs, c++, u);
            }
        }
    }
    if (sum != want_sum) return FR_NO_FILESYSTEM;
    upcase_feed_identity(&runs, c, 0x10000);  // units the table leaves out map to themselves
    return runs.overflow ? FR_NO_FILESYSTEM : FR_OK;
}

// Walks the root folder's chain, calling fn(cluster) until it returns
// something other than FR_OK.
template <typename Fn>
FRESULT each_root_cluster(FATFS* fs, Fn fn) {
    DWORD c = static_cast<DWORD>(fs->dirbase);
    for (DWORD steps = 0; c; ++steps) {
        if (steps >= fs->n_fatent || c < 2 || c >= fs->n_fatent) return FR_INT_ERR;
        FRESULT res = fn(c);
        if (res != FR_OK) return res;
        DWORD v;
        if ((res = fat_get(fs, c, &v)) != FR_OK) return res;
        c = is_eoc(fs, v) ? 0 : v;
    }
    return FR_OK;
}

// Calls fn for every cluster of the bitmap, the up-case table and the root.
template <typename Fn>
FRESULT each_system_cluster(FATFS* fs, Fn fn) {
    DWORD bclsts = static_cast<DWORD>((fs->bitsize + cluster_bytes(fs) - 1) / cluster_bytes(fs));
    FRESULT res = FR_OK;
    for (DWORD i = 0; res == FR_OK && i < bclsts; ++i) res = fn(fs->bitclst + i);
    for (DWORD i = 0; res == FR_OK && i < fs->upclsts; ++i) res = fn(fs->upclst + i);
    return res == FR_OK ? each_root_cluster(fs, fn) : res;
}

// Counts the system clusters the bitmap shows as free. Checkers accept such a
// volume, and an allocation there would overwrite the bitmap, the table or
// the root; so they are marked before the first allocation.
FRESULT count_unmarked_system(FATFS* fs) {
    fs->sys_unmarked = 0;
    FRESULT res = each_system_cluster(fs, [fs](DWORD c) {
        bool used;
        FRESULT r = bm_test(fs, c, &used);
        if (r == FR_OK && !used) ++fs->sys_unmarked;
        return r;
    });
    if (res == FR_INT_ERR) return FR_NO_FILESYSTEM;
    DWORD hint = fs->bitclst + (fs->bitsize + cluster_bytes(fs) - 1) / cluster_bytes(fs) - 1;
    if (fs->upclst + fs->upclsts - 1 > hint) hint = fs->upclst + fs->upclsts - 1;
    fs->last_clst = hint;  // search free clusters after them
    return res;
}

FRESULT mark_system_clusters(FATFS* fs) {
    FRESULT res = each_system_cluster(fs, [fs](DWORD c) {
        bool used;
        FRESULT r = bm_test(fs, c, &used);
        if (r == FR_OK && !used) r = bm_change(fs, c, 1, true);
        return r;
    });
    if (res == FR_OK) fs->sys_unmarked = 0;
    return res;
}

FRESULT mount_exfat(FATFS* fs, LBA_t bsect, LBA_t limit) {
    const BYTE* w = fs->win;
    for (UINT i = 11; i < 64; ++i) {
        if (w[i]) return FR_NO_FILESYSTEM;
    }
    if (ld16(w + 104) != 0x100) return FR_NO_FILESYSTEM;
    if (w[108] != 9) return FR_NO_FILESYSTEM;   // 512-byte sectors only
    if (w[109] > 15) return FR_NO_FILESYSTEM;   // the cluster size must fit csize
    if (w[110] != 1) return FR_NO_FILESYSTEM;
    QWORD vlen = ld64(w + 72);
    if (vlen < 0x800 || bsect + vlen - 1 > 0xFFFFFFFFull) return FR_NO_FILESYSTEM;
    if (limit && bsect + vlen > limit) return FR_NO_FILESYSTEM;
    fs->csize = static_cast<WORD>(1u << w[109]);
    DWORD nclst = ld32(w + 92);
    if (nclst < 1 || nclst > MAX_EXFAT) return FR_NO_FILESYSTEM;
    fs->n_fatent = nclst + 2;
    DWORD fatofs = ld32(w + 80);
    fs->fsize = ld32(w + 84);
    DWORD heapofs = ld32(w + 88);
    if (fatofs < 24 || fs->fsize < (static_cast<QWORD>(fs->n_fatent) * 4 + SS - 1) / SS) return FR_NO_FILESYSTEM;
    if (heapofs < static_cast<QWORD>(fatofs) + fs->fsize) return FR_NO_FILESYSTEM;
    if (static_cast<QWORD>(heapofs) + static_cast<QWORD>(nclst) * fs->csize > vlen) return FR_NO_FILESYSTEM;
    fs->volbase = bsect;
    fs->volsize = static_cast<LBA_t>(vlen);
    fs->fatbase = bsect + fatofs;
    fs->database = bsect + heapofs;
    fs->dirbase = ld32(w + 96);
    if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
    fs->n_fats = 1;
    fs->fs_type = FS_EXFAT;  // provisional, for the chain walks below

    // The allocation bitmap and the up-case table: their entries in the
    // root's first cluster, their clusters contiguous.
    LBA_t root = clst2sect(fs, static_cast<DWORD>(fs->dirbase));
    DWORD bcl = 0, ucl = 0, usum = 0;
    QWORD blen = 0, ulen = 0;
    for (UINT so = 0; so < fs->csize && !(bcl && ucl); ++so) {
        if (move_window(fs, root + so) != FR_OK) return FR_DISK_ERR;
        for (UINT i = 0; i < SS; i += 32) {
            const BYTE* e = fs->win + i;
            if (e[0] == 0) {  // the root ends here: what follows is free space
                so = fs->csize;
                break;
            }
            if (e[0] == ET_BITMAP && !bcl) {
                bcl = ld32(e + 20);
                blen = ld64(e + 24);
            } else if (e[0] == ET_UPCASE && !ucl) {
                usum = ld32(e + 4);
                ucl = ld32(e + 20);
                ulen = ld64(e + 24);
            }
        }
    }
    if (bcl < 2 || bcl >= fs->n_fatent || ucl < 2 || ucl >= fs->n_fatent) return FR_NO_FILESYSTEM;
    fs->bitsize = (nclst + 7) / 8;
    if (blen < fs->bitsize) return FR_NO_FILESYSTEM;
    // A table maps 65,536 units; even spelled out as one-unit runs it needs
    // no more than 4 bytes a unit.
    if (ulen < 2 || ulen > 0x40000) return FR_NO_FILESYSTEM;
    DWORD need = static_cast<DWORD>((fs->bitsize + cluster_bytes(fs) - 1) / cluster_bytes(fs));
    DWORD uneed = static_cast<DWORD>((ulen + cluster_bytes(fs) - 1) / cluster_bytes(fs));
    FRESULT res = check_run(fs, bcl, need);
    if (res == FR_OK) res = check_run(fs, ucl, uneed);
    if (res != FR_OK) return res;
    // The bitmap, the up-case table and the root each own their clusters:
    // sharing one would let a bitmap update rewrite the table or the root.
    auto in_system_run = [&](DWORD c) { return (c >= bcl && c - bcl < need) || (c >= ucl && c - ucl < uneed); };
    if (bcl < ucl + uneed && ucl < bcl + need) return FR_NO_FILESYSTEM;
    res = each_root_cluster(fs, [&](DWORD c) { return in_system_run(c) ? FR_NO_FILESYSTEM : FR_OK; });
    if (res != FR_OK) return res == FR_INT_ERR ? FR_NO_FILESYSTEM : res;
    fs->bitbase = clst2sect(fs, bcl);
    fs->bitclst = bcl;
    fs->upclst = ucl;
    fs->upclsts = uneed;
    fs->n_rootdir = 0;
    if ((res = load_upcase(fs, ulen, usum)) != FR_OK) return res;
    return count_unmarked_system(fs);
}

FRESULT mount_fat(FATFS* fs, LBA_t bsect, LBA_t limit) {
    const BYTE* w = fs->win;
    if (ld16(w + 11) != SS) return FR_NO_FILESYSTEM;
    DWORD fasize = ld16(w + 22);
    if (fasize == 0) fasize = ld32(w + 36);
    fs->fsize = fasize;
    fs->n_fats = w[16];
    if (fs->n_fats != 1 && fs->n_fats != 2) return FR_NO_FILESYSTEM;
    fasize *= fs->n_fats;
    fs->csize = w[13];
    if (fs->csize == 0 || (fs->csize & (fs->csize - 1))) return FR_NO_FILESYSTEM;
    fs->n_rootdir = ld16(w + 17);
    if (fs->n_rootdir % (SS / 32)) return FR_NO_FILESYSTEM;
    DWORD tsect = ld16(w + 19);
    if (tsect == 0) tsect = ld32(w + 32);
    WORD nrsv = ld16(w + 14);
    if (nrsv == 0) return FR_NO_FILESYSTEM;
    QWORD sysect = static_cast<QWORD>(nrsv) + fasize + fs->n_rootdir / (SS / 32);
    if (tsect < sysect) return FR_NO_FILESYSTEM;
    if (static_cast<QWORD>(bsect) + tsect > 0xFFFFFFFFull) return FR_NO_FILESYSTEM;
    if (limit && static_cast<QWORD>(bsect) + tsect > limit) return FR_NO_FILESYSTEM;
    DWORD nclst = static_cast<DWORD>((tsect - sysect) / fs->csize);
    if (nclst == 0) return FR_NO_FILESYSTEM;
    BYTE fmt;
    if (nclst <= MAX_FAT12) fmt = FS_FAT12;
    else if (nclst <= MAX_FAT16) fmt = FS_FAT16;
    else if (nclst <= MAX_FAT32) fmt = FS_FAT32;
    else return FR_NO_FILESYSTEM;
    fs->n_fatent = nclst + 2;
    fs->volbase = bsect;
    fs->volsize = tsect;
    fs->fatbase = bsect + nrsv;
    fs->database = static_cast<LBA_t>(bsect + sysect);
    QWORD szbfat;
    if (fmt == FS_FAT32) {
        if (ld16(w + 42) != 0) return FR_NO_FILESYSTEM;
        if (fs->n_rootdir != 0) return FR_NO_FILESYSTEM;
        fs->dirbase = ld32(w + 44);
        if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
        szbfat = static_cast<QWORD>(fs->n_fatent) * 4;
    } else {
        if (fs->n_rootdir == 0) return FR_NO_FILESYSTEM;
        fs->dirbase = fs->fatbase + fasize;
        szbfat = fmt == FS_FAT16 ? static_cast<QWORD>(fs->n_fatent) * 2
                                 : static_cast<QWORD>(fs->n_fatent) * 3 / 2 + (fs->n_fatent & 1);
    }
    if (fs->fsize < (szbfat + SS - 1) / SS) return FR_NO_FILESYSTEM;
    if (fmt == FS_FAT32 && ld16(w + 48) == 1 && move_window(fs, bsect + 1) == FR_OK) {
        fs->fsi_flag = 0;
        if (ld32(fs->win) == 0x41615252 && ld32(fs->win + 484) == 0x61417272 &&
            ld32(fs->win + 508) == 0xAA550000) {
            DWORD fc = ld32(fs->win + 488);
            DWORD lc = ld32(fs->win + 492);
            if (fc <= nclst) fs->free_clst = fc;
            if (lc >= 2 && lc < fs->n_fatent) fs->last_clst = lc;
        }
    }
    fs->fs_type = fmt;
    return FR_OK;
}

// Makes sure the volume named by *path is mounted; *path moves past the prefix.
FRESULT mount_volume(const TCHAR** path, FATFS** rfs, BYTE mode) {
    *rfs = nullptr;
    int vol = get_ldnumber(path);
    if (vol < 0) return FR_INVALID_DRIVE;
    FATFS* fs = g_volumes[vol];
    if (!fs) return FR_NOT_ENABLED;
    *rfs = fs;
    mode &= static_cast<BYTE>(~FA_READ);
    if (fs->fs_type) {
        DSTATUS st = disk_status(fs->pdrv);
        if (!(st & STA_NOINIT)) {
            if (mode && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
            return FR_OK;
        }
    }
    fs->fs_type = 0;
    fs->pdrv = VolToPart[vol].pd;
    fs->ldrv = static_cast<BYTE>(vol);
    DSTATUS st = disk_initialize(fs->pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (mode && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
    LBA_t disk_sectors = 0;
    if (disk_ioctl(fs->pdrv, GET_SECTOR_COUNT, &disk_sectors) != RES_OK) disk_sectors = 0;
    LBA_t bsect, limit;
    int fmt = find_volume(fs, VolToPart[vol].pt, disk_sectors, &bsect, &limit);
    if (fmt == 4) return FR_DISK_ERR;
    if (fmt >= 2) return FR_NO_FILESYSTEM;
    fs->free_clst = fs->last_clst = UNKNOWN;
    fs->fsi_flag = 0x80;
    fs->bitbase = 0;
    fs->bitsize = 0;
    fs->n_upcase = 0;
    fs->sys_unmarked = 0;
    FRESULT res = fmt == 1 ? mount_exfat(fs, bsect, limit) : mount_fat(fs, bsect, limit);
    if (res != FR_OK) {
        fs->fs_type = 0;
        return res;
    }
    fs->id = ++g_mount_id;
    fs->wflag = 0;
    lock_clear(fs);  // handles of an earlier mount are stale now
    return FR_OK;
}

// Checks that a FIL/DIR object belongs to a live mount.
FRESULT validate(FFOBJID* obj, FATFS** rfs) {
    *rfs = nullptr;
    if (!obj || !obj->fs || !obj->fs->fs_type || obj->id != obj->fs->id) return FR_INVALID_OBJECT;
    if (disk_status(obj->fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
    *rfs = obj->fs;
    return FR_OK;
}

// Mounts the volume of path and walks the rest of it into dj (see follow_path).
FRESULT find_path(const TCHAR* path, BYTE mode, FATFS** fs, DIR* dj) {
    FRESULT res = mount_volume(&path, fs, mode);
    if (res != FR_OK) return res;
    memset(dj, 0, sizeof *dj);
    dj->obj.fs = *fs;
    return follow_path(dj, path);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hooks for the formatter (ff_mkfs.cpp)

namespace {
int parse_volume(const TCHAR** path) { return get_ldnumber(path); }
void forget_volume(int vol) {
    if (vol >= 0 && vol < FF_VOLUMES && g_volumes[vol]) {
        g_volumes[vol]->fs_type = 0;
        lock_clear(g_volumes[vol]);
    }
}
void forget_drive(BYTE pdrv) {
    for (int v = 0; v < FF_VOLUMES; ++v) {
        if (g_volumes[v] && VolToPart[v].pd == pdrv) forget_volume(v);
    }
}
}  // namespace

// ---------------------------------------------------------------------------
// Application interface

extern "C" {

__attribute__((weak)) PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

// 2024-01-01 00:00:00 unless the application has a clock.
__attribute__((weak)) DWORD get_fattime(void) {
    return (static_cast<DWORD>(2024 - 1980) << 25) | (1u << 21) | (1u << 16);
}

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    const TCHAR* rp = path;
    int vol = get_ldnumber(&rp);
    if (vol < 0) return FR_INVALID_DRIVE;
    if (g_volumes[vol]) {
        g_volumes[vol]->fs_type = 0;
        lock_clear(g_volumes[vol]);
    }
    if (fs) {
        fs->fs_type = 0;
        fs->pdrv = VolToPart[vol].pd;
        fs->ldrv = static_cast<BYTE>(vol);
    }
    g_volumes[vol] = fs;
    if (!fs || opt != 1) return FR_OK;
    FATFS* mfs;
    return mount_volume(&path, &mfs, 0);
}

}  // extern "C"

namespace {

struct EntryInfo {
    BYTE attr;
    DWORD sclust;
    QWORD size;
    BYTE stat;
};

// Object data of the entry dir_find/dir_read left at dj.
EntryInfo entry_info(DIR* dj) {
    FATFS* fs = dj->obj.fs;
    EntryInfo ei{};
    if (fs->fs_type == FS_EXFAT) {
        const BYTE* buf = fs->dirbuf;
        ei.attr = static_cast<BYTE>(ld16(buf + XDIR_Attr) & AM_MASK);
        ei.sclust = ld32(buf + XDIR_FstClus);
        ei.size = ld64(buf + XDIR_FileSize);
        ei.stat = (buf[XDIR_GenFlags] & 2) ? ST_CONTIG : 0;
    } else {
        ei.attr = dj->dir[DIR_Attr] & AM_MASK;
        ei.sclust = ld_clust(fs, dj->dir);
        ei.size = ld32(dj->dir + DIR_FileSize);
        ei.stat = 0;
    }
    return ei;
}

// The object an entry describes, without the id of an open handle.
FFOBJID entry_obj(FATFS* fs, const EntryInfo& ei) {
    FFOBJID obj;
    memset(&obj, 0, sizeof obj);
    obj.fs = fs;
    obj.attr = ei.attr;
    obj.sclust = ei.sclust;
    obj.objsize = ei.size;
    obj.stat = ei.stat;
    return obj;
}

// Fills a FIL from the entry just found or created at dj.
void fill_fil(FIL* fp, DIR* dj, FATFS* fs, const EntryInfo& ei) {
    fp->obj = entry_obj(fs, ei);
    fp->obj.id = fs->id;
    if (fs->fs_type == FS_EXFAT) {
        fp->obj.c_scl = dj->obj.sclust;
        fp->obj.c_size = static_cast<DWORD>(dj->obj.objsize);
        fp->obj.c_stat = static_cast<BYTE>(dj->obj.stat & 3);
        fp->obj.c_ofs = dj->blk_ofs;
        fp->dir_sect = 0;
        fp->dir_ofs = 0;
    } else {
        fp->dir_sect = dj->sect;
        fp->dir_ofs = dj->dptr % SS;
    }
}

FRESULT abort_file(FIL* fp, FRESULT res) {
    fp->err = static_cast<BYTE>(res);
    return res;
}

FRESULT flush_buf(FIL* fp) {
    if (fp->flag & FA_DIRTY) {
        if (disk_write(fp->obj.fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
        fp->flag &= static_cast<BYTE>(~FA_DIRTY);
    }
    return FR_OK;
}

}  // namespace

extern "C" {

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if (!fp) return FR_INVALID_OBJECT;
    fp->obj.fs = nullptr;
    if (!path) return FR_INVALID_NAME;
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
    FATFS* fs;
    DIR dj;
    FRESULT res = find_path(path, mode, &fs, &dj);  // a mount error passes the checks below unchanged
    if (res == FR_OK && (dj.fn[NSFLAG] & NS_NONAME)) res = FR_INVALID_NAME;
    // Every mode but plain reading may change the file: it needs it alone.
    const LockAccess acc = (mode & ~FA_READ) ? LOCK_WRITE : LOCK_READ;
    if (res == FR_OK) res = lock_check(&dj, acc);
    EntryInfo ei{};
    bool changed = false;
    if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
        if (res == FR_NO_FILE) {
            res = lock_room() ? dir_register(&dj, nullptr, AM_ARC, 0, 0, false) : FR_TOO_MANY_OPEN_FILES;
            ei.attr = AM_ARC;
            changed = true;
        } else if (res == FR_OK) {
            ei = entry_info(&dj);
            if (ei.attr & (AM_RDO | AM_DIR)) {
                res = FR_DENIED;
            } else if (mode & FA_CREATE_NEW) {
                res = FR_EXIST;
            } else if (mode & FA_CREATE_ALWAYS) {  // empty the existing file
                DWORD tm = now_stamp();
                if (fs->fs_type == FS_EXFAT) {
                    BYTE* buf = fs->dirbuf;
                    st16(buf + XDIR_Attr, AM_ARC);
                    st32(buf + XDIR_CrtTime, tm);
                    st32(buf + XDIR_ModTime, tm);
                    buf[XDIR_CrtTime10] = buf[XDIR_ModTime10] = 0;
                    buf[XDIR_GenFlags] = 1;
                    st32(buf + XDIR_FstClus, 0);
                    st64(buf + XDIR_FileSize, 0);
                    st64(buf + XDIR_ValidFileSize, 0);
                    res = store_xdir(&dj);
                } else {
                    res = move_window(fs, dj.sect);
                    if (res == FR_OK) {
                        BYTE* e = dj.dir;
                        e[DIR_Attr] = AM_ARC;
                        st32(e + DIR_CrtTime, tm);
                        st32(e + DIR_ModTime, tm);
                        st_clust(fs, e, 0);
                        st32(e + DIR_FileSize, 0);
                        fs->wflag = 1;
                    }
                }
                if (res == FR_OK && ei.sclust) {
                    FFOBJID old = entry_obj(fs, ei);
                    res = remove_chain(&old, ei.sclust, 0);
                    fs->last_clst = ei.sclust - 1;
                }
                ei.attr = AM_ARC;
                ei.sclust = 0;
                ei.size = 0;
                ei.stat = 0;
                changed = true;
            }
        }
    } else if (res == FR_OK) {
        ei = entry_info(&dj);
        if (ei.attr & AM_DIR) res = FR_NO_FILE;
        else if ((mode & FA_WRITE) && (ei.attr & AM_RDO)) res = FR_DENIED;
    }
    if (res == FR_OK && changed) res = sync_fs(fs);
    if (res != FR_OK) return res;
    if (ei.size > static_cast<QWORD>(fs->n_fatent - 2) * cluster_bytes(fs)) return FR_INT_ERR;
    UINT lockid = lock_take(&dj, acc);
    if (!lockid) return FR_INT_ERR;  // checked above: cannot happen
    fill_fil(fp, &dj, fs, ei);
    fp->obj.lockid = lockid;
    fp->flag = mode;
    fp->err = 0;
    guard_reset(&fp->guard, ei.sclust);
    fp->fptr = 0;
    fp->clust = 0;
    fp->sect = 0;
    if ((mode & FA_SEEKEND) && fp->obj.objsize > 0) {
        res = f_lseek(fp, fp->obj.objsize);
        if (res != FR_OK) {
            lock_release(lockid);
            fp->obj.fs = nullptr;
            return res;
        }
    }
    return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    FATFS* fs;
    if (br) *br = 0;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (fp->err) return static_cast<FRESULT>(fp->err);
    if (!(fp->flag & FA_READ)) return FR_DENIED;
    if (!buff || !br) return FR_INVALID_PARAMETER;
    BYTE* rbuf = static_cast<BYTE*>(buff);
    FSIZE_t remain = fp->obj.objsize - fp->fptr;
    if (fp->fptr > fp->obj.objsize) remain = 0;
    if (btr > remain) btr = static_cast<UINT>(remain);
    while (btr > 0) {
        UINT rcnt;
        if (fp->fptr % SS == 0) {
            UINT csect = static_cast<UINT>((fp->fptr / SS) & (fs->csize - 1));
            if (csect == 0) {
                DWORD clst;
                if (fp->fptr == 0) {
                    clst = fp->obj.sclust;
                    guard_reset(&fp->guard, clst);
                } else {
                    res = file_step(fp, fp->clust, &clst, false);
                    if (res != FR_OK) return abort_file(fp, res);
                }
                if (clst < 2 || clst >= fs->n_fatent) return abort_file(fp, FR_INT_ERR);
                fp->clust = clst;
            }
            LBA_t sect = clst2sect(fs, fp->clust);
            if (!sect) return abort_file(fp, FR_INT_ERR);
            sect += csect;
            UINT cc = btr / SS;
            if (cc > 0) {
                if (csect + cc > fs->csize) cc = fs->csize - csect;
                if (disk_read(fs->pdrv, rbuf, sect, cc) != RES_OK) return abort_file(fp, FR_DISK_ERR);
                if ((fp->flag & FA_DIRTY) && fp->sect - sect < cc) {
                    memcpy(rbuf + (fp->sect - sect) * SS, fp->buf, SS);
                }
                rcnt = SS * cc;
                fp->fptr += rcnt;
                rbuf += rcnt;
                *br += rcnt;
                btr -= rcnt;
                continue;
            }
            if (fp->sect != sect) {
                if ((res = flush_buf(fp)) != FR_OK) return abort_file(fp, res);
                if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) return abort_file(fp, FR_DISK_ERR);
            }
            fp->sect = sect;
        }
        rcnt = SS - static_cast<UINT>(fp->fptr % SS);
        if (rcnt > btr) rcnt = btr;
        memcpy(rbuf, fp->buf + fp->fptr % SS, rcnt);
        fp->fptr += rcnt;
        rbuf += rcnt;
        *br += rcnt;
        btr -= rcnt;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    FATFS* fs;
    if (bw) *bw = 0;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (fp->err) return static_cast<FRESULT>(fp->err);
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (!buff || !bw) return FR_INVALID_PARAMETER;
    if (fs->fs_type != FS_EXFAT && fp->fptr + btw > 0xFFFFFFFFull) {
        btw = fp->fptr >= 0xFFFFFFFFull ? 0 : static_cast<UINT>(0xFFFFFFFFull - fp->fptr);
    }
    const BYTE* wbuf = static_cast<const BYTE*>(buff);
    while (btw > 0) {
        UINT wcnt;
        if (fp->fptr % SS == 0) {
            UINT csect = static_cast<UINT>((fp->fptr / SS) & (fs->csize - 1));
            if (csect == 0) {
                DWORD clst;
                if (fp->fptr == 0 && fp->obj.sclust) {
                    clst = fp->obj.sclust;
                } else if (fp->fptr == 0 || fp->clust == 0) {
                    res = create_chain(&fp->obj, 0, &clst);
                    if (res == FR_OK) fp->obj.sclust = clst;
                } else {
                    res = file_step(fp, fp->clust, &clst, true);
                }
                if (res == FR_OK && fp->fptr == 0) guard_reset(&fp->guard, clst);
                if (res == FR_DENIED) break;  // volume full: a short write
                if (res != FR_OK) return abort_file(fp, res);
                fp->clust = clst;
                fp->flag |= FA_MODIFIED;
            }
            if ((res = flush_buf(fp)) != FR_OK) return abort_file(fp, res);
            LBA_t sect = clst2sect(fs, fp->clust);
            if (!sect) return abort_file(fp, FR_INT_ERR);
            sect += csect;
            UINT cc = btw / SS;
            if (cc > 0) {
                if (csect + cc > fs->csize) cc = fs->csize - csect;
                if (disk_write(fs->pdrv, wbuf, sect, cc) != RES_OK) return abort_file(fp, FR_DISK_ERR);
                if (fp->sect - sect < cc) {  // keep the buffered copy of that sector current
                    memcpy(fp->buf, wbuf + (fp->sect - sect) * SS, SS);
                    fp->flag &= static_cast<BYTE>(~FA_DIRTY);
                }
                wcnt = SS * cc;
                fp->fptr += wcnt;
                wbuf += wcnt;
                *bw += wcnt;
                btw -= wcnt;
                if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
                fp->flag |= FA_MODIFIED;
                continue;
            }
            if (fp->sect != sect) {
                if (fp->fptr < fp->obj.objsize) {
                    if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) return abort_file(fp, FR_DISK_ERR);
                } else {
                    memset(fp->buf, 0, SS);  // past the end: old buffer contents must not reach the disk
                }
            }
            fp->sect = sect;
        }
        wcnt = SS - static_cast<UINT>(fp->fptr % SS);
        if (wcnt > btw) wcnt = btw;
        memcpy(fp->buf + fp->fptr % SS, wbuf, wcnt);
        fp->flag |= FA_DIRTY | FA_MODIFIED;
        fp->fptr += wcnt;
        wbuf += wcnt;
        *bw += wcnt;
        btw -= wcnt;
        if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
    }
    return FR_OK;
}

FRESULT f_sync(FIL* fp) {
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (!(fp->flag & FA_MODIFIED)) return FR_OK;
    if ((res = flush_buf(fp)) != FR_OK) return res;
    DWORD tm = now_stamp();
    bool contig = fs->fs_type == FS_EXFAT && (fp->obj.stat & 3) == ST_CONTIG && fp->obj.sclust && fp->obj.objsize;
    if (fs->fs_type == FS_EXFAT) {
        DIR dj;
        if ((res = load_obj_xdir(&dj, &fp->obj)) != FR_OK) return res;
        BYTE* buf = fs->dirbuf;
        st16(buf + XDIR_Attr, static_cast<WORD>(ld16(buf + XDIR_Attr) | AM_ARC));
        buf[XDIR_GenFlags] = static_cast<BYTE>(1 | (contig ? 2 : 0));
        st32(buf + XDIR_FstClus, fp->obj.objsize ? fp->obj.sclust : 0);
        st64(buf + XDIR_FileSize, fp->obj.objsize);
        st64(buf + XDIR_ValidFileSize, fp->obj.objsize);
        st32(buf + XDIR_ModTime, tm);
        buf[XDIR_ModTime10] = 0;
        if ((res = store_xdir(&dj)) != FR_OK) return res;
    } else {
        if ((res = move_window(fs, fp->dir_sect)) != FR_OK) return res;
        BYTE* e = fs->win + fp->dir_ofs;
        e[DIR_Attr] |= AM_ARC;
        st_clust(fs, e, fp->obj.sclust);
        st32(e + DIR_FileSize, static_cast<DWORD>(fp->obj.objsize));
        st32(e + DIR_ModTime, tm);
        st16(e + DIR_LstAccDate, static_cast<WORD>(tm >> 16));
        fs->wflag = 1;
    }
    res = sync_fs(fs);
    if (res == FR_OK) fp->flag &= static_cast<BYTE>(~FA_MODIFIED);
    return res;
}

FRESULT f_close(FIL* fp) {
    FRESULT res = f_sync(fp);
    if (res == FR_OK) {
        lock_release(fp->obj.lockid);
        fp->obj.fs = nullptr;
    }
    return res;
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (fp->err) return static_cast<FRESULT>(fp->err);
    if (ofs > fp->obj.objsize && !(fp->flag & FA_WRITE)) ofs = fp->obj.objsize;
    if (fs->fs_type != FS_EXFAT && ofs > 0xFFFFFFFFull) ofs = 0xFFFFFFFFull;
    FSIZE_t ifptr = fp->fptr;
    fp->fptr = 0;
    LBA_t nsect = 0;
    if (ofs > 0) {
        FSIZE_t bcs = cluster_bytes(fs);
        DWORD clst;
        if (ifptr > 0 && fp->clust && (ofs - 1) / bcs >= (ifptr - 1) / bcs) {
            fp->fptr = (ifptr - 1) & ~(bcs - 1);
            ofs -= fp->fptr;
            clst = fp->clust;
        } else {
            clst = fp->obj.sclust;
            if (clst == 0 && !(fp->flag & FA_WRITE)) return abort_file(fp, FR_INT_ERR);  // data without clusters
            if (clst == 0) {  // an empty file being stretched
                res = create_chain(&fp->obj, 0, &clst);
                if (res == FR_DENIED) {
                    clst = 0;
                    ofs = 0;
                } else if (res != FR_OK) {
                    return abort_file(fp, res);
                } else {
                    fp->obj.sclust = clst;
                    fp->flag |= FA_MODIFIED;
                }
            }
            fp->clust = clst;
            guard_reset(&fp->guard, clst);
        }
        if (clst != 0) {
            while (ofs > bcs) {
                DWORD n;
                res = file_step(fp, clst, &n, (fp->flag & FA_WRITE) != 0);
                if (res == FR_DENIED) {  // volume full: stop at the end of what is allocated
                    ofs = bcs;
                    break;
                }
                if (res != FR_OK) return abort_file(fp, res);
                ofs -= bcs;
                fp->fptr += bcs;
                clst = n;
                fp->clust = clst;
            }
            fp->fptr += ofs;
            if (ofs % SS) {
                nsect = clst2sect(fs, clst);
                if (!nsect) return abort_file(fp, FR_INT_ERR);
                nsect += static_cast<LBA_t>(ofs / SS);
            }
        }
    }
    if (fp->fptr > fp->obj.objsize) {
        fp->obj.objsize = fp->fptr;
        fp->flag |= FA_MODIFIED;
    }
    if (fp->fptr % SS && nsect != fp->sect) {
        if ((res = flush_buf(fp)) != FR_OK) return abort_file(fp, res);
        if (disk_read(fs->pdrv, fp->buf, nsect, 1) != RES_OK) return abort_file(fp, FR_DISK_ERR);
        fp->sect = nsect;
    }
    return FR_OK;
}

FRESULT f_truncate(FIL* fp) {
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (fp->err) return static_cast<FRESULT>(fp->err);
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (fp->fptr >= fp->obj.objsize) return FR_OK;
    if (fp->fptr == 0) {
        if (fp->obj.sclust) res = remove_chain(&fp->obj, fp->obj.sclust, 0);
        fp->obj.sclust = 0;
        fp->obj.stat = 0;
        fp->clust = 0;
    } else {
        DWORD n;
        res = chain_next(&fp->obj, fp->clust, &n);
        if (res == FR_OK && n) res = remove_chain(&fp->obj, n, fp->clust);
    }
    if (res != FR_OK) return abort_file(fp, res);
    fp->obj.objsize = fp->fptr;
    fp->flag |= FA_MODIFIED;
    if ((res = flush_buf(fp)) != FR_OK) return abort_file(fp, res);
    return FR_OK;
}

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if (!dp) return FR_INVALID_OBJECT;
    dp->obj.fs = nullptr;
    if (!path) return FR_INVALID_NAME;
    FATFS* fs;
    FRESULT res = find_path(path, 0, &fs, dp);
    UINT lockid = 0;  // the root is never removed: it needs no entry
    if (res == FR_OK && !(dp->fn[NSFLAG] & NS_NONAME)) {
        FFOBJID child;
        memset(&child, 0, sizeof child);
        child.fs = fs;
        enter_subdir(dp, &child);
        if (!(child.attr & AM_DIR) || child.sclust == 0) {
            res = (child.attr & AM_DIR) ? FR_INT_ERR : FR_NO_PATH;
        } else if ((res = lock_check(dp, LOCK_READ)) == FR_OK) {
            lockid = lock_take(dp, LOCK_READ);  // an open folder is not removed or renamed
            dp->obj = child;
        }
    }
    if (res == FR_OK) {
        dp->obj.fs = fs;
        dp->obj.id = fs->id;
        dp->obj.lockid = lockid;
        res = dir_sdi(dp, 0);
    }
    if (res == FR_NO_FILE) res = FR_NO_PATH;
    if (res != FR_OK) {
        lock_release(lockid);
        dp->obj.fs = nullptr;
    }
    return res;
}

FRESULT f_closedir(DIR* dp) {
    FATFS* fs;
    FRESULT res = validate(dp ? &dp->obj : nullptr, &fs);
    if (res == FR_OK) {
        lock_release(dp->obj.lockid);
        dp->obj.fs = nullptr;
    }
    return res;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    FATFS* fs;
    FRESULT res = validate(dp ? &dp->obj : nullptr, &fs);
    if (res != FR_OK) return res;
    if (!fno) return dir_sdi(dp, 0);
    res = dir_read(dp, false, fs->namebuf);
    if (res == FR_NO_FILE) {
        fno->fname[0] = 0;
        fno->altname[0] = 0;
        return FR_OK;
    }
    if (res != FR_OK) return res;
    get_fileinfo(dp, fs->namebuf, fno);
    res = dir_next(dp, false);
    return res == FR_NO_FILE ? FR_OK : res;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    if (!path) return FR_INVALID_NAME;
    FATFS* fs;
    DIR dj;
    FRESULT res = find_path(path, 0, &fs, &dj);
    if (res != FR_OK) return res;
    if (dj.fn[NSFLAG] & NS_NONAME) return FR_INVALID_NAME;
    if (fno) get_fileinfo(&dj, fs->namebuf, fno);
    return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
    if (!path) return FR_INVALID_NAME;
    FATFS* fs;
    DIR dj;
    FRESULT res = find_path(path, FA_WRITE, &fs, &dj);
    if (res != FR_OK) return res;
    if (dj.fn[NSFLAG] & NS_NONAME) return FR_INVALID_NAME;
    if ((res = lock_check(&dj, LOCK_REMOVE)) != FR_OK) return res;
    EntryInfo ei = entry_info(&dj);
    if (ei.attr & AM_RDO) return FR_DENIED;
    FFOBJID obj = entry_obj(fs, ei);
    if (ei.attr & AM_DIR) {
        if (ei.sclust == 0) return FR_INT_ERR;
        DIR sd;
        memset(&sd, 0, sizeof sd);
        sd.obj = obj;
        if ((res = dir_sdi(&sd, 0)) != FR_OK) return res;
        if (fs->fs_type == FS_EXFAT) {
            // Any entry in use counts, a damaged set too: its clusters would be lost.
            while ((res = move_window(fs, sd.sect)) == FR_OK) {
                if (sd.dir[0] == 0) {
                    res = FR_NO_FILE;
                    break;
                }
                if (sd.dir[0] & 0x80) break;
                if ((res = dir_next(&sd, false)) != FR_OK) break;
            }
        } else {
            res = dir_read(&sd, false, fs->namebuf);
        }
        if (res == FR_OK) return FR_DENIED;  // not empty
        if (res != FR_NO_FILE) return res;
    }
    if ((res = dir_remove(&dj)) != FR_OK) return res;
    if (obj.sclust && (res = remove_chain(&obj, obj.sclust, 0)) != FR_OK) return res;
    return sync_fs(fs);
}

FRESULT f_mkdir(const TCHAR* path) {
    if (!path) return FR_INVALID_NAME;
    FATFS* fs;
    DIR dj;
    FRESULT res = find_path(path, FA_WRITE, &fs, &dj);
    if (res == FR_OK) return (dj.fn[NSFLAG] & NS_NONAME) ? FR_INVALID_NAME : FR_EXIST;
    if (res != FR_NO_FILE) return res;
    FFOBJID sobj;
    memset(&sobj, 0, sizeof sobj);
    sobj.fs = fs;
    DWORD dcl;
    res = create_chain(&sobj, 0, &dcl);
    if (res != FR_OK) return res;
    sobj.sclust = dcl;
    sobj.objsize = cluster_bytes(fs);
    res = zero_cluster(fs, dcl);
    DWORD tm = now_stamp();
    if (res == FR_OK && fs->fs_type != FS_EXFAT) {
        res = move_window(fs, clst2sect(fs, dcl));
        if (res == FR_OK) {
            BYTE* e = fs->win;
            for (int k = 0; k < 2; ++k, e += 32) {
                memset(e, ' ', 11);
                e[0] = '.';
                if (k) e[1] = '.';
                e[DIR_Attr] = AM_DIR;
                st32(e + DIR_CrtTime, tm);
                st32(e + DIR_ModTime, tm);
                st16(e + DIR_LstAccDate, static_cast<WORD>(tm >> 16));
                st_clust(fs, e, k ? dj.obj.sclust : dcl);
            }
            fs->wflag = 1;
        }
    }
    if (res == FR_OK) {
        bool contig = (sobj.stat & 3) == ST_CONTIG;
        res = dir_register(&dj, nullptr, AM_DIR, dcl, fs->fs_type == FS_EXFAT ? cluster_bytes(fs) : 0, contig);
    }
    if (res != FR_OK) {
        remove_chain(&sobj, dcl, 0);
        sync_fs(fs);
        return res;
    }
    return sync_fs(fs);
}

FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
    if (!path_old || !path_new) return FR_INVALID_NAME;
    FATFS* fs;
    DIR djo;
    FRESULT res = find_path(path_old, FA_WRITE, &fs, &djo);
    if (res != FR_OK) return res;
    if (djo.fn[NSFLAG] & NS_NONAME) return FR_INVALID_NAME;
    if ((res = lock_check(&djo, LOCK_REMOVE)) != FR_OK) return res;
    EntryInfo ei = entry_info(&djo);
    BYTE tmpl[64];
    if (fs->fs_type == FS_EXFAT) memcpy(tmpl, fs->dirbuf, 64);
    else memcpy(tmpl, djo.dir, 32);
    if (get_ldnumber(&path_new) < 0) return FR_INVALID_DRIVE;
    DIR djn;
    memset(&djn, 0, sizeof djn);
    djn.obj.fs = fs;
    res = follow_path(&djn, path_new, (ei.attr & AM_DIR) ? ei.sclust : 0);
    if (res == FR_OK && (djn.fn[NSFLAG] & NS_NONAME)) return FR_INVALID_NAME;
    bool same = false;
    if (res == FR_OK) {
        same = djn.obj.sclust == djo.obj.sclust &&
               (fs->fs_type == FS_EXFAT ? djn.blk_ofs == djo.blk_ofs : djn.dptr == djo.dptr);
        if (!same) return FR_EXIST;
        res = FR_NO_FILE;
    }
    if (res != FR_NO_FILE) return res;
    if (same) {  // a change of letter case: the old entry makes way first
        if ((res = dir_remove(&djo)) != FR_OK) return res;
        res = dir_register(&djn, tmpl, 0, 0, 0, false);
    } else {
        res = dir_register(&djn, tmpl, 0, 0, 0, false);
        if (res == FR_OK) res = dir_remove(&djo);
    }
    if (res == FR_OK && fs->fs_type != FS_EXFAT && (ei.attr & AM_DIR) && djn.obj.sclust != djo.obj.sclust) {
        // The moved directory's ".." must name its new parent.
        LBA_t s = clst2sect(fs, ei.sclust);
        if (!s) return FR_INT_ERR;
        res = move_window(fs, s);
        if (res == FR_OK && fs->win[32] == '.' && fs->win[33] == '.') {
            st_clust(fs, fs->win + 32, djn.obj.sclust);
            fs->wflag = 1;
        }
    }
    if (res != FR_OK) return res;
    return sync_fs(fs);
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    if (!path) return FR_INVALID_NAME;
    FATFS* fs;
    FRESULT res = mount_volume(&path, &fs, 0);
    if (res != FR_OK) return res;
    if (fatfs) *fatfs = fs;
    if (fs->free_clst > fs->n_fatent - 2) {
        DWORD nfree = 0;
        if (fs->fs_type == FS_EXFAT) {
            DWORD total = fs->n_fatent - 2;
            for (DWORD bit = 0; bit < total;) {
                if ((res = move_window(fs, fs->bitbase + bit / 8 / SS)) != FR_OK) return res;
                BYTE b = fs->win[bit / 8 % SS];
                for (UINT k = 0; k < 8 && bit < total; ++k, ++bit) {
                    if (!((b >> k) & 1)) ++nfree;
                }
            }
            nfree -= fs->sys_unmarked < nfree ? fs->sys_unmarked : nfree;  // taken before any allocation
        } else {
            for (DWORD c = 2; c < fs->n_fatent; ++c) {
                DWORD v;
                if ((res = fat_get(fs, c, &v)) != FR_OK) return res;
                if (v == 0) ++nfree;
            }
        }
        fs->free_clst = nfree;
        fs->fsi_flag |= 1;
    }
    if (nclst) *nclst = fs->free_clst;
    return FR_OK;
}

FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    if (!path) return FR_INVALID_NAME;
    FATFS* fs;
    FRESULT res = mount_volume(&path, &fs, 0);
    if (res != FR_OK) return res;
    if (label) {
        DIR dj;
        memset(&dj, 0, sizeof dj);
        dj.obj.fs = fs;
        label[0] = 0;
        res = dir_sdi(&dj, 0);
        if (res == FR_OK) res = dir_read(&dj, true, fs->namebuf);
        if (res == FR_OK) {
            if (fs->fs_type == FS_EXFAT) {
                WCHAR w[12];
                UINT n = dj.dir[1] > 11 ? 11 : dj.dir[1];
                for (UINT i = 0; i < n; ++i) w[i] = ld16(dj.dir + 2 + i * 2);
                if (!utf16_to_utf8(w, n, label, 34)) label[0] = 0;
            } else {
                UINT n = 11;
                while (n > 0 && dj.dir[n - 1] == ' ') --n;
                for (UINT i = 0; i < n; ++i) {
                    BYTE c = dj.dir[i];
                    if (i == 0 && c == 0x05) c = DDEM;
                    label[i] = c >= 0x80 ? '?' : static_cast<char>(c);
                }
                label[n] = 0;
            }
        } else if (res == FR_NO_FILE) {
            res = FR_OK;
        }
        if (res != FR_OK) return res;
    }
    if (vsn) {
        if ((res = move_window(fs, fs->volbase)) != FR_OK) return res;
        UINT off = fs->fs_type == FS_EXFAT ? 100 : fs->fs_type == FS_FAT32 ? 67 : 39;
        *vsn = ld32(fs->win + off);
    }
    return FR_OK;
}

FRESULT f_setlabel(const TCHAR* label) {
    if (!label) return FR_INVALID_NAME;
    FATFS* fs;
    FRESULT res = mount_volume(&label, &fs, FA_WRITE);
    if (res != FR_OK) return res;
    WCHAR xl[11];
    BYTE sl[11];
    memset(sl, ' ', 11);
    UINT n = 0;
    const char* p = label;
    while (*p) {
        DWORD cp = utf8_decode(&p);
        if (cp == 0xFFFFFFFF || cp < 0x20 || cp == 0x7F) return FR_INVALID_NAME;
        if (fs->fs_type == FS_EXFAT) {
            if (cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' || cp == '?' ||
                cp == '\\' || cp == '|')
                return FR_INVALID_NAME;
            UINT units = cp >= 0x10000 ? 2 : 1;
            if (n + units > 11) return FR_INVALID_NAME;
            if (units == 2) {
                xl[n++] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
                xl[n++] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                xl[n++] = static_cast<WCHAR>(cp);
            }
        } else {
            // FAT labels are short-name characters (no code page here: ASCII only).
            if (cp >= 0x80 || strchr("\"*+,./:;<=>?[\\]|", static_cast<int>(cp))) return FR_INVALID_NAME;
            if (n >= 11) return FR_INVALID_NAME;
            if (cp >= 'a' && cp <= 'z') cp -= 0x20;
            sl[n++] = static_cast<BYTE>(cp);
        }
    }
    if (fs->fs_type == FS_EXFAT) {
        while (n > 0 && xl[n - 1] == ' ') --n;
    } else {
        while (n > 0 && sl[n - 1] == ' ') --n;
    }
    DIR dj;
    memset(&dj, 0, sizeof dj);
    dj.obj.fs = fs;
    res = dir_sdi(&dj, 0);
    if (res == FR_OK) res = dir_read(&dj, true, fs->namebuf);
    if (res == FR_NO_FILE) {
        if (n == 0) {
            res = FR_OK;
        } else {
            bool past_end;
            res = dir_alloc(&dj, 1, &past_end);
            if (res == FR_OK && past_end) res = end_dir_after(&dj);
            if (res == FR_OK) res = move_window(fs, dj.sect);
            if (res == FR_OK) memset(dj.dir, 0, 32);
        }
    } else if (res == FR_OK) {
        res = move_window(fs, dj.sect);
    } else {
        return res;
    }
    if (res != FR_OK) return res;
    if (dj.sect && (n > 0 || dj.dir[0] != 0)) {
        BYTE* e = dj.dir;
        if (fs->fs_type == FS_EXFAT) {
            memset(e, 0, 32);
            e[0] = ET_VLABEL;
            e[1] = static_cast<BYTE>(n);
            for (UINT i = 0; i < n; ++i) st16(e + 2 + i * 2, xl[i]);
        } else if (n == 0) {
            e[0] = DDEM;
        } else {
            DWORD tm = now_stamp();
            memset(e, 0, 32);
            memcpy(e, sl, 11);
            e[DIR_Attr] = AM_VOL;
            st32(e + DIR_ModTime, tm);
        }
        fs->wflag = 1;
    }
    if (fs->fs_type != FS_EXFAT) {
        // Keep the boot sector's copy in step, so checkers see one label.
        static const BYTE kNoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
        UINT off = fs->fs_type == FS_FAT32 ? 71 : 43;
        const BYTE* src = n ? sl : kNoName;
        if ((res = move_window(fs, fs->volbase)) != FR_OK) return res;
        bool bk = fs->fs_type == FS_FAT32 && ld16(fs->win + 50) == 6;
        if (fs->win[fs->fs_type == FS_FAT32 ? 66 : 38] == 0x29) {
            memcpy(fs->win + off, src, 11);
            fs->wflag = 1;
            if (bk) {
                if ((res = move_window(fs, fs->volbase + 6)) != FR_OK) return res;
                memcpy(fs->win + off, src, 11);
                fs->wflag = 1;
            }
        }
    }
    return sync_fs(fs);
}

}  // extern "C"

#include "ff_mkfs.inc"
