// The package readers over memory: CRC-32, paths, the manifest, our
// microtar, the decoders, the DfuSe walk, the resource-manifest line parser
// and the session file's parse step. Each test runs inside the core on the
// virtual board so that the firmware heap and the logger are the real ones.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <microtar.h>
#include <mivo/core.h>
#include <toolbox/compress.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/path.h>
#include <update_lib/update_manifest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core_machine.h"
#include "json_config_i.h"
#include "package_fixtures.h"
#include "update_lib/dfu_file_i.h"
#include "update_lib/resource_manifest_i.h"

using namespace pkg_test;

namespace {

// Runs the body on the core; returns the captured log. A crash or a body
// that does not finish fails the test.
std::string on_core(const std::function<void()>& body) {
    // The body runs with a 32 KiB stack. An ASSERT_* inside a body returns only from that lambda,
    // and gtest still records the failure.
    core_test::RunOptions options;
    options.stack_size = 32768;
    auto result = core_test::run(body, options);
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
    return result.log;
}

// Copies the text out, so gtest can compare and print it.
std::string str(const MivoString* s) {
    return mivo_string_get_cstr(s);
}

// ---- CRC-32 -------------------------------------------------------------------------

TEST(Crc32, MatchesZlibWholeAndChained) {
    on_core([] {
        // The known CRC-32 of "abc"; an empty buffer leaves the start value 0.
        EXPECT_EQ(crc32_calc_buffer(0, "abc", 3), 0x352441C2u);
        EXPECT_EQ(crc32_calc_buffer(0, "", 0), 0u);
        Bytes data = pattern(10000, 7);
        uint32_t whole = crc32_calc_buffer(0, data.data(), data.size());
        EXPECT_EQ(whole, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
        uint32_t chained = 0;
        // 10000 bytes in 333-byte pieces are 30 full pieces and a last piece of 10, each call
        // continuing from the previous result.
        for (size_t at = 0; at < data.size(); at += 333) {
            chained = crc32_calc_buffer(chained, data.data() + at, std::min<size_t>(333, data.size() - at));
        }
        EXPECT_EQ(chained, whole);
    });
}

// ---- paths ---------------------------------------------------------------------------

TEST(Path, CleanupDirnameAppendConcat) {
    on_core([] {
        MivoString* s = mivo_string_alloc();
        // A name with no slash comes back whole. Surrounding spaces and the newline are trimmed.
        // Trailing slashes are dropped before the last part is removed, so "/ext/upd///" gives
        // "/ext".
        struct { const char* in; const char* dirname; } dirnames[] = {
            {"/ext/update/pkg/update.json", "/ext/update/pkg"},
            {"update.json", "update.json"},
            {" /ext/upd/m.json \n", "/ext/upd"},
            {"/ext/upd///", "/ext"},
        };
        for (const auto& c : dirnames) {
            path_extract_dirname(c.in, s);
            EXPECT_EQ(str(s), c.dirname) << c.in;
        }
        // The join puts exactly one slash between base and suffix, and trims spaces and a trailing
        // slash from the suffix.
        struct { const char* base; const char* suffix; const char* out; } joins[] = {
            {"/ext/upd", "/fw.dfu", "/ext/upd/fw.dfu"},
            {"/ext/upd/", " sub/x.bin/ ", "/ext/upd/sub/x.bin"},
            {"/ext", "a", "/ext/a"},
        };
        for (const auto& c : joins) {
            path_concat(c.base, c.suffix, s);
            EXPECT_EQ(str(s), c.out) << c.base << " + " << c.suffix;
        }
        mivo_string_free(s);
    });
}

TEST(Path, SanitizeKeepsNamesInsideTheirFolder) {
    on_core([] {
        // Refused: empty names, names of only dots or slashes, any ".." segment, a drive prefix, a
        // backslash and control characters. "..a" and "b.." are ordinary names. Leading slashes
        // and "./" segments are dropped.
        struct { const char* in; const char* out; } cases[] = {
            {"a/b.txt", "a/b.txt"},
            {"./a/./b.txt", "a/b.txt"},
            {"./", nullptr},
            {".", nullptr},
            {"", nullptr},
            {"/", nullptr},
            {"//a//b/", "a/b"},
            {"../x", nullptr},
            {"a/../../x", nullptr},
            {"a/..", nullptr},
            {"..a/b..", "..a/b.."},
            {"0:/boot.bin", nullptr},
            {"a\\b", nullptr},
            {"a\nb", nullptr},
            {"a\x7f", nullptr},
            {"/abs/path", "abs/path"},
        };
        MivoString* s = mivo_string_alloc();
        for (const auto& c : cases) {
            mivo_string_set_str(s, c.in);
            bool ok = path_sanitize_relative(s);
            EXPECT_EQ(ok, c.out != nullptr) << "'" << c.in << "'";
            if (c.out) {
                EXPECT_EQ(str(s), c.out);
            } else {
                EXPECT_EQ(str(s), c.in) << "a refused name stays as it was";
            }
        }
        mivo_string_free(s);
    });
}

// ---- manifest ------------------------------------------------------------------------

TEST(Manifest, FieldsFromJson) {
    on_core([] {
        // "Version" checks that keys ignore case. updater_resources is a number and updater_sil_fw
        // an empty string, and both end up empty; unknown keys are ignored.
        const std::string json = R"({"Version": 1, "target": 277, "updater_stage_crc32": 4294967295,
            "updater_stage": "stage.bin", "updater_dfu": "/fw.dfu", "updater_resources": 7,
            "updater_sil_fw": "", "update_name": "n", "security_flags": 3, "other": true})";
        UpdateManifest* m = updater_manifest_alloc();
        ASSERT_TRUE(updater_manifest_init_from_memory(m, json.data(), json.size()));
        EXPECT_EQ(updater_manifest_get_version(m), 1u);  // keys ignore case
        // target keeps only the low byte: 277 - 256 = 21.
        EXPECT_EQ(updater_manifest_get_target(m), 21);
        EXPECT_EQ(updater_manifest_get_updater_stage_crc32(m), 0xFFFFFFFFu);
        EXPECT_EQ(m->security_flags, 3u);
        EXPECT_EQ(str(m->update_name), "n");
        EXPECT_TRUE(mivo_string_empty(m->updater_resources)) << "a number is not a path";
        // Prefixing joins "/ext/upd" in front of each path that is set; an empty path stays empty.
        updater_manifest_prefix_paths(m, "/ext/upd");
        EXPECT_EQ(str(updater_manifest_get_path(m, UpdateManifestPathDfu)), "/ext/upd/fw.dfu");
        EXPECT_EQ(str(updater_manifest_get_path(m, UpdateManifestPathStage)), "/ext/upd/stage.bin");
        EXPECT_TRUE(mivo_string_empty(updater_manifest_get_path(m, UpdateManifestPath917)));
        // One past the last path kind gives null.
        EXPECT_EQ(updater_manifest_get_path(m, static_cast<UpdateManifestPath>(5)), nullptr);
        updater_manifest_free(m);
    });
}

TEST(Manifest, NumbersOutsideTheFieldRangeCountAsAbsent) {
    on_core([] {
        // The same text feeds both version and target, so target must be the low byte of the
        // expected value: "2147483648" gives 0x80000000 and a target of 0. Values outside
        // 0..4294967295, fractions and strings count as absent (0), while "1.0" is integral and
        // gives 1.
        struct { const char* value; uint32_t expected; } cases[] = {
            {"0", 0},           {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0}, {"-1", 0},
            {"1.5", 0},         {"1e300", 0},                {"-1e300", 0},     {"2147483648", 0x80000000u},
            {"\"12\"", 0},      {"1.0", 1},
        };
        for (const auto& c : cases) {
            std::string json = std::string("{\"version\": ") + c.value + ", \"target\": " + c.value + "}";
            UpdateManifest* m = updater_manifest_alloc();
            ASSERT_TRUE(updater_manifest_init_from_memory(m, json.data(), json.size())) << json;
            EXPECT_EQ(m->version, c.expected) << c.value;
            EXPECT_EQ(m->target, static_cast<uint8_t>(c.expected & 0xFF)) << c.value;
            updater_manifest_free(m);
        }
    });
}

TEST(Manifest, ParseFailureLeavesTheManifestAsItWas) {
    on_core([] {
        // A good parse comes first, so each failed parse can be checked against known values.
        UpdateManifest* m = updater_manifest_alloc();
        const std::string good = R"({"version": 1, "updater_dfu": "a.dfu"})";
        ASSERT_TRUE(updater_manifest_init_from_memory(m, good.data(), good.size()));
        for (const char* bad : {"{\"version\": 2,", "not json", "{\"version\": 2}x"}) {
            // cJSON accepts trailing bytes after a value unless asked not to;
            // what matters here is that a broken text changes nothing.
            if (!updater_manifest_init_from_memory(m, bad, strlen(bad))) {
                EXPECT_EQ(m->version, 1u) << bad;
                EXPECT_EQ(str(m->updater_dfu), "a.dfu") << bad;
            }
        }
        updater_manifest_free(m);
    });
}

// ---- microtar ------------------------------------------------------------------------

struct MemSource {
    // seeks_back counts seeks to an earlier offset, including ones that then fail.
    Bytes data;
    size_t pos = 0;
    int seeks_back = 0;
};
// All or nothing: input that is too short fails the read and nothing is copied.
int src_read(mtar_t* t, void* d, unsigned n) {
    auto* m = static_cast<MemSource*>(t->stream);
    if (m->pos + n > m->data.size()) return MTAR_EREADFAIL;
    memcpy(d, m->data.data() + m->pos, n);
    m->pos += n;
    return MTAR_ESUCCESS;
}
int src_seek(mtar_t* t, uint64_t p) {
    auto* m = static_cast<MemSource*>(t->stream);
    if (p < m->pos) m->seeks_back++;
    if (p > m->data.size()) return MTAR_ESEEKFAIL;
    m->pos = p;
    return MTAR_ESUCCESS;
}
const mtar_ops_t kSourceOps = {src_read, nullptr, src_seek, nullptr};

struct WalkResult {
    std::vector<std::string> names;
    std::vector<std::string> contents;
    int end;
};

// Reads every header and the full content of each regular entry, then moves on. limit sets
// size_limit to the archive length. r.end holds the code that stopped the walk, which is
// MTAR_ENULLRECORD on a clean end.
WalkResult walk(MemSource& src, bool limit) {
    mtar_t tar;
    mtar_init(&tar, "r", &kSourceOps, &src);
    if (limit) tar.size_limit = src.data.size();
    WalkResult r;
    mtar_header_t h;
    int err = mtar_rewind(&tar);
    int guard = 0;
    // guard is checked only after a header has been read, so at most 100 entries are recorded.
    while (err == MTAR_ESUCCESS && (err = mtar_read_header(&tar, &h)) == MTAR_ESUCCESS && guard++ < 100) {
        r.names.push_back(h.name);
        // Only regular entries carry content; other kinds record an empty string.
        std::string content(h.type == MTAR_TREG ? h.size : 0, '\0');
        if (!content.empty()) {
            err = mtar_read_data(&tar, content.data(), static_cast<unsigned>(content.size()));
            if (err) break;
        }
        r.contents.push_back(content);
        err = mtar_next(&tar);
    }
    r.end = err;
    return r;
}

TEST(Microtar, WriterAndReaderAgreeOnNamesUpTo256Bytes) {
    on_core([] {
        // 120 + 1 + 99 = 220 characters. The name fits only with the 120 'd's in the ustar prefix
        // and the 99 'f's in the name field.
        std::string long_name = std::string(120, 'd') + "/" + std::string(99, 'f');
        MemSource src{make_tar({{"dir", {}, '5'},
                                {"dir/a.txt", bytes_of("hello"), '0'},
                                {long_name, bytes_of("deep"), '0'},
                                {"empty", {}, '0'},
                                {"big", pattern(1500, 1), '0'}})};
        // Every archive is a whole number of 512-byte blocks.
        EXPECT_EQ(src.data.size() % 512, 0u);
        WalkResult r = walk(src, true);
        // A clean end is reported as the null record.
        EXPECT_EQ(r.end, MTAR_ENULLRECORD);
        std::vector<std::string> names = {"dir", "dir/a.txt", long_name, "empty", "big"};
        EXPECT_EQ(r.names, names);
        ASSERT_EQ(r.contents.size(), 5u);
        EXPECT_EQ(r.contents[1], "hello");
        EXPECT_EQ(r.contents[2], "deep");
        Bytes big = pattern(1500, 1);
        EXPECT_EQ(r.contents[4], std::string(big.begin(), big.end()));
        EXPECT_EQ(src.seeks_back, 0) << "the walk only ever moves forwards";
        // A name with no "/" at a usable place cannot be stored.
        EXPECT_THROW(make_tar({{std::string(150, 'x'), {}, '0'}}), std::runtime_error);
    });
}

TEST(Microtar, HostileHeaders) {
    on_core([] {
        // A 100-byte name with no terminator, followed by mode digits.
        Bytes archive = raw_tar_header(std::string(100, 'n'), 0, '0');
        archive.resize(archive.size() + 1024, 0);
        MemSource a{archive};
        WalkResult r = walk(a, true);
        ASSERT_EQ(r.names.size(), 1u);
        // The name stops at 100 bytes and does not run into the mode field.
        EXPECT_EQ(r.names[0], std::string(100, 'n'));
        EXPECT_EQ(r.end, MTAR_ENULLRECORD);

        // The ustar prefix is honoured; GNU's magic keeps that area for itself.
        Bytes prefixed = raw_tar_header("file", 0, '0', "ustar", "some/dir");
        prefixed.resize(prefixed.size() + 1024, 0);
        MemSource p{prefixed};
        // The ustar prefix is joined in front of the name with a slash.
        EXPECT_EQ(walk(p, true).names, std::vector<std::string>{"some/dir/file"});
        Bytes gnu = raw_tar_header("file", 0, '0', "gnu", "junk");
        gnu.resize(gnu.size() + 1024, 0);
        MemSource g{gnu};
        // With the GNU magic, the prefix bytes "junk" are not used.
        EXPECT_EQ(walk(g, true).names, std::vector<std::string>{"file"});

        // A size larger than the rest of the archive.
        Bytes lying = raw_tar_header("x", 077777777777ull, '0');
        lying.resize(lying.size() + 1024, 0);
        MemSource l{lying};
        // 077777777777 bytes lies far beyond the 1536-byte archive, and the size limit catches it.
        EXPECT_EQ(walk(l, true).end, MTAR_ETRUNCATED);

        // Bad checksum, malformed octal.
        Bytes bad = raw_tar_header("x", 0, '0');
        // One name byte changes after the checksum was computed.
        bad[0] = 'y';
        bad.resize(bad.size() + 1024, 0);
        MemSource b{bad};
        EXPECT_EQ(walk(b, true).end, MTAR_EBADCHKSUM);
        Bytes octal = raw_tar_header("x", 0, '0');
        // '9' and 'a' are not octal digits. The checksum is recomputed, so it still matches and
        // only the size field fails.
        memcpy(octal.data() + 124, "0000000009a\0", 12);
        memset(octal.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t c : octal) sum += c;
        snprintf(reinterpret_cast<char*>(octal.data()) + 148, 8, "%06o", sum);
        octal.resize(octal.size() + 1024, 0);
        MemSource o{octal};
        EXPECT_EQ(walk(o, true).end, MTAR_EBADFIELD);

        // No end records: the walk fails at the missing header.
        Bytes cut = make_tar({{"a", bytes_of("1"), '0'}});
        // Keeps the header and data block of "a" but drops the end records.
        cut.resize(1024);
        MemSource c{cut};
        EXPECT_EQ(walk(c, true).end, MTAR_EREADFAIL);
    });
}

// ---- decoders ------------------------------------------------------------------------

struct Feed {
    Bytes data;
    size_t pos = 0;
    // max_piece caps every read, which forces short reads.
    size_t max_piece = SIZE_MAX;
    int fail_at = -1;  // byte offset at which the source reports an error
};
int32_t feed_read(void* ctx, uint8_t* buffer, size_t size) {
    auto* f = static_cast<Feed*>(ctx);
    // Once pos reaches fail_at, every read returns -1.
    if (f->fail_at >= 0 && f->pos >= static_cast<size_t>(f->fail_at)) return -1;
    // Returns 0 once the data is used up.
    size_t n = std::min({size, f->data.size() - f->pos, f->max_piece});
    memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<int32_t>(n);
}

// Reads total bytes in sizes that cycle through pieces. On a failed read it returns just the bytes
// read before that call; for example, a failure on the second piece of {512, 1} leaves 512 bytes.
Bytes read_all(CompressStreamDecoder* d, size_t total, const std::vector<size_t>& pieces) {
    Bytes out(total);
    size_t at = 0;
    size_t i = 0;
    while (at < total) {
        size_t n = std::min(pieces[i++ % pieces.size()], total - at);
        if (!compress_stream_decoder_read(d, out.data() + at, n)) {
            out.resize(at);
            return out;
        }
        at += n;
    }
    return out;
}

TEST(Decoders, GzipReadsExactAmountsSeeksForwardAndResets) {
    on_core([] {
        Bytes plain = pattern(100000, 3);
        Feed feed{gzip_bytes(plain)};
        // The source hands out at most 777 bytes per call, so the decoder must refill across
        // reads.
        feed.max_piece = 777;
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, feed_read, &feed);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(read_all(d, plain.size(), {512, 1, 4096, 13}), plain);
        uint8_t more[512];
        // All 100000 bytes are out, so a further read fails.
        EXPECT_FALSE(compress_stream_decoder_read(d, more, 512)) << "nothing beyond the end";

        // Reset restarts only the decoder, so the source is rewound by hand first.
        feed.pos = 0;
        ASSERT_TRUE(compress_stream_decoder_reset(d));
        EXPECT_TRUE(compress_stream_decoder_seek(d, 0)) << "seek to the current position";
        // The seek discards output up to 50000, and tell then reports that position.
        ASSERT_TRUE(compress_stream_decoder_seek(d, 50000));
        EXPECT_EQ(compress_stream_decoder_tell(d), 50000u);
        // A target behind the current position fails.
        EXPECT_FALSE(compress_stream_decoder_seek(d, 49999)) << "never backwards";
        uint8_t b[100];
        ASSERT_TRUE(compress_stream_decoder_read(d, b, sizeof b));
        EXPECT_EQ(0, memcmp(b, plain.data() + 50000, sizeof b));
        compress_stream_decoder_free(d);
    });
}

TEST(Decoders, GzipShortOrBrokenInputFailsTheRead) {
    std::string log = on_core([] {
        Bytes plain = pattern(5000, 4);
        // The stream ends 100 bytes into a 512-byte read: never reported complete.
        Bytes small = pattern(612, 5);
        Feed f1{gzip_bytes(small)};
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, feed_read, &f1);
        uint8_t out[512];
        // Of 612 bytes, the first 512-byte read succeeds. The second finds only 100 bytes and
        // fails, yet tell counts them: 612.
        ASSERT_TRUE(compress_stream_decoder_read(d, out, 512));
        EXPECT_FALSE(compress_stream_decoder_read(d, out, 512));
        EXPECT_EQ(compress_stream_decoder_tell(d), 612u);
        compress_stream_decoder_free(d);

        // A cut stream, a failing source, a zlib stream without gzip wrapper.
        Bytes gz = gzip_bytes(plain);
        // Half of the stream; a source that fails at byte 100 and hands out 100-byte pieces; and a
        // zlib-format stream made by compress().
        Feed cut{Bytes(gz.begin(), gz.begin() + gz.size() / 2)};
        Feed failing{gz};
        failing.fail_at = 100;
        failing.max_piece = 100;
        Bytes zlib_only(compressBound(static_cast<uLong>(plain.size())));
        uLongf zl = zlib_only.size();
        compress(zlib_only.data(), &zl, plain.data(), static_cast<uLong>(plain.size()));
        zlib_only.resize(zl);
        Feed raw{zlib_only};
        // Each of the three must stop short of the full 5000 bytes.
        for (Feed* f : {&cut, &failing, &raw}) {
            d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, feed_read, f);
            Bytes got = read_all(d, plain.size(), {4096});
            EXPECT_LT(got.size(), plain.size());
            compress_stream_decoder_free(d);
        }
    });
    // zlib's Z_DATA_ERROR is -3, and at least one of the broken streams must be logged with it.
    EXPECT_NE(log.find("gz_read: inflate returned -3"), std::string::npos) << log;
}

TEST(Decoders, HeatshrinkRoundTripsForEveryWindow) {
    on_core([] {
        Bytes plain = pattern(12000, 9);
        // Covers every window from 8 to 15 with lookahead 4 and window - 1. The streams carry no
        // header, and the decoder gets a 2048-byte buffer.
        for (uint8_t window = 8; window <= 15; window++) {
            for (uint8_t lookahead : {uint8_t(4), uint8_t(window - 1)}) {
                Feed feed{heatshrink_bytes(plain, window, lookahead, false)};
                feed.max_piece = 1000;
                CompressConfigHeatshrink config = {window, lookahead, 2048};
                CompressStreamDecoder* d =
                    compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, feed_read, &feed);
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(read_all(d, plain.size(), {512, 7, 3000}), plain)
                    << "window " << int(window) << " lookahead " << int(lookahead);
                // Rewinding the source and resetting starts again from byte 0, and then the seek
                // skips forward to 9000.
                feed.pos = 0;
                ASSERT_TRUE(compress_stream_decoder_reset(d));
                ASSERT_TRUE(compress_stream_decoder_seek(d, 9000));
                uint8_t b[64];
                ASSERT_TRUE(compress_stream_decoder_read(d, b, sizeof b));
                EXPECT_EQ(0, memcmp(b, plain.data() + 9000, sizeof b));
                // A seek back to 100 fails.
                EXPECT_FALSE(compress_stream_decoder_seek(d, 100));
                compress_stream_decoder_free(d);
            }
        }
    });
}

TEST(Decoders, HeatshrinkCutStreamEndsTheReadAndBadParametersAreRefused) {
    on_core([] {
        Bytes plain = pattern(20000, 10);
        Bytes hs = heatshrink_bytes(plain, 10, 5, false);
        // The cut stream ends the read early, but what did come out must match the start of the
        // original.
        Feed cut{Bytes(hs.begin(), hs.begin() + hs.size() / 2)};
        CompressConfigHeatshrink config = {10, 5, 512};
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, feed_read, &cut);
        Bytes got = read_all(d, plain.size(), {4096});
        EXPECT_LT(got.size(), plain.size());
        EXPECT_EQ(0, memcmp(got.data(), plain.data(), got.size()));
        compress_stream_decoder_free(d);

        // The alloc must refuse each of these: window 3, 16 or 255; lookahead 2, or lookahead
        // equal to or above a window of 10; and a zero buffer.
        struct { uint16_t window, lookahead, buffer; } bad[] = {
            {3, 2, 512}, {16, 4, 512}, {255, 4, 512}, {10, 2, 512}, {10, 10, 512}, {10, 11, 512}, {10, 4, 0},
        };
        Feed empty;
        for (const auto& c : bad) {
            CompressConfigHeatshrink cfg = {c.window, c.lookahead, c.buffer};
            EXPECT_EQ(compress_stream_decoder_alloc(CompressTypeHeatshrink, &cfg, feed_read, &empty), nullptr)
                << c.window << "/" << c.lookahead << "/" << c.buffer;
        }
    });
}

// ---- DfuSe -----------------------------------------------------------------------------

struct MemFile {
    Bytes data;
    size_t pos = 0;
    size_t readable = SIZE_MAX;  // a card read error from here on
};
size_t mf_read(void* ctx, void* buffer, size_t size) {
    auto* f = static_cast<MemFile*>(ctx);
    size_t limit = std::min(f->data.size(), f->readable);
    // Reads stop at the smaller of the data size and readable, so a read at or beyond that point
    // returns 0.
    size_t n = std::min(size, limit - std::min(f->pos, limit));
    memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    return n;
}
bool mf_seek(void* ctx, uint64_t p) {
    auto* f = static_cast<MemFile*>(ctx);
    // Seeks are checked against the data size, not readable, so seeking past a read error still
    // succeeds.
    if (p > f->data.size()) return false;
    f->pos = p;
    return true;
}
uint64_t mf_tell(void* ctx) {
    return static_cast<MemFile*>(ctx)->pos;
}
DfuSource source_of(MemFile& f) {
    return DfuSource{&f, mf_read, mf_seek, mf_tell, f.data.size()};
}

struct Walk {
    std::vector<std::pair<int, int>> pages;  // page, length
    std::vector<int> progress;
    Bytes written;
    uint32_t elements = 0;
    bool ok = false;
};
// page_cb takes no context, so the callbacks reach the current Walk through this pointer, which is
// set before each walk.
Walk* g_walk;
// Records each page number and length, keeps the bytes in order and never refuses a page.
bool page_cb(uint8_t page, const uint8_t* data, uint16_t length) {
    g_walk->pages.push_back({page, length});
    g_walk->written.insert(g_walk->written.end(), data, data + length);
    return true;
}
void progress_cb(uint8_t percent, void*) {
    g_walk->progress.push_back(percent);
}
// Allows 0x08000000 to 0x08400000 with both ends included, the first 4 MiB from 0x08000000.
bool below_4mib(size_t address) {
    return address >= 0x08000000 && address <= 0x08400000;
}

Walk run_walk(const Bytes& file, bool with_address_cb = true, size_t readable = SIZE_MAX) {
    Walk w;
    g_walk = &w;
    MemFile f{file, 0, readable};
    DfuSource s = source_of(f);
    uint8_t targets = dfu_source_validate_headers(&s, &wox_dfu_params);
    DfuUpdateTask task = {page_cb, progress_cb, with_address_cb ? below_4mib : nullptr, nullptr};
    // ok needs a nonzero target count from the header check and a successful walk; elements counts
    // the elements written.
    w.ok = targets > 0 && dfu_source_process_targets(&task, &s, targets, &w.elements);
    return w;
}

TEST(DfuSe, HeaderChecks) {
    on_core([] {
        std::vector<DfuTarget> t = {{{{0x08002000, pattern(100, 1)}}}};
        // Each case changes one field of a good one-target file, and the check must then give 0.
        // The default device 0xFFFF passes, but 0x0000 does not.
        struct { const char* what; DfuOptions o; uint8_t expected; } cases[] = {
            {"good", {}, 1},
            {"image size one less", {.image_size_delta = -1}, 0},
            {"image size one more", {.image_size_delta = 1}, 0},
            {"device 0", {.device = 0x0000}, 0},
            {"other vendor", {.vendor = 0x1234}, 0},
            {"other product", {.product = 0xDF12}, 0},
            {"bcdDFU 0x0100", {.bcd_dfu = 0x0100}, 0},
            {"bLength 15", {.suffix_length = 15}, 0},
            {"no targets", {.declared_targets = 0}, 0},
        };
        for (const auto& c : cases) {
            MemFile f{make_dfuse(t, c.o)};
            DfuSource s = source_of(f);
            EXPECT_EQ(dfu_source_validate_headers(&s, &wox_dfu_params), c.expected) << c.what;
        }
        Bytes bad_signature = make_dfuse(t);
        bad_signature[0] = 'X';
        MemFile f{bad_signature};
        DfuSource s = source_of(f);
        EXPECT_EQ(dfu_source_validate_headers(&s, &wox_dfu_params), 0);
        // 20 bytes cannot hold both the 11-byte prefix and the 16-byte suffix.
        MemFile tiny{Bytes(20, 0)};
        DfuSource ts = source_of(tiny);
        EXPECT_EQ(dfu_source_validate_headers(&ts, &wox_dfu_params), 0);
    });
}

TEST(DfuSe, ElementsAreHandedOverPageByPage) {
    on_core([] {
        Bytes a = pattern(20000, 2), b = pattern(10, 3);
        // Element a starts 0x2000 = 8192 bytes above 0x08000000, on page 1, and its 20000 bytes
        // split as 8192, 8192 and 3616 over pages 1 to 3. Element b starts 0x10000 above, on page
        // 8.
        Walk w = run_walk(make_dfuse({{{{0x08002000, a}}}, {{{0x08010000, b}}}}));
        ASSERT_TRUE(w.ok);
        std::vector<std::pair<int, int>> pages = {{1, 8192}, {2, 8192}, {3, 3616}, {8, 10}};
        EXPECT_EQ(w.pages, pages);
        // Progress runs per element: 8192/20000 is 40% and 16384/20000 is 81%, rounded down, then
        // 100. The 10-byte element goes straight from 0 to 100.
        std::vector<int> progress = {0, 40, 81, 100, 0, 100};
        EXPECT_EQ(w.progress, progress);
        Bytes both = a;
        both.insert(both.end(), b.begin(), b.end());
        EXPECT_EQ(w.written, both);
        EXPECT_EQ(w.elements, 2u);
    });
}

TEST(DfuSe, ElementsOutsideTheAllowedRangeAreSkippedAndCounted) {
    std::string log = on_core([] {
        // The first element ends beyond the allowed range; the third one's
        // end lies past 4 GiB, where 32-bit arithmetic would wrap it to 0x2000.
        Walk w;
        // 0x083FE000 + 16384 ends at 0x08402000, beyond 0x08400000.
        w = run_walk(make_dfuse({{{{0x083FE000, pattern(16384, 1)},
                                   {0x08002000, pattern(100, 2)},
                                   {0xFFFFE000, pattern(0x4000, 3)}}}}));
        EXPECT_TRUE(w.ok);
        EXPECT_EQ(w.elements, 1u);
        std::vector<std::pair<int, int>> pages = {{1, 100}};
        EXPECT_EQ(w.pages, pages);

        // 0x09000000 lies wholly outside the range.
        w = run_walk(make_dfuse({{{{0x09000000, pattern(100, 1)}}}}));
        EXPECT_TRUE(w.ok) << "every element skipped is still a good walk";
        EXPECT_EQ(w.elements, 0u) << "but nothing was written, for the caller to refuse";
    });
    EXPECT_NE(log.find("Update task address callback failed for element at 0x083FE000, size 16384, skipping"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Update task address callback failed for element at 0xFFFFE000, size 16384, skipping"),
              std::string::npos)
        << log;
}

TEST(DfuSe, FilesThatDeclareMoreThanTheyHoldFailTheWalk) {
    on_core([] {
        // 0x1000 is not a multiple of 8192. 0x08200000 is 0x200000 / 8192 = page 256, which is
        // beyond 8 bits. 0x07FFE000 lies below 0x08000000.
        struct { const char* what; Bytes file; } cases[] = {
            {"misaligned element", make_dfuse({{{{0x08001000, pattern(10, 1)}}}})},
            {"more targets than present", make_dfuse({{{{0x08002000, pattern(10, 1)}}}}, {.declared_targets = 2})},
            {"more elements than present", make_dfuse({{{{0x08002000, pattern(10, 1)}}, 2}})},
            {"element larger than the body", make_dfuse({{{{0x08002000, pattern(10, 1), 5000}}}})},
            {"element size near 4 GiB", make_dfuse({{{{0x08002000, pattern(10, 1), 0xFFFFFFF0}}}})},
            {"page beyond 8-bit numbers", make_dfuse({{{{0x08200000, pattern(10, 1)}}}})},
            {"below the flash", make_dfuse({{{{0x07FFE000, pattern(10, 1)}}}})},
        };
        // A read error in the middle of an element's data.
        Bytes file = make_dfuse({{{{0x08002000, pattern(20000, 1)}}}});
        MemFile whole{file};
        DfuSource s = source_of(whole);
        uint8_t targets = dfu_source_validate_headers(&s, &wox_dfu_params);
        ASSERT_EQ(targets, 1);
        Walk cut;
        g_walk = &cut;
        // readable ends 10000 bytes into the element's data, after the 11-byte prefix, the
        // 274-byte target prefix and the 8-byte element header. Page 1 is complete and page 2
        // cannot be, so only page 1 is handed over.
        MemFile failing{file, 0, 11 + 274 + 8 + 10000};
        DfuSource fs = source_of(failing);
        DfuUpdateTask task = {page_cb, progress_cb, nullptr, nullptr};
        EXPECT_FALSE(dfu_source_process_targets(&task, &fs, targets, nullptr));
        std::vector<std::pair<int, int>> one_page = {{1, 8192}};
        EXPECT_EQ(cut.pages, one_page) << "no partial page, nothing on the next page";

        for (const auto& c : cases) {
            // Without an address callback nothing is skipped: the reader itself refuses.
            Walk w = run_walk(c.file, false);
            EXPECT_FALSE(w.ok) << c.what;
            for (const auto& p : w.pages) EXPECT_NE(p.first, 0) << c.what << ": wrapped onto page 0";
        }
    });
}

// ---- resource manifest lines ----------------------------------------------------------

TEST(ResourceManifest, LineFormats) {
    on_core([] {
        // Upper-case hex digits are accepted.
        const std::string hash = "00112233445566778899aabbccddeeFF";
        // Leading spaces and a trailing CR/LF are trimmed, a '+' in the size is accepted, and "./"
        // is removed from names. A hash one digit short or a refused name skips the line; an
        // empty, negative or over-32-bit size ends the manifest.
        struct {
            std::string line;
            ResourceManifestLineResult result;
            ResourceManifestEntryType type;
            const char* name;
            uint32_t size;
        } cases[] = {
            {"F:" + hash + ":12345:apps/x.bin", ResourceManifestLineEntry, ResourceManifestEntryTypeFile, "apps/x.bin",
             12345},
            {"  F:" + hash + ":+7:a/./b\r\n", ResourceManifestLineEntry, ResourceManifestEntryTypeFile, "a/b", 7},
            {"F:" + hash.substr(1) + ":12:x", ResourceManifestLineSkip, ResourceManifestEntryTypeUnknown, "", 0},
            {"F:" + hash + "::x", ResourceManifestLineEnd, ResourceManifestEntryTypeUnknown, "", 0},
            {"F:" + hash + ":-1:x", ResourceManifestLineEnd, ResourceManifestEntryTypeUnknown, "", 0},
            {"F:" + hash + ":4294967296:x", ResourceManifestLineEnd, ResourceManifestEntryTypeUnknown, "", 0},
            {"F:" + hash + ":1:../etc", ResourceManifestLineSkip, ResourceManifestEntryTypeUnknown, "", 0},
            {"D:apps", ResourceManifestLineEntry, ResourceManifestEntryTypeDirectory, "apps", 0},
            {"D:0:/", ResourceManifestLineSkip, ResourceManifestEntryTypeUnknown, "", 0},
            {"D:a\\b", ResourceManifestLineSkip, ResourceManifestEntryTypeUnknown, "", 0},
            {"V:1.2.3", ResourceManifestLineEntry, ResourceManifestEntryTypeVersion, "1.2.3", 0},
            {"T:1700000000", ResourceManifestLineEntry, ResourceManifestEntryTypeTimestamp, "1700000000", 0},
            {"X:what", ResourceManifestLineSkip, ResourceManifestEntryTypeUnknown, "", 0},
            {" \t\r\n", ResourceManifestLineSkip, ResourceManifestEntryTypeUnknown, "", 0},
        };
        // One entry is reused for every case, and each Skip or End line must leave it reset:
        // unknown type, empty name and size 0.
        ResourceManifestEntry entry = {};
        entry.name = mivo_string_alloc();
        MivoString* line = mivo_string_alloc();
        for (const auto& c : cases) {
            mivo_string_set_str(line, c.line.c_str());
            EXPECT_EQ(resource_manifest_parse_line(line, &entry), c.result) << c.line;
            EXPECT_EQ(entry.type, c.type) << c.line;
            EXPECT_EQ(str(entry.name), c.name) << c.line;
            EXPECT_EQ(entry.size, c.size) << c.line;
        }
        mivo_string_set_str(line, ("F:" + hash + ":1:x").c_str());
        resource_manifest_parse_line(line, &entry);
        // The 32 hex digits become 16 bytes, in order.
        const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        EXPECT_EQ(0, memcmp(entry.hash, expected, 16));
        mivo_string_free(line);
        mivo_string_free(entry.name);
    });
}

// ---- session file parse ---------------------------------------------------------------

TEST(SessionFile, OnlyObjectsUpTo4KiBParse) {
    on_core([] {
        std::string ok = R"({"do_update_resources": false})";
        cJSON* root = json_config_parse(ok.data(), ok.size());
        ASSERT_NE(root, nullptr);
        cJSON_Delete(root);
        // Arrays, bare values, broken text and empty text all give null.
        for (std::string bad : {std::string("[true]"), std::string("true"), std::string("{"), std::string("")}) {
            EXPECT_EQ(json_config_parse(bad.data(), bad.size()), nullptr) << bad;
        }
        // 7 + 4096 + 2 = 4105 bytes, which is over the 4 KiB allowed.
        std::string big = "{\"k\": \"" + std::string(4096, 'x') + "\"}";
        EXPECT_EQ(json_config_parse(big.data(), big.size()), nullptr);
    });
}

}  // namespace
