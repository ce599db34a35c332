/**
 * @file lv_font_port.c
 * Library build: memory from lv_malloc, files through lv_fs (so card fonts go
 * through the registered drive), draw buffers from lv_draw_buf.
 * Standalone build: the C library.
 */
#include "lv_font_port.h"

#ifdef LV_FONT_PORT_STANDALONE

#include <stdio.h>
#include <stdlib.h>

void * lv_font_port_malloc(size_t size)
{
    return calloc(1, size ? size : 1);
}

void lv_font_port_free(void * p)
{
    free(p);
}

uint8_t * lv_font_port_draw_buf_data(lv_draw_buf_t * draw_buf)
{
    return draw_buf ? draw_buf->data : NULL;
}

struct lv_font_port_file {
    FILE * fp;
};

lv_font_port_file_t * lv_font_port_open(const char * path)
{
    FILE * fp = fopen(path, "rb");
    if(fp == NULL) return NULL;
    lv_font_port_file_t * f = (lv_font_port_file_t *)lv_font_port_malloc(sizeof(*f));
    if(f == NULL) {
        fclose(fp);
        return NULL;
    }
    f->fp = fp;
    return f;
}

bool lv_font_port_read_at(lv_font_port_file_t * f, uint32_t offset, void * buf, uint32_t len)
{
    if(fseek(f->fp, (long)offset, SEEK_SET) != 0) return false;
    return fread(buf, 1, len, f->fp) == len;
}

bool lv_font_port_size(lv_font_port_file_t * f, uint32_t * size)
{
    if(fseek(f->fp, 0, SEEK_END) != 0) return false;
    long end = ftell(f->fp);
    if(end < 0 || (unsigned long)end > 0xFFFFFFFFul) return false;
    *size = (uint32_t)end;
    return true;
}

void lv_font_port_close(lv_font_port_file_t * f)
{
    if(f == NULL) return;
    fclose(f->fp);
    lv_font_port_free(f);
}

#else /* library build */

#include "../draw/lv_draw_buf.h"
#include "../misc/lv_fs.h"
#include "../stdlib/lv_mem.h"
#include <string.h>

void * lv_font_port_malloc(size_t size)
{
    void * p = lv_malloc(size ? size : 1);
    if(p) memset(p, 0, size ? size : 1);
    return p;
}

void lv_font_port_free(void * p)
{
    lv_free(p);
}

uint8_t * lv_font_port_draw_buf_data(lv_draw_buf_t * draw_buf)
{
    return draw_buf ? (uint8_t *)draw_buf->data : NULL;
}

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

bool lv_font_port_read_at(lv_font_port_file_t * f, uint32_t offset, void * buf, uint32_t len)
{
    if(lv_fs_seek(&f->file, offset, LV_FS_SEEK_SET) != LV_FS_RES_OK) return false;
    uint32_t got = 0;
    if(lv_fs_read(&f->file, buf, len, &got) != LV_FS_RES_OK) return false;
    return got == len;
}

bool lv_font_port_size(lv_font_port_file_t * f, uint32_t * size)
{
    if(lv_fs_seek(&f->file, 0, LV_FS_SEEK_END) != LV_FS_RES_OK) return false;
    return lv_fs_tell(&f->file, size) == LV_FS_RES_OK;
}

void lv_font_port_close(lv_font_port_file_t * f)
{
    if(f == NULL) return;
    lv_fs_close(&f->file);
    lv_font_port_free(f);
}

#endif
