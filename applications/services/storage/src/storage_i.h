// Inside of the storage service: the handle, the request record that goes
// through the service's queue, the volumes with their registries of open
// handles, and the backend operation table. Only the service and its backend
// include this.
#pragma once

#include <mivo/core.h>
#include <storage/storage.h>

#ifdef __cplusplus
extern "C" {
#endif

// A client's handle. error_id holds the mapped result of the last operation, and internal_error_id
// holds the backend's raw code, or STORAGE_INTERNAL_HELD_BY_CALLER.
struct File {
    uint32_t file_id;  // registry entry of this handle while open (0: none)
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;
    Storage* storage;
};

// internal_error_id of an open refused with FSE_ALREADY_OPEN because the
// calling thread itself holds the path: waiting for a close would never end.
#define STORAGE_INTERNAL_HELD_BY_CALLER (-1000)

// ---- requests ------------------------------------------------------------------
typedef enum : uint8_t {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonShutdown = 28,
    StorageCommandCommonRename = 29,
} StorageCommand;

// path and thread_id describe the open; StorageFile keeps the opening thread's id beside the path.
typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    MivoThreadId thread_id;
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    // The count is 16 bits wide, so one request moves at most 65535 bytes, although the backend's
    // read and write take 32-bit counts.
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    // The offset is unsigned, so with from_start false the SD backend can only move forward.
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    MivoThreadId thread_id;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    // name_length includes the terminator. A null name or a length of 0 makes the SD backend skip
    // the name copy.
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    MivoThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    MivoThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    // An output through which the volume's read_only flag can be reported.
    bool* is_read_only;
    MivoThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    MivoString* path;
    MivoThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    MivoThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    const char* old_path;
    const char* new_path;
    MivoThreadId thread_id;
} SADataCRename;

typedef struct {
    const char* path;
    MivoThreadId thread_id;
} SADataPath;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    SDInfo* info;
    MivoThreadId thread_id;
} SAInfo;

typedef struct {
    bool readonly;
} SAReadOnly;

typedef struct {
    uint32_t id;
} SADataError;

// The arguments of one request. The command decides which member is valid, and the pointers inside
// refer to the caller's memory.
typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataCRename crename;
    SADataPath path;
    SADataFile file;
    SAInfo sdinfo;
    SAReadOnly readonly;
    SADataError error;
} SAData;

// The result slot. The command decides which member the service writes and the caller reads.
typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

// Exactly one queue item.
typedef struct {
    MivoEventFlag* lock;  // the service sets bit 1 when the request is done
    StorageCommand command;
    // data and return_data are pointers, so a queue item stays small and results are written
    // straight into the caller's storage.
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

#define STORAGE_REQUEST_DONE 1U

// ---- volumes -------------------------------------------------------------------
typedef enum : uint8_t {
    // Indexes Storage::storage; ST_MAX is the number of volumes.
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef enum : uint8_t {
    // storage_status_text gives the printable name of each value.
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef struct StorageData StorageData;

// Operations on an open file. Each takes the volume and a handle that must already have a registry
// entry holding the backend's object.
typedef struct {
    bool (*open)(StorageData* ctx, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
    bool (*close)(StorageData* ctx, File* file);
    uint32_t (*read)(StorageData* ctx, File* file, void* buff, uint32_t bytes_to_read);
    uint32_t (*write)(StorageData* ctx, File* file, const void* buff, uint32_t bytes_to_write);
    bool (*seek)(StorageData* ctx, File* file, uint32_t offset, bool from_start);
    uint64_t (*tell)(StorageData* ctx, File* file);
    bool (*truncate)(StorageData* ctx, File* file);
    uint64_t (*size)(StorageData* ctx, File* file);
    bool (*sync)(StorageData* ctx, File* file);
    bool (*eof)(StorageData* ctx, File* file);
} FS_File_Api;

typedef struct {
    bool (*open)(StorageData* ctx, File* file, const char* path);
    bool (*close)(StorageData* ctx, File* file);
    bool (*read)(StorageData* ctx, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*rewind)(StorageData* ctx, File* file);
} FS_Dir_Api;

typedef struct {
    FS_Error (*stat)(StorageData* ctx, const char* path, FileInfo* fileinfo);
    FS_Error (*remove)(StorageData* ctx, const char* path);
    FS_Error (*mkdir)(StorageData* ctx, const char* path);
    FS_Error (*fs_info)(StorageData* ctx, const char* path, uint64_t* total_space, uint64_t* free_space);
    // Takes no volume: it only compares two path strings.
    bool (*equivalent_path)(const char* path1, const char* path2);
    FS_Error (*rename)(StorageData* ctx, const char* old_path, const char* new_path);
} FS_Common_Api;

typedef struct {
    FS_Error (*mount)(StorageData* ctx);
    FS_Error (*unmount)(StorageData* ctx);
    FS_Error (*format)(StorageData* ctx);
    FS_Error (*info)(StorageData* ctx, SDInfo* info);
    // Returns the volume's drive path; the SD backend returns its "N:/" string.
    const char* (*prefix)(StorageData* ctx);
} FS_Storage_Api;

// The SD backend fills this table positionally, so the member order of this struct and its
// sub-tables must match that initializer.
typedef struct {
    FS_File_Api file;
    FS_Dir_Api dir;
    FS_Common_Api common;
    FS_Storage_Api storage;
} FS_Api;

typedef struct StorageFile StorageFile;
// A node of a volume's registry of open handles. Nodes are allocated by storage_push_storage_file
// and freed by storage_pop_storage_file, and each node owns its copy of path.
struct StorageFile {
    File* file;
    void* file_data;     // the backend's object for this handle
    MivoString* path;    // aliased client path ("/ext/..." or "/bkp/...")
    FS_AccessMode access_mode;  // 0 for a directory
    // Matched together with the file pointer, so a new handle at a reused address cannot find this
    // node.
    uint32_t id;         // the handle's file_id while this entry exists
    MivoThreadId thread_id;     // the thread that opened it
    StorageFile* next;
};

struct StorageData {
    // Null until a backend sets it up.
    const FS_Api* fs_api;
    void* data;  // the backend's volume data
    StorageStatus status;
    // Head of the registry list, newest entry first; null means nothing is open.
    StorageFile* files;
    // The RTC value taken at init or at the last storage_data_timestamp call.
    uint32_t timestamp;
    bool read_only;
};

struct Storage {
    MivoMessageQueue* message_queue;
    MivoEventFlag* shutdown_gate;
    // One StorageData for each volume, indexed by StorageType.
    StorageData storage[ST_MAX];
    MivoPubSub* pubsub;
    MivoString* path_aliased;
    MivoString* path_storage;
    uint32_t last_file_id;  // ids count up and are never handed out twice
};

// Length of a string, looking at no more than `limit` bytes (the chip's C
// library has no strnlen).
static inline size_t storage_bounded_length(const char* text, size_t limit) {
    // For example, with limit 3 the text "abcdef" gives 3 and "ab" gives 2. The result never
    // exceeds limit, so a buffer of limit + 1 bytes always has room for the terminator.
    size_t length = 0;
    while (length < limit && text[length] != '\0') ++length;
    return length;
}

#define STORAGE_GATE_OPEN 1U
// The number of StorageMessage items the service's queue can hold.
#define STORAGE_QUEUE_DEPTH 8

// ---- service -------------------------------------------------------------------
int32_t storage_srv(void* context);
Storage* storage_app_alloc(void);
void storage_process_message(Storage* app, StorageMessage* message);

// ---- registry and volume state ---------------------------------------------------
void storage_data_init(StorageData* storage);
StorageStatus storage_data_status(StorageData* storage);
const char* storage_data_status_text(StorageData* storage);
const char* storage_status_text(StorageStatus status);
void storage_data_timestamp(StorageData* storage);
uint32_t storage_data_get_timestamp(StorageData* storage);
void storage_set_read_only(StorageData* storage, bool read_only);
bool storage_is_read_only(StorageData* storage);

void storage_push_storage_file(File* file, uint32_t id, MivoString* path, FS_AccessMode access_mode,
                               MivoThreadId thread_id, StorageData* storage);
bool storage_pop_storage_file(File* file, StorageData* storage);
StorageFile* storage_get_file(const File* file, StorageData* storage);
bool storage_has_file(const File* file, StorageData* storage);
// Directories are registered with access mode 0.
static inline bool storage_entry_is_dir(const StorageFile* entry) {
    return entry->access_mode == 0;
}
bool storage_has_open_files(StorageData* storage);
// The first entry that conflicts with opening `path` with `access_mode` (0
// for directories and removals), or null.
StorageFile* storage_path_already_open(MivoString* path, FS_AccessMode access_mode, StorageData* storage);
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);
void* storage_get_storage_file_data(const File* file, StorageData* storage);

#ifdef __cplusplus
}
#endif
