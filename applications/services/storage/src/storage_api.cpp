// Client side of the storage service: each call builds its request on the
// caller's stack, queues it, and blocks on a fresh event flag until the
// service thread has carried it out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "storage_i.h"

// Each public call fills an SAData on the caller's stack and hands it to storage_request, which
// queues a StorageMessage holding pointers to that data and to a zeroed SAReturn, then blocks on
// its own event flag until the service sets STORAGE_REQUEST_DONE. The service writes results into
// the SAReturn and handle state (type, error_id, internal_error_id, file_id) into the caller's
// File, so the getters read that state locally without a request. File and directory opens go
// through open_with_retry, which listens on the service's pubsub for close events and sends the
// open again after each one. Reads and writes of any size are cut into requests of at most
// UINT16_MAX bytes.
#define TAG "StorageApi"

namespace {

// Trace lines print addresses relative to the start of SRAM, as on the chip.
constexpr uintptr_t kSramBase = 0x20000000U;

// Unsigned subtraction of kSramBase; for example a handle at 0x20001234 is printed as 0x1234.
const void* trace_ptr(const void* p) {
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) - kSramBase);
}

// The 32-bit file_id is widened to uintptr_t and offset by the same base, so ids and handle
// addresses read alike in the trace.
const void* trace_id(uint32_t id) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(id) - kSramBase);
}

// Queues one request and waits for its reply.
void storage_request(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    mivo_check(storage);
    // Zeroing leaves every field that is not set below at zero.
    StorageMessage message = {};
    // A fresh flag per request, so two client threads waiting at once are never woken by each
    // other's replies.
    message.lock = mivo_event_flag_alloc();
    message.command = command;
    message.data = data;
    message.return_data = ret;
    // Blocks while the queue is full; any status other than MivoStatusOk fails the check instead
    // of being returned.
    mivo_check(mivo_message_queue_put(storage->message_queue, &message, MivoWaitForever) == MivoStatusOk);
    // data and ret live in the caller's frames, so this wait must last until the service has
    // finished with them; returning earlier would leave the service writing into dead stack.
    mivo_event_flag_wait(message.lock, STORAGE_REQUEST_DONE, MivoFlagWaitAny, MivoWaitForever);
    // Freed only after the wait, because the service sets this flag when it is done.
    mivo_event_flag_free(message.lock);
}

// For commands that need only the handle; because ret is zeroed, the result is false unless the
// service sets bool_value.
bool file_request_bool(File* file, StorageCommand command) {
    mivo_check(file);
    SAData data = {};
    data.file.file = file;
    SAReturn ret = {};
    storage_request(file->storage, command, &data, &ret);
    return ret.bool_value;
}

// Same shape as file_request_bool, for tell and size; the result is 0 unless the service writes
// uint64_value.
uint64_t file_request_u64(File* file, StorageCommand command) {
    mivo_check(file);
    SAData data = {};
    data.file.file = file;
    SAReturn ret = {};
    storage_request(file->storage, command, &data, &ret);
    return ret.uint64_value;
}

// The caller's thread id travels with the path; the returned error is FSE_OK (0) unless the
// service writes error_value.
FS_Error path_request(Storage* storage, StorageCommand command, const char* path) {
    mivo_check(storage);
    SAData data = {};
    data.path.path = path;
    data.path.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, command, &data, &ret);
    return ret.error_value;
}

// Only file and directory closes set the bit; card mount, unmount and mount-error events are
// ignored. context is the flag allocated in open_with_retry.
void close_event_callback(const void* message, void* context) {
    mivo_check(context);
    const StorageEvent* event = static_cast<const StorageEvent*>(message);
    if (event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        mivo_event_flag_set(static_cast<MivoEventFlag*>(context), StorageEventFlagFileClose);
    }
}

// Sends an open request again each time the path is released by its holder.
// The subscription comes first, so a close between a refused attempt and the
// wait still wakes us.
bool open_with_retry(File* file, SAData* data, StorageCommand command) {
    // Local to this one open and freed before returning.
    MivoEventFlag* closed = mivo_event_flag_alloc();
    MivoPubSubSubscription* subscription =
        mivo_pubsub_subscribe(file->storage->pubsub, close_event_callback, closed);
    bool result = false;
    for (;;) {
        // Set before every attempt and not reset on failure, which is why a refused handle still
        // reports open and must be closed or freed.
        file->type = command == StorageCommandDirOpen ? FileTypeOpenDir : FileTypeOpenFile;
        SAReturn ret = {};
        storage_request(file->storage, command, data, &ret);
        result = ret.bool_value;
        // The loop ends on success or on any error other than FSE_ALREADY_OPEN; only that refusal
        // is retried.
        if (result || file->error_id != FSE_ALREADY_OPEN) break;
        // The caller's own thread holds the path: nobody else can release it.
        if (file->internal_error_id == STORAGE_INTERNAL_HELD_BY_CALLER) break;
        // Any close on any path wakes this wait, so one wake may just lead to another refusal and
        // another wait.
        mivo_event_flag_wait(closed, StorageEventFlagFileClose, MivoFlagWaitAny, MivoWaitForever);
    }
    // Unsubscribing before freeing the flag keeps a close event published afterwards from setting
    // a freed flag.
    mivo_pubsub_unsubscribe(file->storage->pubsub, subscription);
    mivo_event_flag_free(closed);
    return result;
}

}  // namespace

extern "C" {

// Each FS_Error value has a case; a byte outside the enum falls through to "unknown error".
const char* filesystem_api_error_get_desc(FS_Error error_id) {
    switch (error_id) {
    case FSE_OK: return "OK";
    case FSE_NOT_READY: return "filesystem not ready";
    case FSE_EXIST: return "file/dir already exist";
    case FSE_NOT_EXIST: return "file/dir not exist";
    case FSE_INVALID_PARAMETER: return "invalid parameter";
    case FSE_DENIED: return "access denied";
    case FSE_INVALID_NAME: return "invalid name/path";
    case FSE_INTERNAL: return "internal error";
    case FSE_NOT_IMPLEMENTED: return "function not implemented";
    case FSE_ALREADY_OPEN: return "file is already open";
    }
    return "unknown error";
}

const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}

// Only the FSF_DIRECTORY bit is tested; other flag bits do not matter.
bool file_info_is_dir(const FileInfo* file_info) {
    mivo_check(file_info);
    return (file_info->flags & FSF_DIRECTORY) != 0;
}

// Sends no request: the handle starts closed with no error and file_id 0, bound to this service
// for its whole life.
File* storage_file_alloc(Storage* storage) {
    mivo_check(storage);
    File* file = static_cast<File*>(malloc(sizeof(File)));
    file->file_id = 0;
    file->type = FileTypeClosed;
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    file->storage = storage;
    mivo_log_print_format(MivoLogLevelTrace, TAG, "File/Dir %p alloc", trace_ptr(file));
    return file;
}

void storage_file_free(File* file) {
    mivo_check(file);
    // A closed handle, including one never opened, is freed without any request; an open one costs
    // one close request chosen by its type.
    if (storage_file_is_open(file)) {
        if (storage_file_is_dir(file)) {
            storage_dir_close(file);
        } else {
            storage_file_close(file);
        }
    }
    mivo_log_print_format(MivoLogLevelTrace, TAG, "File/Dir %p free", trace_ptr(file));
    free(file);
}

// Open means any type but FileTypeClosed, which includes a handle whose open was refused.
bool storage_file_is_open(File* file) {
    mivo_check(file);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    mivo_check(file);
    return file->type == FileTypeOpenDir;
}

// The error of the last request on this handle, as written by the service; no request is sent.
FS_Error storage_file_get_error(File* file) {
    mivo_check(file);
    return file->error_id;
}

int32_t storage_file_get_internal_error(File* file) {
    mivo_check(file);
    return file->internal_error_id;
}

const char* storage_file_get_error_desc(File* file) {
    mivo_check(file);
    return filesystem_api_error_get_desc(file->error_id);
}

MivoPubSub* storage_get_pubsub(Storage* storage) {
    mivo_check(storage);
    return storage->pubsub;
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    mivo_check(file);
    SAData data = {};
    data.fopen.file = file;
    data.fopen.path = path;
    data.fopen.access_mode = access_mode;
    data.fopen.open_mode = open_mode;
    data.fopen.thread_id = mivo_thread_get_current_id();
    // The trace below runs after a failed open too, when file_id may still be 0.
    bool result = open_with_retry(file, &data, StorageCommandFileOpen);
    mivo_log_print_format(MivoLogLevelTrace, TAG, "File %p - %p open (%s)", trace_ptr(file),
                          trace_id(file->file_id), path);
    return result;
}

bool storage_file_close(File* file) {
    // The trace is written after the reply, so it shows the file_id as the service left it.
    bool result = file_request_bool(file, StorageCommandFileClose);
    mivo_log_print_format(MivoLogLevelTrace, TAG, "File %p - %p closed", trace_ptr(file), trace_id(file->file_id));
    return result;
}

uint16_t storage_file_read_underlying(File* file, void* buff, uint16_t bytes_to_read) {
    mivo_check(file);
    // A zero count returns before any request, so error_id keeps the value from the previous call.
    if (bytes_to_read == 0) return 0;
    SAData data = {};
    data.fread.file = file;
    data.fread.buff = buff;
    data.fread.bytes_to_read = bytes_to_read;
    SAReturn ret = {};
    storage_request(file->storage, StorageCommandFileRead, &data, &ret);
    return ret.uint16_value;
}

uint16_t storage_file_write_underlying(File* file, const void* buff, uint16_t bytes_to_write) {
    mivo_check(file);
    if (bytes_to_write == 0) return 0;
    SAData data = {};
    data.fwrite.file = file;
    data.fwrite.buff = buff;
    data.fwrite.bytes_to_write = bytes_to_write;
    SAReturn ret = {};
    storage_request(file->storage, StorageCommandFileWrite, &data, &ret);
    return ret.uint16_value;
}

// Example: to_read 100000 gives a request of 65535 and then one of 34465. A short count, such as
// at end of file, or any error stops the loop, so it cannot spin at the end; the result is the
// bytes actually read.
size_t storage_file_read(File* file, void* buff, size_t to_read) {
    mivo_check(file);
    size_t total = 0;
    while (total < to_read) {
        uint16_t chunk = static_cast<uint16_t>(MIVO_MIN(to_read - total, (size_t)UINT16_MAX));
        uint16_t got = storage_file_read_underlying(file, static_cast<uint8_t*>(buff) + total, chunk);
        total += got;
        if (file->error_id != FSE_OK || got != chunk) break;
    }
    return total;
}

// Same chunking as storage_file_read; a short write, for example on a full card, or an error ends
// the loop, and the total written so far is returned.
size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    mivo_check(file);
    size_t total = 0;
    while (total < to_write) {
        uint16_t chunk = static_cast<uint16_t>(MIVO_MIN(to_write - total, (size_t)UINT16_MAX));
        uint16_t put = storage_file_write_underlying(file, static_cast<const uint8_t*>(buff) + total, chunk);
        total += put;
        if (file->error_id != FSE_OK || put != chunk) break;
    }
    return total;
}

// offset is 32-bit and a relative seek only moves forwards, so a position past 4 GiB is reached by
// further forward seeks from the current position.
bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    mivo_check(file);
    SAData data = {};
    data.fseek.file = file;
    data.fseek.offset = offset;
    data.fseek.from_start = from_start;
    SAReturn ret = {};
    storage_request(file->storage, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return file_request_u64(file, StorageCommandFileTell);
}

bool storage_file_truncate(File* file) {
    return file_request_bool(file, StorageCommandFileTruncate);
}

uint64_t storage_file_size(File* file) {
    return file_request_u64(file, StorageCommandFileSize);
}

bool storage_file_sync(File* file) {
    return file_request_bool(file, StorageCommandFileSync);
}

bool storage_file_eof(File* file) {
    return file_request_bool(file, StorageCommandFileEof);
}

// Any stat error, such as a missing path or an unmounted card, gives false, as does a directory.
bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info = {};
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_open(File* file, const char* path) {
    mivo_check(file);
    SAData data = {};
    data.dopen.file = file;
    data.dopen.path = path;
    data.dopen.thread_id = mivo_thread_get_current_id();
    // Shares the retry loop with file opens, so a directory open can also wait for another handle
    // to close.
    bool result = open_with_retry(file, &data, StorageCommandDirOpen);
    mivo_log_print_format(MivoLogLevelTrace, TAG, "Dir %p - %p open (%s)", trace_ptr(file), trace_id(file->file_id),
                          path);
    return result;
}

bool storage_dir_close(File* file) {
    bool result = file_request_bool(file, StorageCommandDirClose);
    mivo_log_print_format(MivoLogLevelTrace, TAG, "Dir %p - %p closed", trace_ptr(file), trace_id(file->file_id));
    return result;
}

// The service writes straight into the caller's fileinfo and name buffers before it replies.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    mivo_check(file);
    SAData data = {};
    data.dread.file = file;
    data.dread.fileinfo = fileinfo;
    data.dread.name = name;
    data.dread.name_length = name_length;
    SAReturn ret = {};
    storage_request(file->storage, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

bool storage_dir_rewind(File* file) {
    return file_request_bool(file, StorageCommandDirRewind);
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    mivo_check(storage);
    SAData data = {};
    data.cstat.path = path;
    data.cstat.fileinfo = fileinfo;
    data.cstat.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonStat, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonMkDir, path);
}

// A result of FSE_EXIST also counts as success, so repeat calls on the same path are harmless.
bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error result = storage_common_mkdir(storage, path);
    return result == FSE_OK || result == FSE_EXIST;
}

FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    mivo_check(storage);
    SAData data = {};
    data.crename.old_path = old_path;
    data.crename.new_path = new_path;
    data.crename.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonRename, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    mivo_check(storage);
    SAData data = {};
    data.ctimestamp.path = path;
    data.ctimestamp.timestamp = timestamp;
    data.ctimestamp.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonTimestamp, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only) {
    mivo_check(storage);
    SAData data = {};
    data.cfsinfo.fs_path = fs_path;
    data.cfsinfo.total_space = total_space;
    data.cfsinfo.free_space = free_space;
    data.cfsinfo.is_read_only = is_read_only;
    data.cfsinfo.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonFSInfo, &data, &ret);
    return ret.error_value;
}

// The service rewrites path in place; no status comes back to the caller.
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, MivoString* path) {
    mivo_check(storage);
    SAData data = {};
    data.cresolvepath.path = path;
    data.cresolvepath.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonResolvePath, &data, &ret);
}

// One service command serves both questions; check_subdir selects the subdirectory test, with
// path1 as the parent.
static bool equivalent_request(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    mivo_check(storage);
    SAData data = {};
    data.cequivpath.path1 = path1;
    data.cequivpath.path2 = path2;
    data.cequivpath.check_subdir = check_subdir;
    data.cequivpath.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    return equivalent_request(storage, path1, path2, false);
}

bool storage_common_is_subdir(Storage* storage, const char* parent, const char* child) {
    return equivalent_request(storage, parent, child, true);
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, MivoString* nextfilename, uint8_t max_len) {
    mivo_check(storage);
    // The first candidate carries no number.
    MivoString* path = mivo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t num = 0;
    // A null fileinfo asks only whether the path exists; any result other than FSE_OK, including a
    // card that is not ready, ends the search.
    while (storage_common_stat(storage, mivo_string_get_cstr(path), nullptr) == FSE_OK) {
        num++;
        // Example: with dirname "/ext/x", filename "a" and extension ".txt", if a.txt and a1.txt
        // exist, num stops at 2 once /ext/x/a2.txt is not found.
        mivo_string_printf(path, "%s/%s%d%s", dirname, filename, (int)num, fileextension);
    }
    // With num 0 the bare filename is free; if max_len is not greater than the length of filename,
    // the bare filename is returned as well, even though that name is taken.
    if (num != 0 && max_len > strlen(filename)) {
        mivo_string_printf(nextfilename, "%s%d", filename, (int)num);
    } else {
        mivo_string_printf(nextfilename, "%s", filename);
    }
    mivo_string_free(path);
}

void storage_common_shutdown(Storage* storage) {
    mivo_check(storage);
    SAData data = {};
    SAReturn ret = {};
    // The request carries no parameters; data stays zeroed.
    storage_request(storage, StorageCommandCommonShutdown, &data, &ret);
}

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDFormat, path);
}

// Sent as StorageCommandSDMakePartitions.
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_mount(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDMount, path);
}

FS_Error storage_sd_unmount(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDUnmount, path);
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDStatus, path);
}

// The service fills info before replying.
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    mivo_check(storage);
    SAData data = {};
    data.sdinfo.path = path;
    data.sdinfo.info = info;
    data.sdinfo.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandSDInfo, &data, &ret);
    return ret.error_value;
}

// No path and no result: the flag is passed to the service as it is.
void storage_backup_set_readonly(Storage* storage, bool readonly) {
    mivo_check(storage);
    SAData data = {};
    data.readonly.readonly = readonly;
    SAReturn ret = {};
    storage_request(storage, StorageCommandBackupReadOnly, &data, &ret);
}
}
