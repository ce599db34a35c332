// The package readers over files on the card, through the storage service on
// the virtual board: pointer file and manifest checks, the session file,
// streams, the resource manifest, tar extraction and the DfuSe file.
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <mivo_hal/mivo_hal_version.h>
#include <storage/storage.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/stream/buffered_file_stream.h>
#include <toolbox/stream/file_stream.h>
#include <toolbox/tar/tar_archive.h>
#include <update_lib/dfu_file.h>
#include <update_lib/resource_manifest.h>
#include <update_lib/update_config.h>
#include <updater_session/json_config.h>
#include <updater_session/session_config.h>

#include <cstring>
#include <string>
#include <vector>

#include "package_fixtures.h"
#include "storage_harness.h"

using pkg_test::Bytes;
using pkg_test::bytes_of;
using storage_test::CardImage;

namespace {

class PackageCardTest : public ::testing::Test {
protected:
    void SetUp() override { card_.create_product(); }
    // Returns the whole result so a test can search its log afterwards. The stop-reason check is
    // an EXPECT rather than an ASSERT, so the log checks that follow still run when the board
    // stopped some other way.
    storage_test::Result run(const std::function<void(Storage*)>& body) {
        auto result = storage_test::run(&card_, body);
        EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
        return result;
    }
    // One card per test instance, created in SetUp and handed to every run call. Files written by
    // one run body stay on it for the rest of that test.
    CardImage card_;
};

// Reports whether the write succeeded, which is why callers wrap every put in ASSERT_TRUE.
bool put(Storage* storage, const char* path, const Bytes& data) {
    return storage_test::write_file(storage, path, data);
}
// The text overload goes through bytes_of, so a std::string is stored byte for byte with no
// terminator added.
bool put(Storage* storage, const char* path, const std::string& text) {
    return put(storage, path, bytes_of(text));
}
// Builds the string from the byte range, so embedded zero bytes are kept and a missing file gives
// whatever read_file returns for it.
std::string text_of(Storage* storage, const char* path) {
    Bytes b = storage_test::read_file(storage, path);
    return std::string(b.begin(), b.end());
}
// Only FSE_OK counts as present, so any stat error, not-exist included, reads as absent. The check
// works for folders as well as files.
bool exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK;
}

// Plain substring search, used on the board log collected by run.
bool contains(const std::string& log, const std::string& what) {
    return log.find(what) != std::string::npos;
}

// ---- pointer file and manifest ----------------------------------------------------

TEST_F(PackageCardTest, PointerFileAndManifestChecks) {
    // The pointer-file steps depend on their order: first no file, then an empty one, then a valid
    // path, each put replacing the previous content.
    auto r = run([](Storage* storage) {
        MivoString* path = mivo_string_alloc();
        // A fresh product card has no pointer file, so the read fails. The open error is checked
        // in the log at the end of the test.
        EXPECT_FALSE(update_config_read_pointer_file(storage, path));  // no pointer file
        ASSERT_TRUE(put(storage, UPDATE_POINTER_FILE_PATH, std::string()));
        EXPECT_FALSE(update_config_read_pointer_file(storage, path));  // empty
        ASSERT_TRUE(put(storage, UPDATE_POINTER_FILE_PATH, std::string("/ext/pkg/good.json\n")));
        ASSERT_TRUE(update_config_read_pointer_file(storage, path));
        // The trailing line feed is kept in the path, and the load at the end of this body relies
        // on that.
        EXPECT_STREQ(mivo_string_get_cstr(path), "/ext/pkg/good.json\n") << "taken as it is";

        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/pkg"));
        Bytes stage = pkg_test::pattern(3000, 1);
        ASSERT_TRUE(put(storage, "/ext/pkg/updater.bin", stage));
        // The stage CRC is seeded with 0. The manifests embed it as a decimal number, so flipping
        // its low bit with crc ^ 1 gives a value that cannot match.
        const uint32_t crc = crc32_calc_buffer(0, stage.data(), stage.size());
        // Taken from the emulated board, so a manifest built with this target matches and target +
        // 1 does not.
        const unsigned target = mivo_hal_version_get_hw_target();
        // Builds manifest JSON. extra goes just before the closing brace, so it must begin with a
        // comma. An empty stage_path produces "updater_stage": "".
        auto manifest = [&](const std::string& extra, unsigned version, unsigned tgt, uint32_t c,
                            const char* stage_path) {
            std::string s = "{\"version\": " + std::to_string(version) + ", \"target\": " + std::to_string(tgt) +
                            ", \"updater_stage_crc32\": " + std::to_string(c) + ", \"updater_stage\": \"" +
                            stage_path + "\"" + extra + "}";
            return s;
        };
        // good also names a DFU file and serves as the base for the two size-boundary cases.
        std::string good = manifest(", \"updater_dfu\": \"/fw.dfu\"", 1, target, crc, "updater.bin");
        std::string exact = good;
        // Spaces are inserted before the final brace so the total length becomes exactly
        // UPDATE_MANIFEST_MAX_SIZE. For a max of M and a good length of g, M − g spaces give
        // length M. This needs g ≤ M for the size_t subtraction.
        exact.insert(exact.size() - 1, std::string(UPDATE_MANIFEST_MAX_SIZE - good.size(), ' '));
        std::string over = good;
        // One more space than exact gives length M + 1, which the table expects to be rejected.
        // Together with exact this pins the limit at M inclusive.
        over.insert(over.size() - 1, std::string(UPDATE_MANIFEST_MAX_SIZE + 1 - good.size(), ' '));
        // In the expectations a missing version counts as outdated (the log reports "got 0"), a
        // target off by 256 passes while one off by 1 fails, and an empty or absent stage file is
        // StageMissing.
        struct {
            const char* name;
            std::string content;
            UpdateConfigValidation expected;
        } cases[] = {
            {"good.json", good, UpdateConfigValidationOK},
            {"exact.json", exact, UpdateConfigValidationOK},
            {"over.json", over, UpdateConfigValidationManifestInvalid},
            {"empty.json", "", UpdateConfigValidationManifestInvalid},
            {"broken.json", "{\"version\": 1,", UpdateConfigValidationManifestInvalid},
            {"noversion.json", "{\"target\": " + std::to_string(target) + "}",
             UpdateConfigValidationOutdatedManifestVersion},
            {"v2.json", manifest("", 2, target, crc, "updater.bin"), UpdateConfigValidationOutdatedManifestVersion},
            {"target.json", manifest("", 1, target + 1, crc, "updater.bin"), UpdateConfigValidationTargetMismatch},
            {"target256.json", manifest("", 1, target + 256, crc, "updater.bin"), UpdateConfigValidationOK},
            {"nostage.json", manifest("", 1, target, crc, ""), UpdateConfigValidationStageMissing},
            {"stagegone.json", manifest("", 1, target, crc, "gone.bin"), UpdateConfigValidationStageMissing},
            {"crc.json", manifest("", 1, target, crc ^ 1, "updater.bin"),
             UpdateConfigValidationStageIntegrityError},
        };
        // Each case gets its own file and a fresh config, so a failed load leaves nothing behind
        // for the next case.
        for (const auto& c : cases) {
            std::string p = std::string("/ext/pkg/") + c.name;
            ASSERT_TRUE(put(storage, p.c_str(), c.content)) << c.name;
            UpdateConfig* config = update_config_alloc();
            EXPECT_EQ(update_config_load(config, p.c_str()), c.expected) << c.name;
            // Only the valid manifests are checked for the stage path. The relative "updater.bin"
            // is expected to be resolved against the manifest's folder, giving
            // "/ext/pkg/updater.bin".
            if (c.expected == UpdateConfigValidationOK) {
                const UpdateManifest* m = update_config_get_manifest(config);
                EXPECT_STREQ(mivo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathStage)),
                             "/ext/pkg/updater.bin");
            }
            update_config_free(config);
        }
        // The pointer's own line feed makes the manifest path unusable.
        UpdateConfig* config = update_config_alloc();
        // The path read from the pointer ends in "\n", and loading it is expected to fail on the
        // path itself rather than on the content.
        EXPECT_EQ(update_config_load(config, mivo_string_get_cstr(path)), UpdateConfigValidationManifestPathInvalid);
        update_config_free(config);
        mivo_string_free(path);
    });
    // Each log line ties back to one step above: the missing pointer, the empty pointer (0 bytes
    // read), noversion.json, nostage.json, stagegone.json and crc.json.
    EXPECT_TRUE(contains(r.log, "Ptr open failed: /ext/.sys_update.txt, Err: file/dir not exist")) << r.log;
    EXPECT_TRUE(contains(r.log, "Ptr read failed: OK, Bytes: 0")) << r.log;
    EXPECT_TRUE(contains(r.log, "Manifest version mismatch: expected 1, got 0")) << r.log;
    EXPECT_TRUE(contains(r.log, "Stage path is empty in manifest")) << r.log;
    EXPECT_TRUE(contains(r.log, "Failed to open stage file /ext/pkg/gone.bin")) << r.log;
    EXPECT_TRUE(contains(r.log, "Stage /ext/pkg/updater.bin CRC mismatch: expected ")) << r.log;
}

// ---- session file ----------------------------------------------------------------------

struct Flags {
    // Mirrors the four update flags of the session config, in the order load copies them: u5
    // firmware, 917 firmware, 917 radio stack, resources.
    bool u5, fw, radio, res;
};
// The config is filled with 0x55 bytes first, so a flag the loader never assigns does not happen
// to read as false. ok is optional; the flags are returned either way.
Flags load(bool* ok = nullptr) {
    UpdaterSessionConfig c;
    memset(&c, 0x55, sizeof c);
    bool result = updater_session_config_load(&c);
    if (ok) *ok = result;
    return {c.do_update_u5_firmware, c.do_update_917_firmware, c.do_update_917_radio_stack, c.do_update_resources};
}
// Takes the text by value because it lowercases it in place before searching.
bool all_keys(std::string text) {
    // Keys match without regard to case, as the reader looks them up.
    for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* key : {"\"do_update_u5_firmware\"", "\"do_update_917_firmware\"",
                            "\"do_update_917_radio_stack\"", "\"do_update_resources\""}) {
        if (!contains(text, key)) return false;
    }
    return true;
}

TEST_F(PackageCardTest, SessionFileFlagsAndWriteBack) {
    run([](Storage* storage) {
        // The tests treat path + ".new" as a replacement written beside the session file; every
        // load below must leave it gone.
        const char* path = UPDATER_SESSION_FILE_PATH;
        const char* fresh = UPDATER_SESSION_FILE_PATH ".new";
        struct {
            const char* what;
            std::string content;  // "-" for no file
            Flags expected;
        } cases[] = {
            {"missing", "-", {true, true, true, true}},
            {"empty", "", {true, true, true, true}},
            {"one key", R"({"do_update_resources": false})", {true, true, true, false}},
            {"capitals", R"({"DO_UPDATE_RESOURCES": false, "Do_Update_U5_Firmware": false})", {false, true, true, false}},
            {"number", R"({"do_update_917_firmware": 0, "do_update_resources": false})", {true, true, true, false}},
            {"array root", R"([{"do_update_resources": false}])", {true, true, true, true}},
            {"over 4 KiB", R"({"do_update_resources": false, "pad": ")" + std::string(5000, 'x') + "\"}",
             {true, true, true, true}},
            {"broken", "{\"do_update_resources\": fal", {true, true, true, true}},
        };
        // The file is removed at the start of each case so the previous case's write-back cannot
        // leak in; "-" then means no file at all.
        for (const auto& c : cases) {
            storage_common_remove(storage, path);
            if (c.content != "-") {
                ASSERT_TRUE(put(storage, path, c.content)) << c.what;
            }
            bool ok = false;
            Flags f = load(&ok);
            // Loading succeeds even for a missing, empty, array-rooted, oversized or broken file.
            // In all of those the flags come back true. A number 0 is not taken as false, and
            // capitalised keys still match.
            EXPECT_TRUE(ok) << c.what;
            EXPECT_EQ(f.u5, c.expected.u5) << c.what;
            EXPECT_EQ(f.fw, c.expected.fw) << c.what;
            EXPECT_EQ(f.radio, c.expected.radio) << c.what;
            EXPECT_EQ(f.res, c.expected.res) << c.what;
            // After any load the file holds all four keys in under 400 bytes, so an oversized
            // file's padding does not survive the rewrite.
            std::string after = text_of(storage, path);
            EXPECT_TRUE(all_keys(after)) << c.what << ": " << after;
            EXPECT_LT(after.size(), 400u) << c.what;
            EXPECT_FALSE(exists(storage, fresh)) << c.what;
            // Loading again reads back exactly what was written.
            Flags again = load();
            EXPECT_EQ(again.res, c.expected.res) << c.what;
            EXPECT_EQ(text_of(storage, path), after) << c.what << ": nothing left to write";
        }

        // A replacement complete on the card but not yet in place is used.
        storage_common_remove(storage, path);
        ASSERT_TRUE(put(storage, fresh, R"({"do_update_resources": false})"));
        EXPECT_FALSE(load().res);
        EXPECT_FALSE(exists(storage, fresh));
        // A replacement beside an intact file is an unfinished write.
        ASSERT_TRUE(put(storage, path, R"({"do_update_917_firmware": false})"));
        ASSERT_TRUE(put(storage, fresh, "{\"do_upd"));
        Flags f = load();
        EXPECT_FALSE(f.fw);
        EXPECT_TRUE(f.res);
        EXPECT_FALSE(exists(storage, fresh));

        // A stray replacement must be removed by delete too, otherwise the next load would pick it
        // up as a session.
        ASSERT_TRUE(put(storage, fresh, "{}"));
        EXPECT_TRUE(updater_session_config_delete());
        EXPECT_FALSE(exists(storage, path));
        EXPECT_FALSE(exists(storage, fresh)) << "a leftover would bring the session back";
        EXPECT_TRUE(updater_session_config_delete()) << "deleting a missing file succeeds";

        // A folder in the file's place: unreadable, all true, nothing written.
        ASSERT_TRUE(storage_simply_mkdir(storage, path));
        bool ok = true;
        f = load(&ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(f.u5 && f.fw && f.radio && f.res);
    });
}

// ---- streams ------------------------------------------------------------------------------

TEST_F(PackageCardTest, StreamsOverCardFiles) {
    run([](Storage* storage) {
        // The first line ends in CRLF, the second in LF, and the last has no terminator.
        ASSERT_TRUE(put(storage, "/ext/s.txt", std::string("a\r\nb\nlast")));
        Stream* s = buffered_file_stream_alloc(storage);
        ASSERT_TRUE(buffered_file_stream_open(s, "/ext/s.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        MivoString* line = mivo_string_alloc();
        std::vector<std::string> lines;
        while (stream_read_line(s, line)) lines.push_back(mivo_string_get_cstr(line));
        EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b\n", "last"}));
        // The final failed read leaves the line empty rather than holding the previous line.
        EXPECT_TRUE(mivo_string_empty(line));
        // Forward search skips the character under the position.
        ASSERT_TRUE(stream_rewind(s));
        ASSERT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionForward));
        EXPECT_EQ(stream_tell(s), 2u);
        ASSERT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionForward));
        EXPECT_EQ(stream_tell(s), 4u);
        ASSERT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
        EXPECT_EQ(stream_tell(s), 2u);
        ASSERT_TRUE(stream_rewind(s));
        EXPECT_FALSE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
        EXPECT_EQ(stream_tell(s), 0u);
        // Closing leaves s allocated; the same stream is reopened below and freed only after the
        // second close.
        buffered_file_stream_close(s);

        // A buffered read of more than the file returns the file.
        Bytes data = pkg_test::pattern(2500, 3);
        ASSERT_TRUE(put(storage, "/ext/b.bin", data));
        // Opened read-write so the later write goes through the buffered stream's cache.
        ASSERT_TRUE(buffered_file_stream_open(s, "/ext/b.bin", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        Bytes got(3000);
        // Asking for 3000 bytes from a 2500-byte file returns 2500 and fills only that much of
        // got.
        EXPECT_EQ(stream_read(s, got.data(), 3000), 2500u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
        // Writes through the cache land where the position says.
        ASSERT_TRUE(stream_seek(s, 100, StreamOffsetFromStart));
        ASSERT_EQ(stream_write(s, reinterpret_cast<const uint8_t*>("XYZ"), 3), 3u);
        EXPECT_EQ(stream_tell(s), 103u);
        ASSERT_TRUE(stream_seek(s, -3, StreamOffsetFromCurrent));
        uint8_t three[3];
        ASSERT_EQ(stream_read(s, three, 3), 3u);
        EXPECT_EQ(0, memcmp(three, "XYZ", 3));
        // Close writes the cache out. The file read back afterwards must equal the original with
        // bytes 100 to 102 replaced by "XYZ".
        EXPECT_TRUE(buffered_file_stream_close(s));
        stream_free(s);
        Bytes after = storage_test::read_file(storage, "/ext/b.bin");
        data[100] = 'X', data[101] = 'Y', data[102] = 'Z';
        EXPECT_EQ(after, data);

        // File stream: seeks outside the file clamp; copy stops at a short chunk.
        Stream* f = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(f, "/ext/b.bin", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_FALSE(stream_seek(f, 2501, StreamOffsetFromStart));
        EXPECT_EQ(stream_tell(f), 2500u);
        EXPECT_FALSE(stream_seek(f, -1, StreamOffsetFromStart));
        EXPECT_EQ(stream_tell(f), 0u);
        Stream* out = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(out, "/ext/copy.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // From 1800, 700 bytes remain. A copy of up to 1000 is expected to report 512, as the copy
        // ends at the short chunk that follows.
        ASSERT_TRUE(stream_seek(f, 1800, StreamOffsetFromStart));
        EXPECT_EQ(stream_copy(f, out, 1000), 512u);
        stream_free(out);

        // Replace 10 bytes at 5 by "new"; then delete past the end.
        ASSERT_TRUE(stream_seek(f, 5, StreamOffsetFromStart));
        // The insert callback writes into the scratch stream it is given, and its return value
        // reports whether all 3 bytes went in.
        auto insert = [](Stream* scratch, const void*) {
            return stream_write(scratch, reinterpret_cast<const uint8_t*>("new"), 3) == 3;
        };
        ASSERT_TRUE(stream_delete_and_insert(f, 10, insert, nullptr));
        EXPECT_EQ(stream_tell(f), 8u);
        EXPECT_EQ(stream_size(f), 2493u);
        // A delete count far past the end removes everything from position 8 on; a null callback
        // inserts nothing.
        ASSERT_TRUE(stream_delete_and_insert(f, 100000, nullptr, nullptr));
        EXPECT_EQ(stream_size(f), 8u);
        stream_free(f);
        Bytes cut = storage_test::read_file(storage, "/ext/b.bin");
        ASSERT_EQ(cut.size(), 8u);
        EXPECT_EQ(0, memcmp(cut.data(), data.data(), 5));
        EXPECT_EQ(0, memcmp(cut.data() + 5, "new", 3));
        FileInfo info;
        // The scratch file used by delete-and-insert must be gone once the operation finishes.
        EXPECT_EQ(storage_common_stat(storage, "/ext/.scratch.pad", &info), FSE_NOT_EXIST);
        mivo_string_free(line);
    });
}

// ---- resource manifest ----------------------------------------------------------------------

std::vector<std::string> walk_names(ResourceManifestReader* reader, bool forward) {
    // Each name is the entry's type number followed by its name, so "4apps/a.bin" means type 4
    // with name "apps/a.bin".
    std::vector<std::string> names;
    ResourceManifestEntry* e;
    // Caps the walk at 100 entries so a reader that never returns null cannot hang the test; the
    // counter is checked only after each fetch.
    int guard = 0;
    while ((e = forward ? resource_manifest_reader_next(reader) : resource_manifest_reader_previous(reader)) &&
           guard++ < 100) {
        names.push_back(std::to_string(e->type) + mivo_string_get_cstr(e->name));
    }
    return names;
}

TEST_F(PackageCardTest, ResourceManifestForwardsAndBackwards) {
    auto r = run([](Storage* storage) {
        const std::string hash = "00112233445566778899aabbccddeeff";
        // The manifest mixes CRLF and LF endings. It holds a version, a timestamp, folders, one
        // good file and one file named "../../escape", plus a 3000-byte unknown "X" line that is
        // longer than the reader's line limit.
        std::string text = "V:1\r\nT:1700000000\nD:apps\n" + std::string("F:") + hash + ":5:apps/a.bin\n" +
                           "F:" + hash + ":1:../../escape\n" + "X:" + std::string(3000, 'x') + "\n" +
                           "D:apps/sub\n";
        ASSERT_TRUE(put(storage, RESOURCE_MANIFEST_PATH, text));
        ResourceManifestReader* reader = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, RESOURCE_MANIFEST_PATH));
        // The unsafe name and the overlong line are both absent. The numbers are the entry types
        // as the reader reports them: V 1, T 2, D 3, F 4.
        std::vector<std::string> forward = {"11", "21700000000", "3apps", "4apps/a.bin", "3apps/sub"};
        EXPECT_EQ(walk_names(reader, true), forward);
        std::vector<std::string> backward(forward.rbegin(), forward.rend());
        // Walking backward from the end yields the same entries in reverse, beginning with the
        // last one.
        EXPECT_EQ(walk_names(reader, false), backward);
        // Rewind puts the reader back at the start, so a second forward walk repeats the first.
        ASSERT_TRUE(resource_manifest_rewind(reader));
        EXPECT_EQ(walk_names(reader, true), forward);
        resource_manifest_reader_free(reader);

        // One line: next gives it, previous gives it again, then null.
        ASSERT_TRUE(put(storage, "/ext/one", std::string("D:only")));
        reader = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, "/ext/one"));
        ResourceManifestEntry* e = resource_manifest_reader_next(reader);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(mivo_string_get_cstr(e->name), "only");
        e = resource_manifest_reader_previous(reader);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(mivo_string_get_cstr(e->name), "only");
        EXPECT_EQ(resource_manifest_reader_previous(reader), nullptr);
        resource_manifest_reader_free(reader);

        // A line with no end at all is skipped without growing without bound.
        ASSERT_TRUE(put(storage, "/ext/endless", std::string("D:a\nD:") + std::string(200000, 'y')));
        reader = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, "/ext/endless"));
        EXPECT_EQ(walk_names(reader, true), std::vector<std::string>{"3a"});
        resource_manifest_reader_free(reader);
        reader = resource_manifest_reader_alloc(storage);
        // Opening a missing file fails, and the reader is still freed afterwards.
        EXPECT_FALSE(resource_manifest_reader_open(reader, "/ext/none"));
        resource_manifest_reader_free(reader);
    });
    EXPECT_TRUE(contains(r.log, "Unsafe name skipped: \"../../escape\"")) << r.log;
    EXPECT_TRUE(contains(r.log, "Line longer than 1024 bytes skipped")) << r.log;
}

// ---- tar archive ------------------------------------------------------------------------------

Bytes concat(std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Two zero-filled 512-byte blocks, which end a tar archive.
Bytes end_records() {
    return Bytes(1024, 0);
}
// Rounds up to whole 512-byte blocks with zero fill: 7 bytes become 512, 512 stays 512, and 0
// stays 0.
Bytes pad512(Bytes b) {
    b.resize((b.size() + 511) / 512 * 512, 0);
    return b;
}

TEST_F(PackageCardTest, TarExtractsInEveryModeAndDetectsTheKind) {
    auto r = run([](Storage* storage) {
        Bytes big = pkg_test::pattern(40000, 5);
        // Entries are name, data and type flag, with '5' for a folder and '0' for a regular file.
        // The 40000-byte file spans many blocks and two folder levels that are not listed as
        // entries.
        Bytes tar = pkg_test::make_tar({{"res", {}, '5'},
                                        {"res/a.txt", bytes_of("alpha"), '0'},
                                        {"res/deep/er/b.bin", big, '0'},
                                        {"res/empty", {}, '0'}});
        struct {
            const char* file;
            Bytes content;
            TarOpenMode mode;
        } cases[] = {
            {"/ext/p.tar", tar, TarOpenModeReadAuto},
            {"/ext/p.tar.gz", pkg_test::gzip_bytes(tar), TarOpenModeReadAuto},
            {"/ext/p.tar.hs", pkg_test::heatshrink_bytes(tar, 10, 5), TarOpenModeReadAuto},
            {"/ext/q.tar.gz", pkg_test::gzip_bytes(tar), TarOpenModeReadGzip},
            {"/ext/q.tar.hs", pkg_test::heatshrink_bytes(tar, 12, 4), TarOpenModeReadHeatshrink},
        };
        // Each case extracts into its own /ext/outN, so the checks only see that case's output.
        int n = 0;
        for (const auto& c : cases) {
            ASSERT_TRUE(put(storage, c.file, c.content));
            std::string dest = "/ext/out" + std::to_string(n++);
            ASSERT_TRUE(storage_simply_mkdir(storage, dest.c_str()));
            TarArchive* archive = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(archive, c.file, c.mode)) << c.file;
            ASSERT_TRUE(tar_archive_unpack_to(archive, dest.c_str(), nullptr)) << c.file;
            int32_t processed = 0, total = 0;
            // The total must equal the size of the file on the card, which for the compressed
            // cases is the compressed size rather than the tar size.
            EXPECT_TRUE(tar_archive_get_read_progress(archive, &processed, &total));
            EXPECT_EQ(total, static_cast<int32_t>(c.content.size()));
            tar_archive_free(archive);
            EXPECT_EQ(text_of(storage, (dest + "/res/a.txt").c_str()), "alpha") << c.file;
            EXPECT_EQ(storage_test::read_file(storage, (dest + "/res/deep/er/b.bin").c_str()), big) << c.file;
            EXPECT_TRUE(exists(storage, (dest + "/res/empty").c_str())) << c.file;
        }
        // Unknown content is taken as tar and fails at its first header.
        ASSERT_TRUE(put(storage, "/ext/tiny", std::string("abc")));
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/tiny", TarOpenModeReadAuto));
        EXPECT_FALSE(tar_archive_unpack_to(archive, "/ext/x", nullptr));
        tar_archive_free(archive);
        // Heatshrink headers: too short, or a window the library cannot do.
        Bytes wide = pkg_test::heatshrink_bytes(tar, 10, 5);
        wide[5] = 16;
        // "HSDS\x01" alone is too short to be a complete header, so open fails as well.
        for (const auto& [file, content] : {std::pair<const char*, Bytes>{"/ext/short.hs", bytes_of("HSDS\x01")},
                                            {"/ext/wide.hs", wide}}) {
            ASSERT_TRUE(put(storage, file, content));
            archive = tar_archive_alloc(storage);
            EXPECT_FALSE(tar_archive_open(archive, file, TarOpenModeReadHeatshrink)) << file;
            tar_archive_free(archive);
        }
    });
    // Either log line counts as having passed through gzip reading.
    EXPECT_TRUE(contains(r.log, "[D][TarArch] \033[0mGzip detected") || contains(r.log, "Restoring")) << r.log;
    EXPECT_TRUE(contains(r.log, "File format cannot be recognized, assuming TAR")) << r.log;
    EXPECT_TRUE(contains(r.log, "Unsupported heatshrink parameters: window 16")) << r.log;
}

TEST_F(PackageCardTest, TarNamesThatCouldLeaveTheDestinationNeverReachTheCard) {
    auto r = run([](Storage* storage) {
        // The archive holds root and "./" folders, a name with "./" parts that must still extract
        // under ok, and names that climb out, carry a drive prefix, a backslash or a control byte.
        // It also has a symlink ('2') and a last plain file that shows extraction carries on past
        // the skipped entries.
        Bytes tar = pkg_test::make_tar({{"/", {}, '5'},
                                        {"./", {}, '5'},
                                        {"./ok/./fine.txt", bytes_of("ok"), '0'},
                                        {"../evil.txt", bytes_of("x"), '0'},
                                        {"ok/../../evil2.txt", bytes_of("x"), '0'},
                                        {"0:/evil3.txt", bytes_of("x"), '0'},
                                        {"ok\\evil4.txt", bytes_of("x"), '0'},
                                        {"ok/bad\x01name", bytes_of("x"), '0'},
                                        {"ok/link", {}, '2', "fine.txt"},
                                        {"ok/after.txt", bytes_of("after"), '0'}});
        ASSERT_TRUE(put(storage, "/ext/n.tar", tar));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dest"));
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/n.tar", TarOpenModeRead));
        // Skipped entries do not fail the unpack, so it still returns true.
        EXPECT_TRUE(tar_archive_unpack_to(archive, "/ext/dest", nullptr));
        tar_archive_free(archive);
        EXPECT_EQ(text_of(storage, "/ext/dest/ok/fine.txt"), "ok");
        EXPECT_EQ(text_of(storage, "/ext/dest/ok/after.txt"), "after");
        for (const char* p : {"/ext/evil.txt", "/ext/evil2.txt", "/ext/evil3.txt", "/ext/dest/ok/link",
                              "/ext/dest/evil3.txt", "/ext/dest/0:"}) {
            EXPECT_FALSE(exists(storage, p)) << p;
        }
        // Listing ok shows only the two plain files, so the backslash name, the control-byte name
        // and the link made nothing there. The names are sorted because directory order is not
        // fixed.
        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/dest/ok"));
        char name[64];
        std::vector<std::string> names;
        while (storage_dir_read(dir, nullptr, name, sizeof name)) names.push_back(name);
        storage_dir_close(dir);
        storage_file_free(dir);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"after.txt", "fine.txt"}));
    });
    for (const char* name : {"../evil.txt", "ok/../../evil2.txt", "0:/evil3.txt", "ok\\evil4.txt"}) {
        EXPECT_TRUE(contains(r.log, std::string("unsafe name, skipping entry \"") + name + "\"")) << name;
    }
    EXPECT_TRUE(contains(r.log, "not extracting unsupported type \"ok/link\"")) << r.log;
}

TEST_F(PackageCardTest, TarEntriesThatWouldLandUnderAnotherNameFailTheExtraction) {
    auto r = run([](Storage* storage) {
        Bytes data = bytes_of("payload");
        // 130 characters do not fit the 100-character name field, so the name has to come from a
        // GNU long-name record.
        std::string long_name(130, 'l');
        struct {
            const char* what;
            Bytes archive;
            bool ok;
        } cases[] = {
            {"GNU long name",
             concat({pkg_test::raw_tar_header("././@LongLink", long_name.size() + 1, 'L', "gnu"),
                     pad512(bytes_of(long_name)), pkg_test::raw_tar_header(long_name.substr(0, 100), 7, '0', "gnu"),
                     pad512(data), end_records()}),
             false},
            {"pax path",
             concat({pkg_test::raw_tar_header("PaxHeaders/x", 19, 'x'), pad512(bytes_of("19 path=other/name\n")),
                     pkg_test::raw_tar_header("x", 7, '0'), pad512(data), end_records()}),
             false},
            {"pax times only",
             concat({pkg_test::raw_tar_header("PaxHeaders/y", 30, 'x'),
                     pad512(bytes_of("30 mtime=1700000000.123456789\n")), pkg_test::raw_tar_header("y", 7, '0'),
                     pad512(data), end_records()}),
             true},
            {"size past the end",
             concat({pkg_test::raw_tar_header("z", 077777777777ull, '0'), pad512(data), end_records()}), false},
            {"no end records", concat({pkg_test::raw_tar_header("w", 7, '0'), pad512(data)}), false},
        };
        // Each case gets its own archive /ext/tN.tar and destination /ext/dN. n advances only with
        // the destination name.
        int n = 0;
        for (const auto& c : cases) {
            std::string file = "/ext/t" + std::to_string(n) + ".tar";
            std::string dest = "/ext/d" + std::to_string(n++);
            ASSERT_TRUE(put(storage, file.c_str(), c.archive));
            ASSERT_TRUE(storage_simply_mkdir(storage, dest.c_str()));
            // Every archive is also tried gzipped into the same destination, so the plain and gzip
            // read paths must give the same outcome.
            for (TarOpenMode mode : {TarOpenModeRead, TarOpenModeReadGzip}) {
                std::string path = file;
                if (mode == TarOpenModeReadGzip) {
                    path += ".gz";
                    ASSERT_TRUE(put(storage, path.c_str(), pkg_test::gzip_bytes(c.archive)));
                }
                TarArchive* archive = tar_archive_alloc(storage);
                ASSERT_TRUE(tar_archive_open(archive, path.c_str(), mode));
                // The expected results: GNU long names, pax path records, oversized sizes and
                // missing end records fail. A pax record that only sets times extracts normally.
                EXPECT_EQ(tar_archive_unpack_to(archive, dest.c_str(), nullptr), c.ok) << c.what << " " << path;
                tar_archive_free(archive);
            }
        }
        // Nothing from the long-name or pax-path cases may land under the truncated or header
        // name, while the times-only case writes y as usual.
        EXPECT_FALSE(exists(storage, "/ext/d0/lllllllllll"));
        EXPECT_FALSE(exists(storage, "/ext/d1/x"));
        EXPECT_EQ(text_of(storage, "/ext/d2/y"), "payload");
    });
    EXPECT_TRUE(contains(r.log, "GNU long name entry, not supported")) << r.log;
    EXPECT_TRUE(contains(r.log, "pax header sets the next entry's path, not supported")) << r.log;
}

TEST_F(PackageCardTest, TarDestinationThatCannotBeOpenedIsTriedTenTimes) {
    auto r = run([](Storage* storage) {
        ASSERT_TRUE(put(storage, "/ext/o.tar", pkg_test::make_tar({{"blocked", bytes_of("x"), '0'}})));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/od"));
        // A folder where the file must go makes every open of the destination fail.
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/od/blocked"));  // a folder in the file's place
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/o.tar", TarOpenModeRead));
        EXPECT_FALSE(tar_archive_unpack_to(archive, "/ext/od", nullptr));
        tar_archive_free(archive);
    });
    // The log must show the open retried with counts from 9 down to 0, which is ten attempts, and
    // never a count of −1.
    for (int left = 9; left >= 0; left--) {
        EXPECT_TRUE(contains(r.log, "Failed to open '/ext/od/blocked', reties: " + std::to_string(left) + "\r\n"))
            << left << "\n" << r.log;
    }
    EXPECT_FALSE(contains(r.log, "reties: -1"));
}

TEST(PackageCardFull, ShortWriteFailsTheExtractionAndRemovesThePartialFile) {
    CardImage card;
    // A card of the given size, with a large filler put on before the run so the space left in
    // /ext is small enough to fill from inside.
    card.create_product("300M");
    // Most of "/ext" taken before the run, the rest filled in it.
    const std::string filler = card.dir() + "/filler";
    pkg_test::run_command("truncate -s 42885120 " + filler);
    card.tool("put " + card.path() + " " + filler + " /ext/filler");
    auto r = storage_test::run(&card, [](Storage* storage) {
        // A file of 12 KiB against 8 KiB of free space: the one write of its
        // data stores only part of it.
        Bytes tar = pkg_test::make_tar({{"small.txt", bytes_of("fits"), '0'},
                                        {"big.bin", pkg_test::pattern(12288, 1), '0'}});
        ASSERT_TRUE(put(storage, "/ext/full.tar", tar));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dest"));
        // small.txt already exists with other content, and the extraction must replace it with
        // "fits" before the failure.
        ASSERT_TRUE(put(storage, "/ext/dest/small.txt", std::string("x")));
        uint64_t total = 0, free_space = 0;
        ASSERT_EQ(storage_common_fs_info(storage, "/ext", &total, &free_space, nullptr), FSE_OK);
        // Checked first so that free_space − 8192 cannot wrap below zero.
        ASSERT_GT(free_space, 8192u);
        // Fills all but 8192 bytes, and the next check confirms exactly 8192 remain before
        // extracting.
        ASSERT_TRUE(put(storage, "/ext/filler2", Bytes(free_space - 8192, 0)));
        ASSERT_EQ(storage_common_fs_info(storage, "/ext", &total, &free_space, nullptr), FSE_OK);
        ASSERT_EQ(free_space, 8192u);
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/full.tar", TarOpenModeRead));
        // big.bin needs 12288 bytes against 8192 free. The log records the 8192-byte short write,
        // the unpack fails, and the partial file is removed.
        EXPECT_FALSE(tar_archive_unpack_to(archive, "/ext/dest", nullptr));
        tar_archive_free(archive);
        EXPECT_EQ(text_of(storage, "/ext/dest/small.txt"), "fits");
        EXPECT_FALSE(exists(storage, "/ext/dest/big.bin")) << "a cut file must not stay behind";
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_TRUE(contains(r.log, "Short write to '/ext/dest/big.bin': 8192 of 12288 bytes")) << r.log;
}

// ---- DfuSe --------------------------------------------------------------------------------------

TEST_F(PackageCardTest, DfuSeFileOnTheCard) {
    // One target with one element of 20000 bytes at the given address.
    run([](Storage* storage) {
        Bytes a = pkg_test::pattern(20000, 1);
        Bytes file = pkg_test::make_dfuse({{{{0x08002000, a}}}});
        ASSERT_TRUE(put(storage, "/ext/fw.dfu", file));
        File* f = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/fw.dfu", FSAM_READ, FSOM_OPEN_EXISTING));
        // Static because the callback is a lambda without captures, converted to a plain function
        // pointer, and it can reach only static data.
        static std::vector<int> progress;
        progress.clear();
        EXPECT_TRUE(dfu_file_validate_crc(f, [](uint8_t p, void*) { progress.push_back(p); }, nullptr));
        // The CRC check is expected to report progress once per 512 bytes of the file, using
        // integer division of its size.
        EXPECT_EQ(progress.size(), file.size() / 512);
        // Returns the number of targets that passed the header check, which is 1 here.
        uint8_t targets = dfu_file_validate_headers(f, &wox_dfu_params);
        EXPECT_EQ(targets, 1);
        static Bytes written;
        written.clear();
        // Only the first callback is set. It appends each data chunk it receives and returns true,
        // so the collected bytes must equal the element's data.
        DfuUpdateTask task = {[](uint8_t, const uint8_t* d, uint16_t n) {
                                  written.insert(written.end(), d, d + n);
                                  return true;
                              },
                              nullptr, nullptr, nullptr};
        uint32_t elements = 0;
        // The counted variant also reports how many elements it processed, one here.
        EXPECT_TRUE(dfu_file_process_targets_counted(&task, f, targets, &elements));
        EXPECT_EQ(elements, 1u);
        EXPECT_EQ(written, a);
        // The same File object is reused for the damaged copy below.
        storage_file_close(f);

        // Flipping one bit at offset 400 changes the content, so the CRC check must fail; a null
        // progress callback is accepted.
        file[400] ^= 1;
        ASSERT_TRUE(put(storage, "/ext/bad.dfu", file));
        ASSERT_TRUE(storage_file_open(f, "/ext/bad.dfu", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_FALSE(dfu_file_validate_crc(f, nullptr, nullptr));
        storage_file_free(f);
    });
}

}  // namespace
