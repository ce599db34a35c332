/* fatfs_lite: a FAT12/16/32 and exFAT engine with the FatFs R0.15 application
 * interface (names, numbering and call forms), written for this project.
 *
 * Callers use it exactly as they would use FatFs: register a volume object
 * with f_mount, then work on paths "0:/..." and "1:/...". The block device
 * is reached only through diskio.h. Memory beyond the FATFS, FIL and DIR
 * objects is never allocated: working buffers live inside those objects. */
#ifndef FF_DEFINED
#define FF_DEFINED 80286

#include <stddef.h>
#include <stdint.h>

#include "ffconf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int UINT;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef WORD WCHAR;
typedef char TCHAR;
typedef QWORD FSIZE_t;
typedef DWORD LBA_t;

#define _T(x) x
#define _TEXT(x) x

/* Logical volume -> physical drive and partition (1..4; 0 = auto detect). */
typedef struct {
    BYTE pd;
    BYTE pt;
} PARTITION;
/* The application may define its own table; the engine's default maps
 * volume 0 to partition 1 and volume 1 to partition 2 of drive 0. */
extern PARTITION VolToPart[];

/* exFAT: where a volume's up-case table differs from the engine's built-in
 * mapping: units first..last map to unit + delta (mod 0x10000). The usual
 * tables need none; a volume needing more than FF_UPCASE_RUNS is not
 * mounted. */
#define FF_UPCASE_RUNS 64
typedef struct {
    WORD first;
    WORD last;
    WORD delta;
} FFUPCASERUN;

/* Filesystem object (one mounted volume). */
typedef struct {
    BYTE fs_type;   /* FS_FAT12..FS_EXFAT, 0 = not mounted */
    BYTE pdrv;      /* physical drive */
    BYTE ldrv;      /* logical drive number */
    BYTE n_fats;    /* number of FATs */
    BYTE wflag;     /* b0: window dirty */
    BYTE fsi_flag;  /* b7: FSInfo not used, b0: FSInfo dirty */
    WORD id;        /* mount id; invalidates stale FIL/DIR objects */
    WORD n_rootdir; /* FAT12/16 root directory entries */
    WORD csize;     /* sectors per cluster */
    DWORD last_clst; /* allocation hint: last allocated cluster */
    DWORD free_clst; /* free clusters, 0xFFFFFFFF = unknown */
    DWORD n_fatent;  /* clusters + 2 */
    DWORD fsize;     /* sectors per FAT */
    LBA_t volbase;   /* volume start */
    LBA_t volsize;   /* volume length in sectors */
    LBA_t fatbase;   /* FAT start */
    LBA_t dirbase;   /* root directory: sector (FAT12/16) or cluster (FAT32/exFAT) */
    LBA_t database;  /* data area start */
    LBA_t bitbase;   /* exFAT allocation bitmap start sector */
    DWORD bitsize;   /* exFAT allocation bitmap length in bytes */
    LBA_t winsect;   /* sector held in win[] */
    /* exFAT system objects: allocation bitmap, up-case table, and how many of
     * their clusters (and the root folder's) the bitmap shows as free; the
     * engine marks those before it allocates anything. */
    DWORD bitclst;
    DWORD upclst;
    DWORD upclsts;
    DWORD sys_unmarked;
    WORD n_upcase;   /* entries used in upcase[] */
    FFUPCASERUN upcase[FF_UPCASE_RUNS];
    WCHAR lfnbuf[FF_MAX_LFN + 1]; /* name being looked up or created */
    WCHAR namebuf[FF_MAX_LFN + 1]; /* name of the entry last found */
    BYTE dirbuf[19 * 32];         /* exFAT entry set being worked on */
    BYTE win[FF_MAX_SS];          /* sector window: FAT, bitmap, directory */
} FATFS;

/* Object identity shared by files and directories. */
typedef struct {
    FATFS* fs;
    WORD id;        /* copy of fs->id at open */
    UINT lockid;    /* entry in the open-object table + 1, 0 = none */
    BYTE attr;      /* object attribute */
    BYTE stat;      /* exFAT: 0 = FAT chain, 2 = contiguous (NoFatChain) */
    DWORD sclust;   /* first cluster, 0 = none */
    FSIZE_t objsize; /* object size (exFAT directories: allocated size) */
    /* exFAT: where the object's own entry set lives */
    DWORD c_scl;    /* containing directory's first cluster */
    DWORD c_size;   /* containing directory's size (0 for the root) */
    BYTE c_stat;    /* containing directory's chain status */
    DWORD c_ofs;    /* byte offset of the entry set in that directory */
} FFOBJID;

/* Chain walk state: a cluster chain that comes back on itself is caught
 * (Brent's cycle detection) instead of being followed round and round. */
typedef struct {
    DWORD mark;
    DWORD span;
    DWORD steps;
} FFCHAINGUARD;

/* Open file. */
typedef struct {
    FFOBJID obj;
    BYTE flag;      /* FA_* mode bits and internal state */
    BYTE err;       /* abort flag (hard error) */
    FSIZE_t fptr;   /* read/write pointer */
    DWORD clust;    /* cluster of fptr (or last cluster when fptr is at a cluster end) */
    LBA_t sect;     /* sector held in buf[], 0 = none */
    LBA_t dir_sect; /* FAT: sector of the directory entry */
    UINT dir_ofs;   /* FAT: byte offset of the entry in that sector */
    FFCHAINGUARD guard;
    BYTE buf[FF_MAX_SS];
} FIL;

/* Open directory. */
typedef struct {
    FFOBJID obj;
    DWORD dptr;     /* byte offset of the current entry */
    DWORD clust;    /* current cluster */
    LBA_t sect;     /* current sector, 0 = end of directory */
    BYTE* dir;      /* entry in fs->win */
    BYTE fn[12];    /* short name being worked on (+ status byte) */
    DWORD blk_ofs;  /* offset of the first entry of the current set, 0xFFFFFFFF = none */
    FFCHAINGUARD guard;
} DIR;

/* Entry information. */
typedef struct {
    FSIZE_t fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    TCHAR altname[FF_SFN_BUF + 1];
    TCHAR fname[FF_LFN_BUF + 1];
} FILINFO;

/* Format parameters. */
typedef struct {
    BYTE fmt;      /* FM_* */
    BYTE n_fat;    /* 0 = 1 */
    UINT align;    /* data area alignment in sectors, 0 = from GET_BLOCK_SIZE */
    UINT n_root;   /* FAT12/16 root entries, 0 = 512 */
    DWORD au_size; /* cluster size in bytes, 0 = automatic */
} MKFS_PARM;

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER
} FRESULT;

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_mkdir(const TCHAR* path);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
FRESULT f_setlabel(const TCHAR* label);
FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len);
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work);

#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp) ((fp)->err)
#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_rewind(fp) f_lseek((fp), 0)
#define f_rewinddir(dp) f_readdir((dp), 0)
#define f_rmdir(path) f_unlink(path)
#define f_unmount(path) f_mount(0, path, 0)

/* Time stamp for new and modified entries: (fdate << 16) | ftime. The
 * application supplies it; the engine carries a weak default. */
DWORD get_fattime(void);

/* Memory hooks (fatfs_lite_mem has malloc/free defaults). The engine itself
 * needs none; they are declared for callers that size work areas with them. */
void* ff_memalloc(UINT msize);
void ff_memfree(void* mblock);

/* Open modes */
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

#define CREATE_LINKMAP ((FSIZE_t)0 - 1)

/* f_mkfs format options */
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

/* fs_type */
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

/* Attributes */
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_DIR 0x10
#define AM_ARC 0x20

#ifdef __cplusplus
}

/* The older call form f_mkfs(path, format option, allocation unit in bytes,
 * work, len), kept for callers written against it. */
inline FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len) {
    MKFS_PARM parm = {opt, 0, 0, 0, au};
    return f_mkfs(path, &parm, work, len);
}
#endif

#endif
