// Helpers shared by the parts of the engine. The engine is one translation
// unit (ff.cpp includes ff_unicode.inc and ff_mkfs.inc), so everything here
// has internal linkage and only the FatFs interface leaves the library.
#ifndef FATFS_LITE_INTERNAL_H
#define FATFS_LITE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "ff.h"

namespace {

constexpr UINT SS = 512;

inline WORD ld16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD ld32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
inline QWORD ld64(const BYTE* p) { return ld32(p) | (static_cast<QWORD>(ld32(p + 4)) << 32); }
inline void st16(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
    st16(p, static_cast<WORD>(v));
    st16(p + 2, static_cast<WORD>(v >> 16));
}
inline void st64(BYTE* p, QWORD v) {
    st32(p, static_cast<DWORD>(v));
    st32(p + 4, static_cast<DWORD>(v >> 32));
}

// Upper case of one UTF-16 code unit, the mapping the engine uses for name
// comparison, exFAT name hashes and the up-case table it writes at format.
WCHAR wtoupper(WCHAR c);

// Produces the compressed up-case table unit by unit, as stored on disk.
typedef void (*UpcaseSink)(void* ctx, WORD unit);
void emit_upcase_table(UpcaseSink sink, void* ctx);

// Volume bookkeeping for the formatter.
int parse_volume(const TCHAR** path);
void forget_volume(int vol);
void forget_drive(BYTE pdrv);

// Decodes one UTF-8 code point from *p (advanced past it); returns 0xFFFFFFFF
// on a malformed sequence.
DWORD utf8_decode(const char** p);
// Appends a code point as UTF-8; returns bytes written or 0 if it does not fit.
UINT utf8_encode(DWORD cp, char* out, UINT room);
// Converts a UTF-16 string (n units) to NUL-terminated UTF-8; false if it is
// malformed or does not fit in cap bytes.
bool utf16_to_utf8(const WCHAR* s, UINT n, char* out, UINT cap);

// Checksum steps of the exFAT format: rotate right by one, add the byte.
inline WORD rot16_add(WORD sum, BYTE b) {
    return static_cast<WORD>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
}
inline DWORD rot32_add(DWORD sum, BYTE b) {
    return ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
}

}  // namespace

#endif
