// The record registry. Whichever of create and open comes first makes the
// entry; openers wait on its flag outside the registry mutex, so any number
// of threads can wait for records at once.
#include <mivo/core/check.h>
#include <mivo/core/event_flag.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/mutex.h>
#include <mivo/core/record.h>
#include <string.h>

namespace {

// Bit set on an entry's event flag once its data exists; openers wait on it without clearing, so
// every later open passes straight through.
constexpr uint32_t kRecordCreated = 1U;

struct MivoRecordData {
    MivoEventFlag* flags;
    void* data;
    size_t holders_count;
};

// Entries are never removed from the list in this code; close only lowers the holder count.
struct RecordEntry {
    char* name;
    MivoRecordData record;
    RecordEntry* next;
};

struct MivoRecord {
    MivoMutex* mutex;
    RecordEntry* records;
};

// Single global registry; mivo_record_init must run before any other call, and each call checks
// for it.
MivoRecord* registry = nullptr;

void lock() {
    mivo_check(mivo_mutex_acquire(registry->mutex, MivoWaitForever) == MivoStatusOk);
}

void unlock() {
    mivo_check(mivo_mutex_release(registry->mutex) == MivoStatusOk);
}

RecordEntry* find(const char* name) {
    for (RecordEntry* entry = registry->records; entry; entry = entry->next) {
        if (strcmp(entry->name, name) == 0) return entry;
    }
    return nullptr;
}

// Caller must hold the registry lock. Both create and open use this, so whichever runs first for a
// name makes the entry and its flag.
RecordEntry* find_or_add(const char* name) {
    RecordEntry* entry = find(name);
    if (!entry) {
        entry = (RecordEntry*)pvPortMalloc(sizeof(RecordEntry));
        entry->name = mivo_fw_strdup(name);
        entry->record.flags = mivo_event_flag_alloc();
        entry->next = registry->records;
        registry->records = entry;
    }
    return entry;
}

}  // namespace

extern "C" {

void mivo_record_init(void) {
    registry = (MivoRecord*)pvPortMalloc(sizeof(MivoRecord));
    registry->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
}

bool mivo_record_exists(const char* name) {
    mivo_check(registry);
    mivo_check(name);
    lock();
    RecordEntry* entry = find(name);
    // An entry made by an early open has no data yet, so it does not count as existing.
    bool exists = entry && entry->record.data;
    unlock();
    return exists;
}

void mivo_record_create(const char* name, void* data) {
    mivo_check(registry);
    mivo_check(name);
    lock();
    RecordEntry* entry = find_or_add(name);
    // A name can be created only once.
    mivo_check(entry->record.data == nullptr);
    entry->record.data = data;
    mivo_event_flag_set(entry->record.flags, kRecordCreated);
    unlock();
}

void* mivo_record_open(const char* name) {
    mivo_check(registry);
    mivo_check(name);
    lock();
    RecordEntry* entry = find_or_add(name);
    entry->record.holders_count++;
    unlock();
    // Waits outside the lock so that create can take the lock and set the flag; the entry pointer
    // stays valid because entries are never freed.
    mivo_check(mivo_event_flag_wait(entry->record.flags, kRecordCreated, MivoFlagWaitAny | MivoFlagNoClear,
                                    MivoWaitForever) == kRecordCreated);
    return entry->record.data;
}

void mivo_record_close(const char* name) {
    mivo_check(registry);
    mivo_check(name);
    lock();
    RecordEntry* entry = find(name);
    mivo_check(entry);
    entry->record.holders_count--;
    unlock();
}

}  // extern "C"
