// The resources stage: the card's old resource set (listed in "/ext/Manifest")
// is removed and the package's archive is unpacked into "/ext".
#include "update_executor_task_i.h"

#include <mivo/core.h>
#include <toolbox/path.h>
#include <toolbox/tar/tar_archive.h>
#include <update_lib/resource_manifest.h>

namespace {

constexpr const char* TAG = "UpdExecTask";
constexpr const char* kResourceRoot = "/ext";

// Context for the unpack callback: the task to report into and the archive to ask for its read
// position.
struct TarUnpackProgress {
    UpdateExecutorTask* update_task;
    TarArchive* archive;
};

// Called for each archive entry. Reports read position over size + 1 as the stage percent, so a
// zero size never divides by zero; a 100-byte archive read to the end gives 100*100/101 = 99.
// Returning true keeps the unpack going.
bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context) {
    (void)name;
    (void)is_directory;
    auto* progress = static_cast<TarUnpackProgress*>(context);
    int32_t position = 0;
    int32_t size = 0;
    if (tar_archive_get_read_progress(progress->archive, &position, &size) && position >= 0 && size >= 0) {
        update_executor_task_set_progress(progress->update_task, UpdateExecutorTaskStageProgress,
                                          update_task_percent(static_cast<uint64_t>(position),
                                                              static_cast<uint64_t>(size) + 1));
    }
    return true;
}

// Joins the entry name to the resource root and removes it. FSE_OK and FSE_EXIST pass silently;
// any other error is only logged, so the cleanup goes on.
void remove_entry(UpdateExecutorTask* task, const MivoString* name, bool folder) {
    MivoString* path = mivo_string_alloc();
    path_concat(kResourceRoot, mivo_string_get_cstr(name), path);
    if (folder) {
        MIVO_LOG_D(TAG, "Removing folder %s", mivo_string_get_cstr(path));
    } else {
        MIVO_LOG_D(TAG, "Removing %s", mivo_string_get_cstr(path));
    }
    const FS_Error result = storage_common_remove(task->storage, mivo_string_get_cstr(path));
    if (result != FSE_OK && result != FSE_EXIST) {
        MIVO_LOG_E(TAG, "%s remove failed, cause %s", mivo_string_get_cstr(path), storage_error_get_desc(result));
    }
    mivo_string_free(path);
}

}  // namespace

// With no manifest on the card nothing is removed and no cleanup stages are reported. Otherwise
// the reader is walked three times: counting, files forward, then folders backward from where the
// forward pass ended.
extern "C" void update_task_cleanup_resources(UpdateExecutorTask* task) {
    mivo_check(task);
    MIVO_LOG_D(TAG, "Cleaning up old manifest");
    ResourceManifestReader* reader = resource_manifest_reader_alloc(task->storage);
    if (!resource_manifest_reader_open(reader, RESOURCE_MANIFEST_PATH)) {
        MIVO_LOG_W(TAG, "No existing manifest");
        resource_manifest_reader_free(reader);
        return;
    }

    // One more than the entries, so the divisions below stay defined.
    uint32_t file_count = 1;
    uint32_t dir_count = 1;
    // Counts files and folders separately so each removal pass can report its own percent.
    for (ResourceManifestEntry* e = resource_manifest_reader_next(reader); e; e = resource_manifest_reader_next(reader)) {
        if (e->type == ResourceManifestEntryTypeFile) file_count++;
        if (e->type == ResourceManifestEntryTypeDirectory) dir_count++;
    }
    resource_manifest_rewind(reader);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileCleanup, 0);
    uint32_t done = 0;
    for (ResourceManifestEntry* e = resource_manifest_reader_next(reader); e; e = resource_manifest_reader_next(reader)) {
        if (e->type != ResourceManifestEntryTypeFile) continue;
        // Reported before each removal: with 3 files the count is 4 and the percents are 0, 25, 50
        // and 75.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, update_task_percent(done, file_count));
        remove_entry(task, e->name, false);
        done++;
    }

    // The manifest lists a folder before its contents: backwards, inner
    // folders go before outer ones.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesDirCleanup, 0);
    done = 0;
    for (ResourceManifestEntry* e = resource_manifest_reader_previous(reader); e;
         e = resource_manifest_reader_previous(reader)) {
        if (e->type != ResourceManifestEntryTypeDirectory) continue;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, update_task_percent(done, dir_count));
        remove_entry(task, e->name, true);
        done++;
    }
    resource_manifest_reader_free(reader);
}

// Without the resources group nothing is opened and true is returned. The old resources are
// removed only after the archive has opened and passed its check.
extern "C" bool update_task_handle_resources(UpdateExecutorTask* task) {
    mivo_check(task);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const MivoString* path = updater_manifest_get_path(manifest, UpdateManifestPathResources);
    TarArchive* archive = tar_archive_alloc(task->storage);
    bool ok = true;
    if (task->state.groups & UpdateExecutorTaskStageGroupResources) {
        // By the archive's first bytes: plain tar, gzip or heatshrink.
        ok = tar_archive_open(archive, mivo_string_get_cstr(path), TarOpenModeReadAuto);
        if (ok && !tar_archive_check(archive)) {
            // The old resources stay: a card with none is worse than a card
            // with the previous set.
            MIVO_LOG_E(TAG, "Resource archive %s is damaged, resources left as they are", mivo_string_get_cstr(path));
            // Sets the unpack stage so the failure is reported against it.
            update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
            ok = false;
        }
        if (ok) {
            update_task_cleanup_resources(task);
            update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
            // progress lives in this frame, which lasts until tar_archive_unpack_to returns, so
            // the callback's context stays valid for the whole unpack.
            TarUnpackProgress progress = {task, archive};
            tar_archive_set_file_callback(archive, update_task_resource_unpack_cb, &progress);
            ok = tar_archive_unpack_to(archive, kResourceRoot, nullptr);
        }
    }
    // The archive is freed on every path, including when the resources group is not selected.
    tar_archive_free(archive);
    return ok;
}
