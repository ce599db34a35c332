// Font registry: a table of loaded card fonts under one normal mutex.
//
// Entries live in one growable array; deleting one moves the last entry into
// its slot, so the unload walk stops at the first match (font pointers are
// unique) instead of walking on over a slot that now holds another entry.
#include <font_registry/font_registry.h>

#include <mivo/core.h>

#include <stdlib.h>
#include <string.h>

#define TAG "FontRegistry"

namespace {

// Per-path count of load calls not yet matched by an unload.
struct LoadedFontValue {
    lv_font_t* loaded_data;
    size_t references;
};

struct LoadedFont {
    // The registry's own strdup copy of the path; it is freed when the count drops to 0.
    char* key;
    LoadedFontValue value;
};

struct FontRegistryBaked {
    const char* simulated_path;
    const lv_font_t* font;
};

// Matched by exact strcmp on the path. These fonts never enter loaded_fonts and are never counted.
const FontRegistryBaked font_registry_baked[] = {
    {"/ext/shared/fonts/dorv_regular_5.font", &lv_font_dorv_regular_5},
    {"/ext/shared/fonts/dorv_regular_7.font", &lv_font_dorv_regular_7},
    {"/ext/shared/fonts/dorv_regular_9.font", &lv_font_dorv_regular_9},
};

}  // namespace

// count entries are in use out of capacity allocated. Every access to the table holds mutex.
struct FontRegistry {
    MivoMutex* mutex;
    LoadedFont* loaded_fonts;
    size_t count;
    size_t capacity;
};

static void registry_lock(FontRegistry* registry) {
    mivo_check(mivo_mutex_acquire(registry->mutex, MivoWaitForever) == MivoStatusOk);
}

static void registry_unlock(FontRegistry* registry) {
    mivo_check(mivo_mutex_release(registry->mutex) == MivoStatusOk);
}

// Linear search on exact path match; the caller must hold the lock.
static LoadedFont* registry_find(FontRegistry* registry, const char* path) {
    for (size_t i = 0; i < registry->count; ++i) {
        if (strcmp(registry->loaded_fonts[i].key, path) == 0) return &registry->loaded_fonts[i];
    }
    return nullptr;
}

// Capacity grows 0, 4, 8, 16 and so on, and a new entry starts with 1 reference. The caller holds
// the lock.
static void registry_insert(FontRegistry* registry, const char* path, lv_font_t* font) {
    if (registry->count == registry->capacity) {
        size_t capacity = registry->capacity ? registry->capacity * 2 : 4;
        registry->loaded_fonts =
            static_cast<LoadedFont*>(realloc(registry->loaded_fonts, capacity * sizeof(LoadedFont)));
        registry->capacity = capacity;
    }
    registry->loaded_fonts[registry->count++] = LoadedFont{strdup(path), LoadedFontValue{font, 1}};
}

extern "C" {

void font_registry_startup(void) {
    FontRegistry* registry = static_cast<FontRegistry*>(malloc(sizeof(FontRegistry)));
    registry->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    registry->loaded_fonts = nullptr;
    registry->count = 0;
    registry->capacity = 0;
    mivo_record_create(RECORD_FONT_REGISTRY, registry);
}

// Checks three stages in order: baked table, already-loaded entry (adds a reference), then the
// card. The lock stays held across lv_binfont_create, so two callers asking for the same path load
// it once; the second finds the entry.
const lv_font_t* font_registry_load_font(FontRegistry* registry, const char* path) {
    mivo_check(registry);
    mivo_check(path);
    registry_lock(registry);
    const lv_font_t* result = nullptr;
    for (const FontRegistryBaked& baked : font_registry_baked) {
        if (strcmp(path, baked.simulated_path) == 0) {
            MIVO_LOG_T(TAG, "Font \"%s\": baked", path);
            result = baked.font;
            break;
        }
    }
    if (!result) {
        LoadedFont* entry = registry_find(registry, path);
        if (entry) {
            entry->value.references++;
            MIVO_LOG_T(TAG, "Font \"%s\": references=%zu (+1)", path, entry->value.references);
            result = entry->value.loaded_data;
        }
    }
    if (!result) {
        lv_font_t* font = lv_binfont_create(path);
        if (!font) {
            MIVO_LOG_W(TAG, "Font \"%s\" failed to load, using default", path);
            // The fallback is not recorded, so a later load of this path tries the card again.
            // Unloading it returns early because it is a baked font.
            result = &lv_font_dorv_regular_5;
        } else {
            MIVO_LOG_T(TAG, "Font \"%s\": references=1 (newly loaded)", path);
            registry_insert(registry, path, font);
            result = font;
        }
    }
    registry_unlock(registry);
    return result;
}

void font_registry_unload_font(FontRegistry* registry, const lv_font_t* font) {
    mivo_check(registry);
    mivo_check(font);
    // Baked fonts, including the fallback, return before the lock is taken, since they hold no
    // count.
    for (const FontRegistryBaked& baked : font_registry_baked) {
        if (font == baked.font) return;
    }
    registry_lock(registry);
    bool matched = false;
    for (size_t i = 0; i < registry->count; ++i) {
        LoadedFont* entry = &registry->loaded_fonts[i];
        if (entry->value.loaded_data != font) continue;
        matched = true;
        entry->value.references--;
        MIVO_LOG_T(TAG, "Font \"%s\": references=%zu (-1)", entry->key, entry->value.references);
        if (entry->value.references == 0) {
            MIVO_LOG_T(TAG, "Font \"%s\": unloading", entry->key);
            lv_binfont_destroy(entry->value.loaded_data);
            free(entry->key);
            // The last entry fills the hole; when i is the last slot this copies it onto itself
            // before count drops. Example: count 3, deleting slot 0 moves slot 2 there and leaves
            // count 2.
            registry->loaded_fonts[i] = registry->loaded_fonts[registry->count - 1];
            registry->count--;
        }
        break;
    }
    mivo_check(matched, "Font provided to `unload` is not loaded in this FontRegistry");
    registry_unlock(registry);
}

// Baked paths report 0 because they are never entered in the table.
size_t font_registry_get_references(FontRegistry* registry, const char* path) {
    mivo_check(registry);
    mivo_check(path);
    registry_lock(registry);
    LoadedFont* entry = registry_find(registry, path);
    size_t references = entry ? entry->value.references : 0;
    registry_unlock(registry);
    return references;
}

}  // extern "C"
