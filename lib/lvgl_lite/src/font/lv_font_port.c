/**
 * @file lv_font_port.c
 * Memory from lv_malloc, files through lv_fs (so card fonts go through the
 * registered drive).
 */
#include "lv_font_port.h"

#include "../misc/lv_fs.h"
#include "../stdlib/lv_mem.h"

/* A 0-byte request is raised to 1 byte. The memory always comes back zeroed, so structures built
   in it start with every field at zero. */
void * lv_font_port_malloc(size_t size)
{
    return lv_malloc_zeroed(size ? size : 1);
}

void lv_font_port_free(void * p)
{
    lv_free(p);
}

/* Wraps the lv_fs handle, so the header can keep lv_font_port_file_t opaque. */
struct lv_font_port_file {
    lv_fs_file_t file;
};

lv_font_port_file_t * lv_font_port_open(const char * path)
{
    lv_font_port_file_t * f = (lv_font_port_file_t *)lv_font_port_malloc(sizeof(*f));
    if(f == NULL) return NULL;
    if(lv_fs_open(&f->file, path, LV_FS_MODE_RD) != LV_FS_RES_OK) {
        lv_font_port_free(f);
        return NULL;
    }
    return f;
}

/* Seeks before every read, so the position left by other calls (such as the seek to the end in
   lv_font_port_size) never affects where data is read from. */
bool lv_font_port_read_at(lv_font_port_file_t * f, uint32_t offset, void * buf, uint32_t len)
{
    if(lv_fs_seek(&f->file, offset, LV_FS_SEEK_SET) != LV_FS_RES_OK) return false;
    uint32_t got = 0;
    if(lv_fs_read(&f->file, buf, len, &got) != LV_FS_RES_OK) return false;
    return got == len;
}

/* Leaves the file position at the end; lv_font_port_read_at sets its own position each time. */
bool lv_font_port_size(lv_font_port_file_t * f, uint32_t * size)
{
    if(lv_fs_seek(&f->file, 0, LV_FS_SEEK_END) != LV_FS_RES_OK) return false;
    return lv_fs_tell(&f->file, size) == LV_FS_RES_OK;
}

/* Accepts NULL, so error paths can close a file that was never opened. */
void lv_font_port_close(lv_font_port_file_t * f)
{
    if(f == NULL) return;
    lv_fs_close(&f->file);
    lv_font_port_free(f);
}
