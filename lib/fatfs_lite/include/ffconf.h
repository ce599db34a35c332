/* Build-time configuration of the fatfs_lite engine. The values describe the
 * one configuration this firmware uses: two volumes on partitions 1 and 2 of
 * drive 0, UTF-8 long names, exFAT, 512-byte sectors. The engine is written
 * for exactly these values; they are here so that callers can test them. */
#ifndef FFCONF_DEF
#define FFCONF_DEF 80286 /* R0.15 configuration revision */

#define FF_FS_READONLY 0
#define FF_FS_MINIMIZE 0
#define FF_USE_FIND 0
#define FF_USE_MKFS 1
#define FF_USE_FASTSEEK 0
#define FF_USE_EXPAND 0
#define FF_USE_CHMOD 0
#define FF_USE_LABEL 1
#define FF_USE_FORWARD 0
#define FF_USE_STRFUNC 0

#define FF_CODE_PAGE 437
#define FF_USE_LFN 2    /* long names, working buffers inside the volume object */
#define FF_MAX_LFN 255  /* UTF-16 code units on the volume */
#define FF_LFN_UNICODE 2 /* UTF-8 at the interface */
/* Large enough for any 255-unit name in UTF-8 (3 bytes per BMP unit, 4 per
 * surrogate pair), so a listing never meets a name it cannot return. */
#define FF_LFN_BUF 765
#define FF_SFN_BUF 12
#define FF_FS_RPATH 0

#define FF_VOLUMES 2
#define FF_STR_VOLUME_ID 0
#define FF_MULTI_PARTITION 1

#define FF_MIN_SS 512
#define FF_MAX_SS 512
#define FF_LBA64 0
#define FF_MIN_GPT 0x10000000
#define FF_USE_TRIM 1

#define FF_FS_TINY 0
#define FF_FS_EXFAT 1
#define FF_FS_NORTC 0
#define FF_FS_NOFSINFO 0
#define FF_FS_LOCK 16 /* open files and folders at once (see f_open) */
#define FF_FS_REENTRANT 0

#endif
