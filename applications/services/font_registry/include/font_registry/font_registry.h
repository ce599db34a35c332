// The font registry: graphics-library fonts by file path, shared and
// counted. Three fonts are built in under the paths of their card files;
// any other path is loaded from the card in the library's binary font
// format. A font that cannot be loaded is replaced by the built-in 5-pixel
// font, so callers always get a usable font.
//
// Created by the product's startup hook (font_registry_startup) and
// published as RECORD_FONT_REGISTRY. Lock order: GUI lock, then the
// registry, then storage; the registry never takes the GUI lock.
#pragma once

#include <lvgl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FONT_REGISTRY "font_registry"

typedef struct FontRegistry FontRegistry;

// Startup hook: allocates the registry and publishes it.
void font_registry_startup(void);
// A font for the path; never null.
const lv_font_t* font_registry_load_font(FontRegistry* registry, const char* path);
// Gives one reference back; built-in fonts are not counted.
void font_registry_unload_font(FontRegistry* registry, const lv_font_t* font);
// References held on a loaded card font's path (0 when not loaded).
size_t font_registry_get_references(FontRegistry* registry, const char* path);

#ifdef __cplusplus
}
#endif
