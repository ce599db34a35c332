/**
 * @file lv_binfont_loader.h
 * Loads fonts in the library's binary font format (sections "head", "cmap",
 * "loca", "glyf" and optionally "kern") into RAM. A file that is truncated,
 * inconsistent or uses features outside the format is refused with NULL; no
 * input can make the loader read outside the file or the buffers it builds.
 */
#ifndef LV_BINFONT_LOADER_H
#define LV_BINFONT_LOADER_H

#include "lv_font.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Loads a font file (path as for lv_fs_open); NULL if missing or invalid. */
lv_font_t * lv_binfont_create(const char * path);

/** Loads a font from a file image in memory; the buffer may be freed afterwards. */
lv_font_t * lv_binfont_create_from_buffer(void * buffer, uint32_t size);

/** Frees a font made by lv_binfont_create / lv_binfont_create_from_buffer; NULL is ignored. */
void lv_binfont_destroy(lv_font_t * font);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_BINFONT_LOADER_H */
