/**
 * @file lv_font_port.h
 * The few services the font code needs from the rest of the library: memory,
 * file reading and access to a draw buffer's pixels. Kept behind this seam so
 * the font code can also be built on its own (LV_FONT_PORT_STANDALONE, plain
 * C library) for tools and isolated tests.
 */
#ifndef LV_FONT_PORT_H
#define LV_FONT_PORT_H

#include "lv_font.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef LV_FONT_PORT_STANDALONE
/* Same leading layout as the library's draw buffer; only `data` is used. */
struct _lv_draw_buf_t {
    uint32_t header[3];
    uint32_t data_size;
    uint8_t * data;
    void * unaligned_data;
    const void * handlers;
};
#endif

void * lv_font_port_malloc(size_t size);
void lv_font_port_free(void * p);

/** Pixel memory of a draw buffer (NULL if it has none). */
uint8_t * lv_font_port_draw_buf_data(lv_draw_buf_t * draw_buf);

typedef struct lv_font_port_file lv_font_port_file_t;

/** Opens a file for reading; NULL if it cannot be opened. */
lv_font_port_file_t * lv_font_port_open(const char * path);
/** Reads exactly `len` bytes at `offset`; false on a short read or error. */
bool lv_font_port_read_at(lv_font_port_file_t * f, uint32_t offset, void * buf, uint32_t len);
/** File size in bytes; false if it cannot be determined. */
bool lv_font_port_size(lv_font_port_file_t * f, uint32_t * size);
void lv_font_port_close(lv_font_port_file_t * f);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_FONT_PORT_H */
