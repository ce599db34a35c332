// The storage service: brings up the card, mounts the backup volume and,
// if it passes its checks, the main volume, then serves requests one at a
// time for ever.
#include <stdlib.h>

#include "storage_i.h"
#include "storage_processing_i.h"

#define TAG "Storage"

namespace {

// An old card with one big partition shows up as a huge "backup" volume;
// anything above 513 MiB cannot be ours.
constexpr uint64_t kBackupSizeLimit = 0x200FFFFFULL;
constexpr size_t kPathReserve = 256;

// The descriptor table of the POSIX layer: one instance per system, holding
// the service and the map from 16-bit descriptors to handles. No POSIX call
// is made in this firmware, so the map stays empty.
struct StoragePosix {
    Storage* storage;
    uint16_t descriptor_count;
};
StoragePosix* g_storage_posix;

void storage_posix_init(Storage* storage) {
    mivo_check(g_storage_posix == nullptr, "POSIX layer already initialised");
    g_storage_posix = static_cast<StoragePosix*>(malloc(sizeof(StoragePosix)));
    g_storage_posix->storage = storage;
    g_storage_posix->descriptor_count = 0;
}

void storage_mount_volumes(Storage* app) {
    StorageData* backup = &app->storage[ST_BKP];
    StorageData* main_volume = &app->storage[ST_EXT];

    int bsp = storage_ext_init_bsp();
    if (bsp != 0) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Storage bsp init failed: %d", bsp);
        return;
    }
    if (storage_ext_mount(backup) != FSE_OK) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Backup mount failed: %s", storage_data_status_text(backup));
        return;
    }
    uint64_t total = 0;
    if (storage_process_common_fs_info(app, "/bkp", &total, nullptr) != FSE_OK) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Backup check failed: %s", storage_data_status_text(backup));
        storage_ext_unmount(backup);
        return;
    }
    if (total > kBackupSizeLimit) {
        mivo_log_print_format(MivoLogLevelError, TAG,
                              "Backup partition is too big, probably old partition table, size: %lluMiB",
                              (unsigned long long)(total >> 20));
        storage_ext_unmount(backup);
        return;
    }
    storage_set_read_only(backup, true);
    if (storage_ext_mount(main_volume) != FSE_OK) {
        mivo_log_print_format(MivoLogLevelError, TAG, "External mount failed: %s",
                              storage_data_status_text(main_volume));
    }
}

}  // namespace

extern "C" {

Storage* storage_app_alloc(void) {
    Storage* app = static_cast<Storage*>(malloc(sizeof(Storage)));
    app->message_queue = mivo_message_queue_alloc(STORAGE_QUEUE_DEPTH, sizeof(StorageMessage));
    app->shutdown_gate = mivo_event_flag_alloc();
    mivo_event_flag_set(app->shutdown_gate, STORAGE_GATE_OPEN);
    app->pubsub = mivo_pubsub_alloc();
    app->path_aliased = mivo_string_alloc();
    mivo_string_reserve(app->path_aliased, kPathReserve);
    app->path_storage = mivo_string_alloc();
    mivo_string_reserve(app->path_storage, kPathReserve);
    app->last_file_id = 0;

    for (int type = ST_BKP; type < ST_MAX; ++type) storage_data_init(&app->storage[type]);
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);
    storage_mount_volumes(app);
    return app;
}

int32_t storage_srv(void* context) {
    (void)context;
    Storage* app = storage_app_alloc();
    storage_posix_init(app);
    mivo_record_create(RECORD_STORAGE, app);

    StorageMessage message;
    for (;;) {
        mivo_event_flag_wait(app->shutdown_gate, STORAGE_GATE_OPEN, MivoFlagWaitAll | MivoFlagNoClear,
                             MivoWaitForever);
        if (mivo_message_queue_get(app->message_queue, &message, MivoWaitForever) == MivoStatusOk) {
            storage_process_message(app, &message);
        }
    }
    return 0;
}
}
