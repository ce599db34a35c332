// Tar records: 512-byte headers with octal fields, data padded to 512 bytes,
// the end at a record whose checksum field is empty. The POSIX ustar prefix
// field extends names to 256 bytes; GNU tar's own magic uses that area for
// other things, so only the POSIX magic makes it a prefix.
#include <microtar.h>

#include <string.h>

namespace {

// Reads and writes tar archives through the caller's operation table. tread, twrite and tseek wrap
// that table and keep tar->pos in step with the stream. Reading parses a 512-byte RawHeader into
// mtar_header_t with checksum and numeric checks, then finds data by arithmetic on last_header,
// header.size and remaining_data. header_loaded caches the parsed header until mtar_next advances
// last_header. Writing turns mtar_header_t back into a RawHeader, counts data down in
// remaining_data, and pads to whole records before each header and in mtar_finalize.
constexpr unsigned kRecord = 512;

// Byte layout of one header record. The fields before checksum add up to offset 148, which
// checksum_of relies on, and the static_assert pins the whole struct to one record.
struct RawHeader {
    char name[100];
    char mode[8];
    char owner[8];
    char group[8];
    char size[12];
    char mtime[12];
    char checksum[8];
    char type;
    char linkname[100];
    char magic[6];
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char pad[12];
};
static_assert(sizeof(RawHeader) == kRecord, "tar header is one record");

// Rounds up to a whole record: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
uint64_t round_up(uint64_t n) {
    return (n + (kRecord - 1)) / kRecord * kRecord;
}

// Stops at limit like strnlen, so a fixed field with no terminating NUL is measured without
// reading past it.
size_t bounded_length(const char* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n] != '\0') n++;
    return n;
}

// Octal digits, optionally led by spaces and ended by NUL or space; an empty
// field is zero. GNU's base-256 form (high bit of the first byte) is read
// too, as tar writes it for sizes beyond the octal range.
bool parse_number(const char* field, size_t length, uint64_t* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(field);
    // Base-256 form. The first byte must be exactly 0x80, so other high-bit forms are refused. The
    // check before each shift refuses any value that would need more than 64 bits.
    if (length > 0 && (bytes[0] & 0x80)) {
        if (bytes[0] != 0x80) return false;  // negative or too large
        uint64_t value = 0;
        for (size_t i = 1; i < length; i++) {
            if (value >> 56) return false;
            value = (value << 8) | bytes[i];
        }
        *out = value;
        return true;
    }
    size_t i = 0;
    while (i < length && field[i] == ' ') i++;
    uint64_t value = 0;
    for (; i < length; i++) {
        char c = field[i];
        if (c >= '0' && c <= '7') {
            // Before each three-bit shift, a value with any of its top four bits set is refused,
            // so the multiply cannot overflow.
            if (value >> 60) return false;
            value = value * 8 + static_cast<uint64_t>(c - '0');
        } else {
            break;
        }
    }
    // After the digits, only spaces and NULs may follow: "0000644 " passes and "12a" fails. An
    // all-space or empty field reads as 0.
    for (; i < length; i++) {
        if (field[i] != ' ' && field[i] != '\0') return false;
    }
    *out = value;
    return true;
}

bool parse_small(const char* field, size_t length, unsigned* out) {
    uint64_t value = 0;
    if (!parse_number(field, length, &value) || value > 0xFFFFFFFFu) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

// Sums all 512 bytes with the checksum field, offsets 148 to 155, counted as eight spaces.
// signed_bytes sums each byte as signed char; the two sums differ only when some byte is 0x80 or
// above, and raw_to_header accepts either.
unsigned checksum_of(const RawHeader* raw, bool signed_bytes) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw);
    unsigned sum = 0;
    for (unsigned i = 0; i < kRecord; i++) {
        if (i >= 148 && i < 156) {
            sum += ' ';
        } else if (signed_bytes) {
            sum += static_cast<unsigned>(static_cast<int>(static_cast<signed char>(bytes[i])));
        } else {
            sum += bytes[i];
        }
    }
    return sum;
}

int raw_to_header(mtar_header_t* h, const RawHeader* raw) {
    // An empty checksum field is a null record, the end of the archive; mtar_find turns it into
    // MTAR_ENOTFOUND.
    if (raw->checksum[0] == '\0') return MTAR_ENULLRECORD;
    unsigned stored = 0;
    if (!parse_small(raw->checksum, sizeof raw->checksum, &stored)) return MTAR_EBADCHKSUM;
    if (stored != checksum_of(raw, false) && stored != checksum_of(raw, true)) return MTAR_EBADCHKSUM;

    memset(h, 0, sizeof *h);
    uint64_t owner = 0, mtime = 0;
    if (!parse_small(raw->mode, sizeof raw->mode, &h->mode) ||
        !parse_number(raw->owner, sizeof raw->owner, &owner) ||
        !parse_number(raw->size, sizeof raw->size, &h->size) ||
        !parse_number(raw->mtime, sizeof raw->mtime, &mtime)) {
        // Mode must fit 32 bits and size may use the full 64; any non-numeric field rejects the
        // whole header.
        return MTAR_EBADFIELD;
    }
    // Owner and time only inform; values wider than 32 bits are clamped.
    h->owner = owner > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(owner);
    h->mtime = mtime > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(mtime);
    h->type = raw->type == '\0' ? static_cast<unsigned>(MTAR_TREG) : static_cast<unsigned char>(raw->type);

    size_t name_length = bounded_length(raw->name, sizeof raw->name);
    size_t at = 0;
    // The prefix is joined only under the POSIX magic "ustar" followed by NUL. For example, prefix
    // "a/b" and name "c.txt" give "a/b/c.txt". At most 155 + 1 + 100 bytes plus the NUL always fit
    // name.
    bool posix = memcmp(raw->magic, "ustar\0", 6) == 0;
    if (posix) {
        size_t prefix_length = bounded_length(raw->prefix, sizeof raw->prefix);
        if (prefix_length > 0) {
            memcpy(h->name, raw->prefix, prefix_length);
            at = prefix_length;
            h->name[at++] = '/';
        }
    }
    memcpy(h->name + at, raw->name, name_length);
    h->name[at + name_length] = '\0';
    size_t link_length = bounded_length(raw->linkname, sizeof raw->linkname);
    memcpy(h->linkname, raw->linkname, link_length);
    h->linkname[link_length] = '\0';
    return MTAR_ESUCCESS;
}

// Writes length-1 digits from the right, leaving bits beyond them out, then a NUL. For example,
// length 8 and the value 0644 give "0000644".
void write_octal(char* field, size_t length, uint64_t value) {
    // length - 1 digits, zero-padded, then NUL.
    field[length - 1] = '\0';
    for (size_t i = length - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

int header_to_raw(RawHeader* raw, const mtar_header_t* h) {
    memset(raw, 0, sizeof *raw);
    size_t length = bounded_length(h->name, sizeof h->name);
    if (length == 0) return MTAR_EFAILURE;
    if (length <= sizeof raw->name) {
        memcpy(raw->name, h->name, length);
    } else {
        // Split at a "/" so that the prefix fits 155 bytes and the rest 100.
        size_t split = 0;
        // Searches from the end for a "/" that leaves a prefix of at most 155 bytes and a
        // non-empty name of at most 100 bytes. The "/" itself is not stored; raw_to_header puts it
        // back. Because split 0 means none was found, a "/" at index 0 cannot be used.
        for (size_t i = length; i-- > 0;) {
            if (h->name[i] == '/' && i <= sizeof raw->prefix && length - i - 1 <= sizeof raw->name &&
                length - i - 1 > 0) {
                split = i;
                break;
            }
        }
        if (split == 0) return MTAR_ENAMETOOLONG;
        memcpy(raw->prefix, h->name, split);
        memcpy(raw->name, h->name + split + 1, length - split - 1);
    }
    // Eleven octal digits hold at most 8^11 - 1 = 2^33 - 1.
    if (h->size >= (1ull << 33)) return MTAR_EFAILURE;  // beyond 11 octal digits
    write_octal(raw->mode, sizeof raw->mode, h->mode);
    write_octal(raw->owner, sizeof raw->owner, h->owner);
    write_octal(raw->group, sizeof raw->group, 0);
    write_octal(raw->size, sizeof raw->size, h->size);
    write_octal(raw->mtime, sizeof raw->mtime, h->mtime);
    raw->type = static_cast<char>(h->type ? h->type : static_cast<unsigned>(MTAR_TREG));
    size_t link_length = bounded_length(h->linkname, sizeof raw->linkname);
    memcpy(raw->linkname, h->linkname, link_length);
    memcpy(raw->magic, "ustar\0", 6);
    memcpy(raw->version, "00", 2);
    // Checksum: six digits, NUL, space, as tar writes it.
    unsigned sum = checksum_of(raw, false);
    write_octal(raw->checksum, 7, sum);
    raw->checksum[7] = ' ';
    return MTAR_ESUCCESS;
}

// pos advances only when the operation reports success.
int tread(mtar_t* tar, void* data, unsigned size) {
    int err = tar->ops->read(tar, data, size);
    if (err == MTAR_ESUCCESS) tar->pos += size;
    return err;
}

int twrite(mtar_t* tar, const void* data, unsigned size) {
    // A table opened for reading may lack write, so this checks before calling it.
    if (!tar->ops->write) return MTAR_EWRITEFAIL;
    int err = tar->ops->write(tar, data, size);
    if (err == MTAR_ESUCCESS) tar->pos += size;
    return err;
}

// The call is skipped when already at the target, so reading straight through makes no seek calls.
int tseek(mtar_t* tar, uint64_t position) {
    if (position == tar->pos) return MTAR_ESUCCESS;
    int err = tar->ops->seek(tar, position);
    if (err == MTAR_ESUCCESS) tar->pos = position;
    return err;
}

// Writes zeros from a 64-byte buffer in chunks; 1024 bytes take 16 writes.
int write_null_bytes(mtar_t* tar, uint64_t n) {
    static const char zeros[64] = {};
    while (n > 0) {
        unsigned chunk = n > sizeof zeros ? sizeof zeros : static_cast<unsigned>(n);
        int err = twrite(tar, zeros, chunk);
        if (err) return err;
        n -= chunk;
    }
    return MTAR_ESUCCESS;
}

}  // namespace

extern "C" {

const char* mtar_strerror(int err) {
    switch (err) {
    case MTAR_ESUCCESS: return "success";
    case MTAR_EFAILURE: return "failure";
    case MTAR_EOPENFAIL: return "could not open";
    case MTAR_EREADFAIL: return "could not read";
    case MTAR_EWRITEFAIL: return "could not write";
    case MTAR_ESEEKFAIL: return "could not seek";
    case MTAR_EBADCHKSUM: return "bad checksum";
    case MTAR_ENULLRECORD: return "null record";
    case MTAR_ENOTFOUND: return "file not found";
    case MTAR_EBADFIELD: return "bad header field";
    case MTAR_ETRUNCATED: return "entry runs past the end of the archive";
    case MTAR_ENAMETOOLONG: return "name too long";
    default: return "unknown error";
    }
}

int mtar_init(mtar_t* tar, const char* mode, const mtar_ops_t* ops, void* stream) {
    // read and seek are required in both modes, write only in "w" mode. Only the first character
    // of mode is checked.
    if (!tar || !ops || !ops->read || !ops->seek || !mode) return MTAR_EFAILURE;
    // Clears size_limit too, so no limit applies unless the caller sets one after init.
    memset(tar, 0, sizeof *tar);
    tar->ops = ops;
    tar->stream = stream;
    if (mode[0] == 'w') {
        if (!ops->write) return MTAR_EFAILURE;
        tar->writing = true;
    } else if (mode[0] != 'r') {
        return MTAR_EFAILURE;
    }
    return MTAR_ESUCCESS;
}

int mtar_close(mtar_t* tar) {
    // Succeeds when there is no close operation. ops is cleared afterwards, so a second close does
    // nothing.
    if (!tar->ops || !tar->ops->close) return MTAR_ESUCCESS;
    int err = tar->ops->close(tar);
    tar->ops = nullptr;
    return err;
}

int mtar_rewind(mtar_t* tar) {
    tar->remaining_data = 0;
    tar->last_header = 0;
    tar->header_loaded = false;
    // A rewind always reaches the source, so a decoder restarts even if the
    // state believes it stands at 0.
    int err = tar->ops->seek(tar, 0);
    if (err == MTAR_ESUCCESS) tar->pos = 0;
    return err;
}

int mtar_read_header(mtar_t* tar, mtar_header_t* header) {
    if (!tar->header_loaded) {
        // With no header cached, the stream must be at or before last_header. Being past it cannot
        // be undone without a rewind, so this returns MTAR_ESEEKFAIL.
        if (tar->pos != tar->last_header) {
            if (tar->pos > tar->last_header) return MTAR_ESEEKFAIL;  // never backwards
            int err = tseek(tar, tar->last_header);
            if (err) return err;
        }
        // With a known archive size, a header that would not fit whole is refused before it is
        // read.
        if (tar->size_limit && tar->last_header + kRecord > tar->size_limit) return MTAR_EREADFAIL;
        RawHeader raw;
        int err = tread(tar, &raw, sizeof raw);
        if (err) return err;
        err = raw_to_header(&tar->header, &raw);
        if (err) return err;
        // data_end is where the next header begins. Sizes above 2^40 are refused even without a
        // size limit, which also keeps this sum far from 64-bit overflow.
        uint64_t data_end = tar->last_header + kRecord + round_up(tar->header.size);
        if (tar->header.size > (1ull << 40) || (tar->size_limit && data_end > tar->size_limit)) {
            return MTAR_ETRUNCATED;
        }
        tar->header_loaded = true;
        tar->remaining_data = tar->header.size;
    }
    if (header) *header = tar->header;
    return MTAR_ESUCCESS;
}

int mtar_next(mtar_t* tar) {
    int err = mtar_read_header(tar, nullptr);
    if (err) return err;
    // The header was checked to end within the archive; the next one is
    // always at least one record further on.
    uint64_t next = tar->last_header + kRecord + round_up(tar->header.size);
    tar->header_loaded = false;
    tar->remaining_data = 0;
    tar->last_header = next;
    return MTAR_ESUCCESS;
}

// Always restarts from the first entry and compares names byte for byte. The loop ends on the
// first error, and a null record becomes MTAR_ENOTFOUND.
int mtar_find(mtar_t* tar, const char* name, mtar_header_t* header) {
    int err = mtar_rewind(tar);
    if (err) return err;
    mtar_header_t h;
    while ((err = mtar_read_header(tar, &h)) == MTAR_ESUCCESS) {
        if (strcmp(h.name, name) == 0) {
            if (header) *header = h;
            return MTAR_ESUCCESS;
        }
        err = mtar_next(tar);
        if (err) return err;
    }
    return err == MTAR_ENULLRECORD ? MTAR_ENOTFOUND : err;
}

int mtar_read_data(mtar_t* tar, void* ptr, unsigned size) {
    int err = mtar_read_header(tar, nullptr);
    if (err) return err;
    // A request larger than what is left fails outright instead of returning a short read.
    if (size > tar->remaining_data) return MTAR_EREADFAIL;
    // The data position follows from how much has been consumed: a header at 1024 with size 700
    // and 200 left gives 1024 + 512 + 500 = 2036.
    uint64_t data_pos = tar->last_header + kRecord + (tar->header.size - tar->remaining_data);
    if (tar->pos != data_pos) {
        if (tar->pos > data_pos) return MTAR_ESEEKFAIL;
        err = tseek(tar, data_pos);
        if (err) return err;
    }
    // A size of 0 only positions the stream.
    if (size == 0) return MTAR_ESUCCESS;
    err = tread(tar, ptr, size);
    if (err) return err;
    tar->remaining_data -= size;
    return MTAR_ESUCCESS;
}

int mtar_write_header(mtar_t* tar, const mtar_header_t* header) {
    if (!tar->writing) return MTAR_EWRITEFAIL;
    if (tar->remaining_data) return MTAR_EWRITEFAIL;  // previous entry incomplete
    // Pad the previous entry's data to a whole record.
    int err = write_null_bytes(tar, round_up(tar->pos) - tar->pos);
    if (err) return err;
    RawHeader raw;
    err = header_to_raw(&raw, header);
    if (err) return err;
    tar->last_header = tar->pos;
    // Only regular files carry data here; other types get 0 bytes left, so the next header can
    // follow at once.
    tar->remaining_data = header->type == MTAR_TREG ? header->size : 0;
    return twrite(tar, &raw, sizeof raw);
}

int mtar_write_file_header(mtar_t* tar, const char* name, uint64_t size) {
    mtar_header_t h;
    memset(&h, 0, sizeof h);
    // Scans one byte past MTAR_NAME_MAX so that an overlong name is detected without reading
    // further.
    size_t length = bounded_length(name, MTAR_NAME_MAX + 1);
    if (length > MTAR_NAME_MAX) return MTAR_ENAMETOOLONG;
    memcpy(h.name, name, length);
    h.size = size;
    h.type = MTAR_TREG;
    h.mode = 0644;
    return mtar_write_header(tar, &h);
}

int mtar_write_dir_header(mtar_t* tar, const char* name) {
    mtar_header_t h;
    memset(&h, 0, sizeof h);
    size_t length = bounded_length(name, MTAR_NAME_MAX + 1);
    if (length > MTAR_NAME_MAX) return MTAR_ENAMETOOLONG;
    memcpy(h.name, name, length);
    // Folders end in "/", as tar writes and lists them.
    if (length > 0 && h.name[length - 1] != '/') {
        if (length == MTAR_NAME_MAX) return MTAR_ENAMETOOLONG;
        h.name[length] = '/';
    }
    h.type = MTAR_TDIR;
    h.mode = 0755;
    return mtar_write_header(tar, &h);
}

int mtar_write_data(mtar_t* tar, const void* data, unsigned size) {
    // Writing more than the header announced fails; the count must reach 0 before the next header
    // or mtar_finalize.
    if (size > tar->remaining_data) return MTAR_EWRITEFAIL;
    int err = twrite(tar, data, size);
    if (err) return err;
    tar->remaining_data -= size;
    return MTAR_ESUCCESS;
}

int mtar_finalize(mtar_t* tar) {
    if (tar->remaining_data) return MTAR_EWRITEFAIL;
    // Pads the last entry's data to a record, then writes the two zero records that end the
    // archive.
    int err = write_null_bytes(tar, round_up(tar->pos) - tar->pos);
    if (err) return err;
    return write_null_bytes(tar, 2 * kRecord);
}

}  // extern "C"
