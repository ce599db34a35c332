// The update manifest from arbitrary bytes, then the path prefixing the
// loader applies.
#include <update_lib/update_manifest.h>

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Empty input and input over UPDATE_MANIFEST_MAX_SIZE are not parsed.
    if (size == 0 || size > UPDATE_MANIFEST_MAX_SIZE) return 0;
    UpdateManifest* manifest = updater_manifest_alloc();
    if (updater_manifest_init_from_memory(manifest, reinterpret_cast<const char*>(data), size)) {
        updater_manifest_prefix_paths(manifest, "/ext/update");
        // Index 5 gets null (see Manifest.FieldsFromJson), which the check skips; strlen reads
        // each other path to its terminator.
        for (int p = 0; p <= 5; p++) {
            const MivoString* path = updater_manifest_get_path(manifest, static_cast<UpdateManifestPath>(p));
            if (path) (void)strlen(mivo_string_get_cstr(path));
        }
    }
    updater_manifest_free(manifest);
    return 0;
}
