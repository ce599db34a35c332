/**
 * @file lv_font_port.h
 * The few services the font code needs from the rest of the library: memory
 * and file reading.
 */
#ifndef LV_FONT_PORT_H
#define LV_FONT_PORT_H

#include "lv_font.h"

#ifdef __cplusplus
extern "C" {
#endif

void * lv_font_port_malloc(size_t size);
void lv_font_port_free(void * p);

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
