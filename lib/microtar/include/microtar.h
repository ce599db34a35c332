// Tar reader and writer with the microtar interface. The archive bytes come
// from, and go to, a table of operations that the caller supplies (a card
// file, a decompressing stream, memory), so the library itself does no I/O.
//
// Reading walks strictly forwards: a header is read once, its data follows,
// and the next header is reached by a forward seek. Every position is 64-bit
// and a header whose data would not fit in the archive is refused, so a
// crafted size can neither stop the walk nor send it backwards.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MTAR_VERSION "0.1.0"

enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1,
    MTAR_EOPENFAIL = -2,
    MTAR_EREADFAIL = -3,
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6,
    MTAR_ENULLRECORD = -7,
    MTAR_ENOTFOUND = -8,
    // A numeric field that is not a number.
    MTAR_EBADFIELD = -9,
    // An entry whose data runs past the end of the archive.
    MTAR_ETRUNCATED = -10,
    // A name that does not fit a header.
    MTAR_ENAMETOOLONG = -11,
};

enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
    MTAR_TCONT = '7',
    MTAR_TPAX = 'x',        // pax extended header for the next entry
    MTAR_TPAXGLOBAL = 'g',  // pax global header
    MTAR_TGNULONGNAME = 'L',
    MTAR_TGNULONGLINK = 'K',
};

// The ustar prefix (155) + "/" + name (100), terminated.
#define MTAR_NAME_MAX 256

typedef struct {
    unsigned mode;
    unsigned owner;
    uint64_t size;
    unsigned mtime;
    unsigned type;  // MTAR_T*; a NUL type byte reads as MTAR_TREG
    char name[MTAR_NAME_MAX + 1];
    char linkname[101];
} mtar_header_t;

typedef struct mtar_t mtar_t;

// Each operation returns MTAR_ESUCCESS or a negative MTAR_E* code. read and
// write move exactly `size` bytes or fail; seek is absolute.
typedef struct {
    int (*read)(mtar_t* tar, void* data, unsigned size);
    int (*write)(mtar_t* tar, const void* data, unsigned size);
    int (*seek)(mtar_t* tar, uint64_t position);
    int (*close)(mtar_t* tar);
} mtar_ops_t;

struct mtar_t {
    const mtar_ops_t* ops;
    void* stream;
    // Archive size in bytes when the source knows it (0: unknown). Entries
    // that would end beyond it are refused.
    uint64_t size_limit;
    uint64_t pos;             // position of the underlying stream
    uint64_t remaining_data;  // data bytes of the current entry not yet read or written
    uint64_t last_header;     // position of the current header
    mtar_header_t header;     // the current header, valid when header_loaded
    bool header_loaded;
    bool writing;
};

const char* mtar_strerror(int err);

// Binds the state to an operation table and its stream. `mode` is "r" or "w".
int mtar_init(mtar_t* tar, const char* mode, const mtar_ops_t* ops, void* stream);
// Calls the close operation.
int mtar_close(mtar_t* tar);

// Reading. mtar_read_header reads the header at the current entry (the first
// one after mtar_rewind) and keeps it; mtar_next moves to the following entry.
int mtar_rewind(mtar_t* tar);
int mtar_next(mtar_t* tar);
int mtar_read_header(mtar_t* tar, mtar_header_t* header);
// Reads up to `size` bytes of the current entry's data (never past it).
int mtar_read_data(mtar_t* tar, void* ptr, unsigned size);
// Walks from the start to the entry called `name`.
int mtar_find(mtar_t* tar, const char* name, mtar_header_t* header);

// Writing: ustar headers, data padded to 512 bytes, two zero records at the end.
int mtar_write_header(mtar_t* tar, const mtar_header_t* header);
int mtar_write_file_header(mtar_t* tar, const char* name, uint64_t size);
int mtar_write_dir_header(mtar_t* tar, const char* name);
int mtar_write_data(mtar_t* tar, const void* data, unsigned size);
int mtar_finalize(mtar_t* tar);

#ifdef __cplusplus
}
#endif
