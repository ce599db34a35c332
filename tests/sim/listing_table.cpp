// The product's storage service plus a service that lists the card through
// the file API and reads one file, so a test can see from the log what the
// firmware finds on a card made by the host tools.
#include <applications.h>
#include <mivo/core.h>
#include <storage/storage.h>
#include <storage/storage_service.h>

#define TAG "CardLister"

static void list_folder(Storage* storage, const char* path) {
    File* dir = storage_file_alloc(storage);
    if (!storage_dir_open(dir, path)) {
        MIVO_LOG_E(TAG, "Listing %s failed: %s", path, storage_file_get_error_desc(dir));
    } else {
        FileInfo info;
        char name[128];
        while (storage_dir_read(dir, &info, name, sizeof(name))) {
            MIVO_LOG_I(TAG, "%s/%s %s %lu", path, name, file_info_is_dir(&info) ? "dir" : "file",
                       (unsigned long)info.size);
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
}

static int32_t card_lister(void*) {
    Storage* storage = static_cast<Storage*>(mivo_record_open("storage"));
    list_folder(storage, "/bkp");
    list_folder(storage, "/ext");
    File* file = storage_file_alloc(storage);
    char text[64] = {0};
    if (storage_file_open(file, "/ext/hello.txt", FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_read(file, text, sizeof(text) - 1);
        MIVO_LOG_I(TAG, "hello.txt says: %s", text);
    } else {
        MIVO_LOG_E(TAG, "hello.txt: %s", storage_file_get_error_desc(file));
    }
    storage_file_close(file);
    storage_file_free(file);
    mivo_record_close("storage");
    MIVO_LOG_I(TAG, "Listing done");
    // A service never returns. Nothing wakes this one again, so a board with
    // only these two services goes idle (the idle outcome's test uses that).
    for (;;) mivo_thread_flags_wait(1, MivoFlagWaitAny, MivoWaitForever);
}

extern "C" {
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, VantrelInternalApplicationFlagDefault},
    {card_lister, "CardLister", "card_lister", 4096, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = 2;
const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 0;
}
