/**
 * @file lv_fs.c
 * Drive table and path splitting. Drivers are kept by pointer, newest first,
 * so a later registration of the same letter takes over.
 */
#include "lv_fs.h"
#include "lv_log.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"

/* Capacity of the drive table; lv_fs_drv_register refuses any driver beyond this and logs an
   error. */
#define LV_FS_MAX_DRIVERS 8

/* Holds the callers' driver pointers, not copies, so each driver must stay alive while registered;
   index 0 is the newest. */
static lv_fs_drv_t * drivers[LV_FS_MAX_DRIVERS];
static uint32_t driver_cnt;

LV_INTERNAL void lv_fs_core_deinit(void);
/* Only forgets the drivers by zeroing the count; the driver structs belong to their callers and
   are not freed. */
void lv_fs_core_deinit(void) { driver_cnt = 0; }

/* Zeroing leaves every callback NULL, which the wrappers below report as LV_FS_RES_NOT_IMP (or,
   for ready_cb, as always ready). */
void lv_fs_drv_init(lv_fs_drv_t * drv) { lv_memzero(drv, sizeof(*drv)); }

/* NULL and an already registered pointer are ignored. The table shifts right and the new driver
   goes to index 0, so after registering A and then B, both for 'S', the table is B, A and
   lv_fs_get_drv('S') finds B. */
void lv_fs_drv_register(lv_fs_drv_t * drv)
{
    if(drv == NULL) return;
    for(uint32_t i = 0; i < driver_cnt; i++) {
        if(drivers[i] == drv) return;
    }
    if(driver_cnt == LV_FS_MAX_DRIVERS) {
        LV_LOG_ERROR("too many file-system drivers");
        return;
    }
    lv_memmove(&drivers[1], &drivers[0], driver_cnt * sizeof(drivers[0]));
    drivers[0] = drv;
    driver_cnt++;
}

lv_fs_drv_t * lv_fs_get_drv(char letter)
{
    for(uint32_t i = 0; i < driver_cnt; i++) {
        if(drivers[i]->letter == letter) return drivers[i];
    }
    return NULL;
}

bool lv_fs_is_ready(char letter)
{
    lv_fs_drv_t * drv = lv_fs_get_drv(letter);
    if(drv == NULL) return false;
    /* A driver without ready_cb counts as ready. */
    if(drv->ready_cb == NULL) return true;
    return drv->ready_cb(drv);
}

/* Split "X:path" into the letter and the path the driver sees. */
static char split_path(const char * path, const char ** rest)
{
#if LV_FS_DEFAULT_DRIVE_LETTER != '\0'
    /* Only an uppercase letter followed by ':' counts as a drive: "S:/img.bin" gives 'S' and
       "/img.bin", while "img.bin" goes to the default letter with the whole path. */
    if(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        *rest = path + 2;
        return path[0];
    }
    *rest = path;
    return LV_FS_DEFAULT_DRIVE_LETTER;
#else
    /* Without a default letter the first character is always the letter: "S:x" and "Sx" both give
       'S' and "x"; an empty path gives '\0'. */
    if(path[0] == '\0') {
        *rest = path;
        return '\0';
    }
    *rest = path[1] == ':' ? path + 2 : path + 1;
    return path[0];
#endif
}

lv_fs_res_t lv_fs_open(lv_fs_file_t * file_p, const char * path, lv_fs_mode_t mode)
{
    if(file_p == NULL) return LV_FS_RES_INV_PARAM;
    /* Clearing the handle first means a failed open leaves it closed, so lv_fs_close on it returns
       LV_FS_RES_INV_PARAM without calling a driver. */
    file_p->file_d = NULL;
    file_p->drv = NULL;
    if(path == NULL) return LV_FS_RES_INV_PARAM;
    const char * rest;
    char letter = split_path(path, &rest);
    lv_fs_drv_t * drv = lv_fs_get_drv(letter);
    if(drv == NULL) {
        LV_LOG_WARN("no driver for letter '%c'", letter ? letter : '?');
        return LV_FS_RES_NOT_EX;
    }
    /* Readiness is checked on every open; a drive that is not ready gives LV_FS_RES_HW_ERR. */
    if(drv->ready_cb && !drv->ready_cb(drv)) return LV_FS_RES_HW_ERR;
    if(drv->open_cb == NULL) return LV_FS_RES_NOT_IMP;
    void * f = drv->open_cb(drv, rest, mode);
    /* Both NULL and (void *)-1 from open_cb are treated as failure. */
    if(f == NULL || f == (void *)-1) return LV_FS_RES_UNKNOWN;
    file_p->file_d = f;
    file_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t * file_p)
{
    if(file_p == NULL || file_p->drv == NULL) return LV_FS_RES_INV_PARAM;
    if(file_p->drv->close_cb == NULL) return LV_FS_RES_NOT_IMP;
    lv_fs_res_t res = file_p->drv->close_cb(file_p->drv, file_p->file_d);
    /* The handle is cleared whatever close_cb returns, so a second close cannot reach the driver. */
    file_p->file_d = NULL;
    file_p->drv = NULL;
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t * file_p, void * buf, uint32_t btr, uint32_t * br)
{
    /* The count is zeroed first so callers see 0 after every early error. */
    if(br) *br = 0;
    if(file_p == NULL || file_p->drv == NULL || buf == NULL) return LV_FS_RES_INV_PARAM;
    if(file_p->drv->read_cb == NULL) return LV_FS_RES_NOT_IMP;
    uint32_t done = 0;
    lv_fs_res_t res = file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, &done);
    if(done > btr) done = btr; /* never trust a driver to stay inside the buffer */
    if(br) *br = done;
    return res;
}

lv_fs_res_t lv_fs_write(lv_fs_file_t * file_p, const void * buf, uint32_t btw, uint32_t * bw)
{
    if(bw) *bw = 0;
    if(file_p == NULL || file_p->drv == NULL || buf == NULL) return LV_FS_RES_INV_PARAM;
    if(file_p->drv->write_cb == NULL) return LV_FS_RES_NOT_IMP;
    uint32_t done = 0;
    lv_fs_res_t res = file_p->drv->write_cb(file_p->drv, file_p->file_d, buf, btw, &done);
    if(bw) *bw = done;
    return res;
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t * file_p, uint32_t pos, lv_fs_whence_t whence)
{
    if(file_p == NULL || file_p->drv == NULL) return LV_FS_RES_INV_PARAM;
    if(file_p->drv->seek_cb == NULL) return LV_FS_RES_NOT_IMP;
    return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t * file_p, uint32_t * pos)
{
    if(pos) *pos = 0;
    if(file_p == NULL || file_p->drv == NULL || pos == NULL) return LV_FS_RES_INV_PARAM;
    if(file_p->drv->tell_cb == NULL) return LV_FS_RES_NOT_IMP;
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t * rddir_p, const char * path)
{
    if(rddir_p == NULL) return LV_FS_RES_INV_PARAM;
    rddir_p->dir_d = NULL;
    rddir_p->drv = NULL;
    if(path == NULL) return LV_FS_RES_INV_PARAM;
    const char * rest;
    char letter = split_path(path, &rest);
    lv_fs_drv_t * drv = lv_fs_get_drv(letter);
    if(drv == NULL) return LV_FS_RES_NOT_EX;
    if(drv->ready_cb && !drv->ready_cb(drv)) return LV_FS_RES_HW_ERR;
    if(drv->dir_open_cb == NULL) return LV_FS_RES_NOT_IMP;
    void * d = drv->dir_open_cb(drv, rest);
    if(d == NULL || d == (void *)-1) return LV_FS_RES_UNKNOWN;
    rddir_p->dir_d = d;
    rddir_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t * rddir_p, char * fn, uint32_t fn_len)
{
    if(fn_len > 0 && fn) fn[0] = '\0';
    if(rddir_p == NULL || rddir_p->drv == NULL || fn == NULL || fn_len == 0) return LV_FS_RES_INV_PARAM;
    if(rddir_p->drv->dir_read_cb == NULL) return LV_FS_RES_NOT_IMP;
    lv_fs_res_t res = rddir_p->drv->dir_read_cb(rddir_p->drv, rddir_p->dir_d, fn, fn_len);
    /* Forces a terminator into the last byte even if dir_read_cb filled the whole buffer; fn_len 0
       was rejected above, so fn_len - 1 is in range. */
    fn[fn_len - 1] = '\0';
    return res;
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t * rddir_p)
{
    if(rddir_p == NULL || rddir_p->drv == NULL) return LV_FS_RES_INV_PARAM;
    if(rddir_p->drv->dir_close_cb == NULL) return LV_FS_RES_NOT_IMP;
    lv_fs_res_t res = rddir_p->drv->dir_close_cb(rddir_p->drv, rddir_p->dir_d);
    rddir_p->dir_d = NULL;
    rddir_p->drv = NULL;
    return res;
}

/* buf needs room for driver_cnt + 1 bytes (9 at most with 8 drivers); the letters come out newest
   first. */
char * lv_fs_get_letters(char * buf)
{
    uint32_t i;
    for(i = 0; i < driver_cnt; i++) buf[i] = drivers[i]->letter;
    buf[i] = '\0';
    return buf;
}

/* Scans backwards and stops at the first '.' or separator, returning a pointer into fn: "a/b.txt"
   gives "txt", while "d.x/file" and "file" give "". */
const char * lv_fs_get_ext(const char * fn)
{
    size_t i = lv_strlen(fn);
    while(i > 0) {
        i--;
        if(fn[i] == '.') return &fn[i + 1];
        if(fn[i] == '/' || fn[i] == '\\') return "";
    }
    return "";
}

char * lv_fs_up(char * path)
{
    size_t len = lv_strlen(path);
    if(len == 0) return path;
    /* Strips trailing separators, then the last name, then the separator before it, editing path
       in place: "S:/a/b/" becomes "S:/a". */
    len--;
    while(len > 0 && (path[len] == '/' || path[len] == '\\')) path[len--] = '\0';
    while(len > 0 && path[len] != '/' && path[len] != '\\') path[len--] = '\0';
    if(len > 0 || path[0] == '/' || path[0] == '\\') path[len] = '\0';
    else path[0] = '\0';
    return path;
}

/* "S:/a/b.txt" gives "b.txt"; one trailing separator is kept, so "S:/a/" gives "a/"; a path with
   no separator comes back whole. */
const char * lv_fs_get_last(const char * path)
{
    size_t len = lv_strlen(path);
    if(len == 0) return path;
    size_t i = len - 1;
    if(path[i] == '/' || path[i] == '\\') {
        if(i == 0) return path;
        i--;
    }
    while(i > 0 && path[i] != '/' && path[i] != '\\') i--;
    return (path[i] == '/' || path[i] == '\\') ? &path[i + 1] : &path[i];
}
