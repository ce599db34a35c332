// Unicode helpers: UTF-8 <-> UTF-16 and the case mapping.
//
// The case mapping is the one of the up-case table that exFAT volumes carry
// by convention (the table Windows and mkfs.exfat write): one unit to one
// unit, for Latin, Greek, Cyrillic, Armenian, Georgian, Glagolitic, Coptic,
// fullwidth forms and a few symbol blocks. It is used for comparisons, for
// exFAT name hashes and to generate the up-case table written at format
// time, so hashes agree with checkers on volumes made here or elsewhere.
#include "ff_internal.h"

namespace fflite {

namespace {

// kind: 0 = fixed offset for the whole range, 1 = pairs where the upper case
// is the even unit (lower = upper + 1), 2 = pairs where the upper case is the
// odd unit.
struct CaseRange {
    // Inclusive bounds of one range. kRanges is sorted by first and its ranges do not overlap,
    // which the binary search in wtoupper relies on.
    WORD first;
    WORD last;
    // Kind 1 maps an odd unit to the unit below it (0x0101 to 0x0100) and leaves even units alone.
    // Kind 2 maps an even unit to the unit below it (0x013A to 0x0139) and leaves odd units alone.
    BYTE kind;
    // Used only by kind 0: added as a signed int to every unit of the range, for example 0x00E0 +
    // -32 = 0x00C0. Kinds 1 and 2 ignore it and carry 0.
    int delta;
};

// Any unit that falls in no range maps to itself. Adding or changing an entry changes the up-case
// table and name hashes written at format time, and it must keep the sort order by first.
constexpr CaseRange kRanges[] = {
    {0x0061, 0x007A, 0, -32},
    {0x00E0, 0x00F6, 0, -32},
    {0x00F8, 0x00FE, 0, -32},
    {0x00FF, 0x00FF, 0, 0x0178 - 0x00FF},
    {0x0100, 0x012F, 1, 0},
    {0x0132, 0x0137, 1, 0},
    {0x0139, 0x0148, 2, 0},
    {0x014A, 0x0177, 1, 0},
    {0x0179, 0x017E, 2, 0},
    {0x0180, 0x0180, 0, 0x0243 - 0x0180},
    {0x0182, 0x0185, 1, 0},
    {0x0188, 0x0188, 0, -1},
    {0x018C, 0x018C, 0, -1},
    {0x0192, 0x0192, 0, -1},
    {0x0195, 0x0195, 0, 0x01F6 - 0x0195},
    {0x0199, 0x0199, 0, -1},
    {0x019A, 0x019A, 0, 0x023D - 0x019A},
    {0x019E, 0x019E, 0, 0x0220 - 0x019E},
    {0x01A0, 0x01A5, 1, 0},
    {0x01A8, 0x01A8, 0, -1},
    {0x01AD, 0x01AD, 0, -1},
    {0x01B0, 0x01B0, 0, -1},
    {0x01B3, 0x01B6, 2, 0},
    {0x01B9, 0x01B9, 0, -1},
    {0x01BD, 0x01BD, 0, -1},
    {0x01BF, 0x01BF, 0, 0x01F7 - 0x01BF},
    {0x01C6, 0x01C6, 0, -2},
    {0x01C9, 0x01C9, 0, -2},
    {0x01CC, 0x01CC, 0, -2},
    {0x01CD, 0x01DC, 2, 0},
    {0x01DD, 0x01DD, 0, 0x018E - 0x01DD},
    {0x01DE, 0x01EF, 1, 0},
    {0x01F3, 0x01F3, 0, -2},
    {0x01F4, 0x01F5, 1, 0},
    {0x01F8, 0x021F, 1, 0},
    {0x0222, 0x0233, 1, 0},
    {0x023A, 0x023A, 0, 0x2C65 - 0x023A},
    {0x023C, 0x023C, 0, -1},
    {0x023E, 0x023E, 0, 0x2C66 - 0x023E},
    {0x0242, 0x0242, 0, -1},
    {0x0246, 0x024F, 1, 0},
    {0x0253, 0x0253, 0, 0x0181 - 0x0253},
    {0x0254, 0x0254, 0, 0x0186 - 0x0254},
    {0x0256, 0x0257, 0, 0x0189 - 0x0256},
    {0x0259, 0x0259, 0, 0x018F - 0x0259},
    {0x025B, 0x025B, 0, 0x0190 - 0x025B},
    {0x0260, 0x0260, 0, 0x0193 - 0x0260},
    {0x0263, 0x0263, 0, 0x0194 - 0x0263},
    {0x0268, 0x0268, 0, 0x0197 - 0x0268},
    {0x0269, 0x0269, 0, 0x0196 - 0x0269},
    {0x026B, 0x026B, 0, 0x2C62 - 0x026B},
    {0x026F, 0x026F, 0, 0x019C - 0x026F},
    {0x0272, 0x0272, 0, 0x019D - 0x0272},
    {0x0275, 0x0275, 0, 0x019F - 0x0275},
    {0x027D, 0x027D, 0, 0x2C64 - 0x027D},
    {0x0280, 0x0280, 0, 0x01A6 - 0x0280},
    {0x0283, 0x0283, 0, 0x01A9 - 0x0283},
    {0x0288, 0x0288, 0, 0x01AE - 0x0288},
    {0x0289, 0x0289, 0, 0x0244 - 0x0289},
    {0x028A, 0x028B, 0, 0x01B1 - 0x028A},
    {0x028C, 0x028C, 0, 0x0245 - 0x028C},
    {0x0292, 0x0292, 0, 0x01B7 - 0x0292},
    {0x037B, 0x037D, 0, 0x03FD - 0x037B},
    {0x03AC, 0x03AC, 0, 0x0386 - 0x03AC},
    {0x03AD, 0x03AF, 0, 0x0388 - 0x03AD},
    {0x03B1, 0x03C1, 0, -32},
    {0x03C2, 0x03C2, 0, 0x03A3 - 0x03C2},
    {0x03C3, 0x03CB, 0, -32},
    {0x03CC, 0x03CC, 0, 0x038C - 0x03CC},
    {0x03CD, 0x03CE, 0, 0x038E - 0x03CD},
    {0x03D8, 0x03EF, 1, 0},
    {0x03F2, 0x03F2, 0, 0x03F9 - 0x03F2},
    {0x03F8, 0x03F8, 0, -1},
    {0x03FB, 0x03FB, 0, -1},
    {0x0430, 0x044F, 0, -32},
    {0x0450, 0x045F, 0, -80},
    {0x0460, 0x0481, 1, 0},
    {0x048A, 0x04BF, 1, 0},
    {0x04C1, 0x04CE, 2, 0},
    {0x04CF, 0x04CF, 0, 0x04C0 - 0x04CF},
    {0x04D0, 0x0513, 1, 0},
    {0x0561, 0x0586, 0, -48},
    {0x1D7D, 0x1D7D, 0, 0x2C63 - 0x1D7D},
    {0x1E00, 0x1E95, 1, 0},
    {0x1EA0, 0x1EF9, 1, 0},
    {0x1F00, 0x1F07, 0, 8},
    {0x1F10, 0x1F15, 0, 8},
    {0x1F20, 0x1F27, 0, 8},
    {0x1F30, 0x1F37, 0, 8},
    {0x1F40, 0x1F45, 0, 8},
    {0x1F51, 0x1F51, 0, 8},
    {0x1F53, 0x1F53, 0, 8},
    {0x1F55, 0x1F55, 0, 8},
    {0x1F57, 0x1F57, 0, 8},
    {0x1F60, 0x1F67, 0, 8},
    {0x1F70, 0x1F71, 0, 0x1FBA - 0x1F70},
    {0x1F72, 0x1F75, 0, 0x1FC8 - 0x1F72},
    {0x1F76, 0x1F77, 0, 0x1FDA - 0x1F76},
    {0x1F78, 0x1F79, 0, 0x1FF8 - 0x1F78},
    {0x1F7A, 0x1F7B, 0, 0x1FEA - 0x1F7A},
    {0x1F7C, 0x1F7D, 0, 0x1FFA - 0x1F7C},
    {0x1F80, 0x1F87, 0, 8},
    {0x1F90, 0x1F97, 0, 8},
    {0x1FA0, 0x1FA7, 0, 8},
    {0x1FB0, 0x1FB1, 0, 8},
    {0x1FB3, 0x1FB3, 0, 9},
    {0x1FCC, 0x1FCC, 0, -9},
    {0x1FD0, 0x1FD1, 0, 8},
    {0x1FE0, 0x1FE1, 0, 8},
    {0x1FE5, 0x1FE5, 0, 7},
    {0x1FFC, 0x1FFC, 0, -9},
    {0x214E, 0x214E, 0, -28},
    {0x2170, 0x217F, 0, -16},
    {0x2184, 0x2184, 0, -1},
    {0x24D0, 0x24E9, 0, -26},
    {0x2C30, 0x2C5E, 0, -48},
    {0x2C61, 0x2C61, 0, -1},
    {0x2C67, 0x2C6C, 2, 0},
    {0x2C76, 0x2C76, 0, -1},
    {0x2C80, 0x2CE3, 1, 0},
    {0x2D00, 0x2D25, 0, 0x10A0 - 0x2D00},
    {0xFF41, 0xFF5A, 0, -32},
};

}  // namespace

// Returns c unchanged unless a range covers it. Runs for every unit during emit_upcase_table, so
// it is on the format path as well as the comparison path.
WCHAR wtoupper(WCHAR c) {
    // ASCII fast path. Nothing below 'a' maps, and a to z are handled here without a search,
    // duplicating the first table entry.
    if (c < 0x61) return c;
    if (c <= 0x7A) return static_cast<WCHAR>(c - 32);
    // Ranges are sorted and disjoint: find the last one starting at or before c.
    size_t lo = 0, hi = sizeof kRanges / sizeof kRanges[0];
    // The loop keeps kRanges[lo].first <= c and ends when hi == lo + 1, leaving lo at the last
    // range starting at or before c.
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (kRanges[mid].first <= c) lo = mid;
        else hi = mid;
    }
    const CaseRange& r = kRanges[lo];
    // Units in a gap land past r.last and stay unchanged. For example, 0x0130 finds {0x0100,
    // 0x012F} and is returned as is.
    if (c < r.first || c > r.last) return c;
    switch (r.kind) {
        case 0:
            // delta may be negative and the sum is cast back to 16 bits. For example, 0x2D00 +
            // (0x10A0 - 0x2D00) = 0x10A0.
            return static_cast<WCHAR>(c + r.delta);
        case 1:
            return (c & 1) ? static_cast<WCHAR>(c - 1) : c;
        default:
            return (c & 1) ? c : static_cast<WCHAR>(c - 1);
    }
}

// Streams the compressed up-case table to sink one 16-bit word at a time, passing ctx through
// untouched. A unit that changes is written as its upper case. A run of unchanged units is written
// as 0xFFFF followed by the run length. For example, 0x0000..0x0060 are all unchanged, so the
// table opens with 0xFFFF, 0x0061, and then 0x0041..0x005A for a to z.
void emit_upcase_table(UpcaseSink sink, void* ctx) {
    // DWORD so that c can step to 0x10000 and end the loop; a 16-bit counter would wrap to 0 and
    // never stop.
    DWORD c = 0;
    while (c <= 0xFFFF) {
        WCHAR u = wtoupper(static_cast<WCHAR>(c));
        if (u != c) {
            sink(ctx, u);
            ++c;
            continue;
        }
        // The run counts c itself, which is known to be unchanged, plus every following unchanged
        // unit up to 0xFFFF.
        DWORD run = 1;
        while (c + run <= 0xFFFF && wtoupper(static_cast<WCHAR>(c + run)) == c + run) ++run;
        // A run of one is written as the bare unit, one word instead of two. This is not done for
        // 0xFFFF, because a reader would take it as the run marker.
        if (run == 1 && c != 0xFFFF) {
            sink(ctx, static_cast<WORD>(c));  // a lone identity costs less uncompressed
            ++c;
            continue;
        }
        // 0xFFFF marks a run, so the unit 0xFFFF itself always travels inside one.
        sink(ctx, 0xFFFF);
        sink(ctx, static_cast<WORD>(run));
        // Skips the whole run, so each unit is visited exactly once.
        c += run;
    }
}

// Decodes one code point at *pp and moves *pp past it only on success. Malformed input returns
// 0xFFFFFFFF and leaves *pp where it was. A zero byte decodes as 0 and is consumed.
DWORD utf8_decode(const char** pp) {
    const BYTE* p = reinterpret_cast<const BYTE*>(*pp);
    DWORD c = *p++;
    int extra;
    DWORD min;
    // Each lead-byte pattern keeps its payload bits and sets the count of continuation bytes. It
    // also sets min, the smallest value that needs this length, so overlong forms such as C0 80
    // (value 0, below 0x80) are rejected.
    if (c < 0x80) {
        extra = 0;
        min = 0;
    } else if ((c & 0xE0) == 0xC0) {
        c &= 0x1F;
        extra = 1;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        c &= 0x0F;
        extra = 2;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        c &= 0x07;
        extra = 3;
        min = 0x10000;
    } else {
        // A continuation byte in lead position, or a byte of F8 or above, is not a valid start.
        return 0xFFFFFFFF;
    }
    for (int i = 0; i < extra; ++i) {
        // Each continuation byte must have the form 10xxxxxx. A zero byte fails this check, so
        // decoding stops at a terminator inside a truncated sequence rather than reading past it.
        if ((*p & 0xC0) != 0x80) return 0xFFFFFFFF;
        c = (c << 6) | (*p++ & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF (F4 90 80 80 gives 0x110000), and surrogates
    // (ED A0 80 gives 0xD800).
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFFFFFF;
    *pp = reinterpret_cast<const char*>(p);
    return c;
}

// Writes cp in its shortest UTF-8 form and returns the byte count. If room is too small it returns
// 0 and writes nothing. No terminator is added, and cp is not range-checked here.
UINT utf8_encode(DWORD cp, char* out, UINT room) {
    BYTE* o = reinterpret_cast<BYTE*>(out);
    if (cp < 0x80) {
        if (room < 1) return 0;
        o[0] = static_cast<BYTE>(cp);
        return 1;
    }
    if (cp < 0x800) {
        if (room < 2) return 0;
        // Two bytes carry 11 bits. For example, 0xE9 becomes C3 A9.
        o[0] = static_cast<BYTE>(0xC0 | (cp >> 6));
        o[1] = static_cast<BYTE>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        if (room < 3) return 0;
        o[0] = static_cast<BYTE>(0xE0 | (cp >> 12));
        o[1] = static_cast<BYTE>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<BYTE>(0x80 | (cp & 0x3F));
        return 3;
    }
    if (room < 4) return 0;
    // Four bytes carry 21 bits. For example, 0x10FFFF becomes F4 8F BF BF.
    o[0] = static_cast<BYTE>(0xF0 | (cp >> 18));
    o[1] = static_cast<BYTE>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<BYTE>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<BYTE>(0x80 | (cp & 0x3F));
    return 4;
}

// Converts n UTF-16 units to a NUL-terminated string in out of cap bytes. It returns false on an
// unpaired surrogate, a zero unit, or output that cannot fit with its terminator. After a false
// return, out may hold partial bytes with no terminator.
bool utf16_to_utf8(const WCHAR* s, UINT n, char* out, UINT cap) {
    UINT o = 0;
    for (UINT i = 0; i < n; ++i) {
        DWORD cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            // Joins a surrogate pair. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        // A zero unit would end the C string early, so it is refused.
        if (cp == 0) return false;
        // One byte is always kept back for the terminator. The test avoids unsigned underflow when
        // o + 1 >= cap. For example, cap 4 and o 2 give room 1.
        UINT room = (o + 1 < cap) ? cap - o - 1 : 0;
        UINT w = utf8_encode(cp, out + o, room);
        if (w == 0) return false;
        o += w;
    }
    // Reached with o < cap except when n is 0 and cap is 0, which fails here instead of writing
    // out[0].
    if (o >= cap) return false;
    out[o] = 0;
    return true;
}

}  // namespace fflite
