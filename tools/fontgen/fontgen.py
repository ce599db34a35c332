#!/usr/bin/env python3
"""Builds the device's bitmap fonts from the X11 bitmap fonts Debian ships.

Writes
  * the compiled (C) sources of the built-in fonts lv_font_dorv_regular_{5,7,9}
    (1 bit per pixel, 234 code points each), and
  * the card font files dorv_*.font in the graphics library's binary font format.

Usage (from anywhere; paths default to the repository):
  tools/fontgen/fontgen.py [--builtin-dir DIR] [--card-dir DIR] [--font-dir DIR]

Sources are PCF files (xfonts-base: misc-fixed, public domain; xfonts-efont-unicode:
BSD-3-Clause) converted with pcf2bdf. Output is a pure function of the inputs:
no dates, no host names, so a rerun reproduces the committed files byte for byte.
"""
import argparse
import gzip
import os
import subprocess
import sys

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# The code points every face carries.
CODEPOINTS = sorted(set(
    list(range(0x20, 0x60)) + list(range(0x61, 0x7F)) + list(range(0x410, 0x450)) +
    [0x00A0, 0x00A1, 0x00A3, 0x00A5, 0x00A6, 0x00A7, 0x00A9, 0x00AB, 0x00AE, 0x00B0, 0x00B1,
     0x00B2, 0x00B3, 0x00B6, 0x00B7, 0x00B9, 0x00BB, 0x00BF, 0x00D7, 0x00F7, 0x0401, 0x0451,
     0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2020, 0x2021, 0x2022,
     0x2026, 0x2039, 0x203A, 0x205F, 0x2070] + list(range(0x2074, 0x207A)) +
    list(range(0x2080, 0x208A)) + [0x20AC, 0x20BD, 0x2122] + list(range(0x2190, 0x219A)) +
    [0x2211, 0x2212, 0x221A, 0x221E, 0x2248, 0x2260, 0x2264, 0x2265, 0xFF0F]))
assert len(CODEPOINTS) == 234

# Character maps: two ASCII runs, Cyrillic, and the scattered symbols split
# around the Cyrillic block (glyph ids follow code point order).
CMAP_PLAN = [
    ("tiny", 0x20, 0x5F),
    ("tiny", 0x61, 0x7E),
    ("sparse", 0xA0, 0x40F),
    ("tiny", 0x410, 0x44F),
    ("sparse", 0x450, 0xFFFF),
]

RUBLE = 0x20BD  # in none of the sources: drawn from the face's own P (see synth_ruble)

# name: primary source, second sources (tried in order for glyphs the primary
# lacks; the first whose glyph fits the line box wins), line height, base line,
# emboldened second sources.
FACES = {
    "dorv_regular_5": dict(primary="5x8", second=["6x13", "b10"], line_height=9, base_line=2),
    "dorv_regular_7": dict(primary="6x10", second=["6x13", "b10"], line_height=11, base_line=2),
    "dorv_regular_9": dict(primary="6x13", second=["b12"], line_height=13, base_line=2),
    "dorv_bold_10": dict(primary="6x13B", second=["6x13", "b12"], line_height=13, base_line=2,
                         embolden_second=True),
    "dorv_regular_14": dict(primary="9x18", second=["b14"], line_height=18, base_line=4),
}
BUILTIN = ["dorv_regular_5", "dorv_regular_7", "dorv_regular_9"]


class Glyph:
    def __init__(self, cp, adv, w, h, ox, oy, rows):
        self.cp, self.adv, self.w, self.h, self.ox, self.oy = cp, adv, w, h, ox, oy
        self.rows = rows  # list of h lists of w ints (0/1), top row first
        self.source = None

    def trimmed(self):
        """Drops blank rows and columns around the ink (a blank glyph keeps only its advance)."""
        rows = self.rows
        ink_rows = [i for i, r in enumerate(rows) if any(r)]
        if not ink_rows:
            g = Glyph(self.cp, self.adv, 0, 0, 0, 0, [])
            g.source = self.source
            return g
        top, bottom = ink_rows[0], ink_rows[-1]
        cols = [x for x in range(self.w) if any(r[x] for r in rows)]
        left, right = cols[0], cols[-1]
        new_rows = [r[left:right + 1] for r in rows[top:bottom + 1]]
        g = Glyph(self.cp, self.adv, right - left + 1, bottom - top + 1, self.ox + left,
                  self.oy + (self.h - 1 - bottom), new_rows)
        g.source = self.source
        return g

    def emboldened(self):
        """Classic X11 synthetic bold: the glyph OR-ed with itself shifted one pixel right."""
        w = self.w + 1
        rows = [[(r[x] if x < self.w else 0) | (r[x - 1] if x >= 1 else 0) for x in range(w)]
                for r in self.rows]
        g = Glyph(self.cp, self.adv + 1 if self.w else self.adv, w, self.h, self.ox, self.oy, rows)
        g.source = self.source + " emboldened"
        return g


def load_bdf(path_pcf):
    """Parses a (gzip-compressed) PCF font through pcf2bdf; returns {code point: Glyph}."""
    with open(path_pcf, "rb") as f:
        data = f.read()
    if path_pcf.endswith(".gz"):
        data = gzip.decompress(data)
    try:
        bdf = subprocess.run(["pcf2bdf"], input=data, stdout=subprocess.PIPE, check=True).stdout
    except FileNotFoundError:
        sys.exit("fontgen: pcf2bdf not found (Debian package pcf2bdf)")
    glyphs = {}
    lines = bdf.decode("latin-1").splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("STARTCHAR"):
            enc = adv = None
            bbx = None
            i += 1
            while not lines[i].startswith("BITMAP"):
                key, _, val = lines[i].partition(" ")
                if key == "ENCODING":
                    enc = int(val.split()[0])
                elif key == "DWIDTH":
                    adv = int(val.split()[0])
                elif key == "BBX":
                    bbx = [int(v) for v in val.split()]
                i += 1
            i += 1
            w, h, ox, oy = bbx
            rows = []
            for _ in range(h):
                bits = int(lines[i], 16)
                nbits = len(lines[i]) * 4
                rows.append([(bits >> (nbits - 1 - x)) & 1 for x in range(w)])
                i += 1
            if enc is not None and enc >= 0:
                g = Glyph(enc, adv, w, h, ox, oy, rows)
                g.source = os.path.basename(path_pcf).split(".")[0]
                glyphs[enc] = g
        i += 1
    return glyphs


def fits(g, line_height, base_line):
    return g.h == 0 or (g.oy >= -base_line and g.oy + g.h <= line_height - base_line)


def synth_ruble(p):
    """U+20BD from the face's P: a horizontal bar through the stem just under the bowl."""
    rows = [list(r) for r in p.rows]
    # The bowl's last row is the lowest row with ink right of the stem.
    bowl_bottom = max(i for i, r in enumerate(rows) if any(r[2:]))
    bar = min(bowl_bottom + 2, p.h - 2) if p.h >= 4 else p.h - 1
    bar = max(bar, bowl_bottom + 1)
    stem = next(x for x in range(p.w) if rows[bowl_bottom + 1][x]) if bowl_bottom + 1 < p.h else 0
    # The bar sticks out one pixel left of the stem, like the printed sign.
    w = p.w + 1
    rows = [[0] + r for r in rows]
    for x in range(0, min(w, stem + 1 + max(2, (p.w - stem) // 2 + 1))):
        rows[bar][x] = 1
    g = Glyph(RUBLE, p.adv, w, p.h, p.ox - 1, p.oy, rows)
    g.source = p.source + " (P with a bar)"
    return g.trimmed()


def build_face(name, cfg, font_dir, cache):
    def src(n):
        if n not in cache:
            cache[n] = load_bdf(os.path.join(font_dir, n + ".pcf.gz"))
        return cache[n]

    lh, bl = cfg["line_height"], cfg["base_line"]
    primary = src(cfg["primary"])
    out = []
    for cp in CODEPOINTS:
        g = primary.get(cp)
        g = g.trimmed() if g else None
        if g is None and cp == RUBLE:
            g = synth_ruble(primary[ord("P")].trimmed())
        if g is None:
            for s in cfg["second"]:
                cand = src(s).get(cp)
                if cand is None:
                    continue
                cand = cand.trimmed()
                if cfg.get("embolden_second") and s == cfg["second"][0]:
                    cand = cand.emboldened()
                if fits(cand, lh, bl):
                    g = cand
                    break
        if g is None:
            sys.exit("fontgen: %s: no source has U+%04X within the line box" % (name, cp))
        if not fits(g, lh, bl):
            sys.exit("fontgen: %s: U+%04X from %s does not fit the line box" % (name, cp, g.source))
        if g.w > 255 or g.h > 255 or g.adv > 255:
            sys.exit("fontgen: %s: U+%04X too large" % (name, cp))
        out.append(g)
    return out


def cmaps_for(glyphs):
    """Splits the glyphs (in code point order, ids from 1) into the planned maps."""
    maps = []
    gid = 1
    for kind, lo, hi in CMAP_PLAN:
        cps = [g.cp for g in glyphs if lo <= g.cp <= hi]
        if not cps:
            continue
        if kind == "tiny":
            assert cps == list(range(cps[0], cps[-1] + 1)), "gap in %x-%x" % (lo, hi)
            maps.append(dict(type=2, start=cps[0], length=len(cps), gid=gid, list=[]))
        else:
            maps.append(dict(type=3, start=cps[0], length=cps[-1] - cps[0] + 1, gid=gid,
                             list=[c - cps[0] for c in cps]))
        gid += len(cps)
    assert gid == len(glyphs) + 1
    return maps


def pack_bits(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i >> 3] |= 0x80 >> (i & 7)
    return bytes(out)


def glyph_bits(g):
    return [b for r in g.rows for b in r]


def char_comment(cp):
    if cp < 0x20 or cp == 0x7F:
        return ""
    ch = chr(cp)
    if ch in '\\"':
        ch = "\\" + ch
    if cp == 0x2A:  # keep "*/" out of comments
        return ' "*"'
    return ' "%s"' % ch


def write_c(name, glyphs, lh, bl, path, sources):
    maps = cmaps_for(glyphs)
    var = "lv_font_" + name
    o = []
    o.append("/* %s: 1 bpp bitmap font, line height %d, base line %d, %d glyphs." % (var, lh, bl, len(glyphs)))
    o.append(" * Generated by tools/fontgen/fontgen.py from %s; do not edit. */" % sources)
    o.append("")
    o.append('#include "lvgl.h"')
    o.append("")
    o.append("static LV_ATTRIBUTE_LARGE_CONST const uint8_t glyph_bitmap[] = {")
    index = []
    pos = 0
    for g in glyphs:
        data = pack_bits(glyph_bits(g))
        index.append(pos)
        pos += len(data)
        o.append("    /* U+%04X%s */" % (g.cp, char_comment(g.cp)))
        if data:
            o.append("    " + ", ".join("0x%02x" % b for b in data) + ",")
    o.append("};")
    o.append("")
    o.append("static const lv_font_fmt_txt_glyph_dsc_t glyph_dsc[] = {")
    o.append("    {.bitmap_index = 0, .adv_w = 0, .box_w = 0, .box_h = 0, .ofs_x = 0, .ofs_y = 0} /* id 0: none */,")
    for g, idx in zip(glyphs, index):
        o.append("    {.bitmap_index = %d, .adv_w = %d, .box_w = %d, .box_h = %d, .ofs_x = %d, .ofs_y = %d},"
                 % (idx, g.adv * 16, g.w, g.h, g.ox, g.oy))
    o.append("};")
    o.append("")
    for i, m in enumerate(maps):
        if m["list"]:
            o.append("static const uint16_t unicode_list_%d[] = {" % i)
            lst = m["list"]
            for k in range(0, len(lst), 8):
                o.append("    " + ", ".join("0x%x" % v for v in lst[k:k + 8]) + ",")
            o.append("};")
            o.append("")
    o.append("static const lv_font_fmt_txt_cmap_t cmaps[] = {")
    tname = {2: "LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY", 3: "LV_FONT_FMT_TXT_CMAP_SPARSE_TINY"}
    for i, m in enumerate(maps):
        ul = ("unicode_list_%d" % i) if m["list"] else "NULL"
        o.append("    {.range_start = 0x%x, .range_length = %d, .glyph_id_start = %d, .unicode_list = %s,"
                 % (m["start"], m["length"], m["gid"], ul))
        o.append("     .glyph_id_ofs_list = NULL, .list_length = %d, .type = %s},"
                 % (len(m["list"]), tname[m["type"]]))
    o.append("};")
    o.append("")
    o.append("static const lv_font_fmt_txt_dsc_t font_dsc = {")
    o.append("    .glyph_bitmap = glyph_bitmap,")
    o.append("    .glyph_dsc = glyph_dsc,")
    o.append("    .cmaps = cmaps,")
    o.append("    .kern_dsc = NULL,")
    o.append("    .kern_scale = 0,")
    o.append("    .cmap_num = %d," % len(maps))
    o.append("    .bpp = 1,")
    o.append("    .kern_classes = 0,")
    o.append("    .bitmap_format = LV_FONT_FMT_TXT_PLAIN,")
    o.append("};")
    o.append("")
    o.append("const lv_font_t %s = {" % var)
    o.append("    .get_glyph_dsc = lv_font_get_glyph_dsc_fmt_txt,")
    o.append("    .get_glyph_bitmap = lv_font_get_bitmap_fmt_txt,")
    o.append("    .release_glyph = NULL,")
    o.append("    .line_height = %d," % lh)
    o.append("    .base_line = %d," % bl)
    o.append("    .subpx = LV_FONT_SUBPX_NONE,")
    o.append("    .kerning = LV_FONT_KERNING_NONE,")
    o.append("    .underline_position = -1,")
    o.append("    .underline_thickness = 1,")
    o.append("    .dsc = &font_dsc,")
    o.append("    .fallback = NULL,")
    o.append("    .user_data = NULL,")
    o.append("};")
    with open(path, "w", newline="\n") as f:
        f.write("\n".join(o) + "\n")


class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def data(self):
        return pack_bits(self.bits)


def bits_unsigned(v):
    return max(1, v.bit_length())


def bits_signed(v):
    n = 1
    while not (-(1 << (n - 1)) <= v < (1 << (n - 1))):
        n += 1
    return n


def section(tag, body):
    import struct
    return struct.pack("<I", 8 + len(body)) + tag + body


def write_bin(glyphs, lh, bl, path):
    import struct
    maps = cmaps_for(glyphs)
    xy_bits = max([bits_signed(g.ox) for g in glyphs] + [bits_signed(g.oy) for g in glyphs])
    wh_bits = max([bits_unsigned(g.w) for g in glyphs] + [bits_unsigned(g.h) for g in glyphs])
    adv_bits = max(bits_unsigned(g.adv) for g in glyphs)

    # glyf: glyph 0 is empty; each glyph starts on a byte boundary.
    glyf = bytearray()
    offsets = [8]
    glyf_body = bytearray()
    empty = BitWriter()
    empty.put(0, adv_bits)
    empty.put(0, 2 * xy_bits + 2 * wh_bits)
    glyf_body += empty.data()
    for g in glyphs:
        offsets.append(8 + len(glyf_body))
        w = BitWriter()
        w.put(g.adv, adv_bits)
        w.put(g.ox & ((1 << xy_bits) - 1), xy_bits)
        w.put(g.oy & ((1 << xy_bits) - 1), xy_bits)
        w.put(g.w, wh_bits)
        w.put(g.h, wh_bits)
        w.bits += glyph_bits(g)
        glyf_body += w.data()
    glyf = section(b"glyf", bytes(glyf_body))
    loc32 = len(glyf) > 0xFFFF
    loca_body = struct.pack("<I", len(offsets)) + b"".join(
        struct.pack("<I" if loc32 else "<H", o) for o in offsets)
    loca = section(b"loca", loca_body)

    recs = bytearray()
    data = bytearray()
    data_base = 8 + 4 + 16 * len(maps)
    for m in maps:
        off = data_base + len(data) if m["list"] else 0
        recs += struct.pack("<IIHHHBB", off, m["start"], m["length"], m["gid"], len(m["list"]), m["type"], 0)
        for v in m["list"]:
            data += struct.pack("<H", v)
    while len(data) % 4:
        data += b"\0"
    cmap = section(b"cmap", struct.pack("<I", len(maps)) + bytes(recs) + bytes(data))

    ink = [g for g in glyphs if g.h]
    min_y = min(g.oy for g in ink)
    max_y = max(g.oy + g.h for g in ink)
    ascent = lh - bl
    head_body = struct.pack("<IHHHhHhHhhHHBBBBBBBBBBhH",
                            1, 3, lh, ascent, -bl, ascent, -bl, 0, min_y, max_y, 0, 0,
                            1 if loc32 else 0, 0, 0, 1, xy_bits, wh_bits, adv_bits, 0, 0, 0, -1, 1)
    assert len(head_body) == 40
    with open(path, "wb") as f:
        f.write(section(b"head", head_body) + cmap + loca + glyf)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--builtin-dir", default=os.path.join(REPO, "lib/lvgl_lite/src/font/builtin"))
    ap.add_argument("--card-dir", default=os.path.join(REPO, "assets/fonts"))
    ap.add_argument("--font-dir", default="/usr/share/fonts/X11/misc")
    ap.add_argument("--report", action="store_true", help="list glyphs taken from second sources")
    args = ap.parse_args()
    os.makedirs(args.builtin_dir, exist_ok=True)
    os.makedirs(args.card_dir, exist_ok=True)
    cache = {}
    for name, cfg in FACES.items():
        glyphs = build_face(name, cfg, args.font_dir, cache)
        lh, bl = cfg["line_height"], cfg["base_line"]
        if args.report:
            for g in glyphs:
                if g.source != cfg["primary"]:
                    print("%s U+%04X from %s" % (name, g.cp, g.source))
        if name in BUILTIN:
            srcs = sorted(set(g.source.split(" ")[0] for g in glyphs), key=lambda s: (s != cfg["primary"], s))
            write_c(name, glyphs, lh, bl, os.path.join(args.builtin_dir, "lv_font_%s.c" % name), ", ".join(srcs))
        write_bin(glyphs, lh, bl, os.path.join(args.card_dir, name + ".font"))


if __name__ == "__main__":
    main()
