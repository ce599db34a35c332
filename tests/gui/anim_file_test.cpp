// The animation file reader: what it refuses at open, how it decodes, and
// the order in which it shows frames, over memory on the core runtime; and
// the public open through the storage service with the card's spinners.
#include <gtest/gtest.h>

#include <anim_file/anim_file.h>
#include <mivo/core.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "anim_fixtures.h"
#include "core_machine.h"
#include "storage_harness.h"

using namespace anim_test;

namespace {

// Runs `body` on the core runtime with a 32 KiB stack and expects the run to end with
// VcpuStopCondition. It returns the run's log so callers can search it for messages.
std::string on_core(const std::function<void()>& body) {
    core_test::RunOptions options;
    options.stack_size = 32768;
    auto result = core_test::run(body, options);
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
    return result.log;
}

// Opens `bytes`; runs `use` on the file when it opened.
struct Opened {
    // True when anim_file_alloc_source returned a file, that is, when the reader accepted the
    // bytes.
    bool ok = false;
    std::string log;
};
Opened open_mem(const std::vector<uint8_t>& bytes, const std::function<void(AnimFile*)>& use = {}) {
    Opened o;
    o.log = on_core([&] {
        // Debug level, so the reader's load messages reach the log that RefusesEveryMalformedFile
        // searches.
        mivo_log_set_level(MivoLogLevelDebug);
        // MemSource holds its own copy of the bytes and lives on the core stack through the open,
        // the use and the free.
        MemSource mem{bytes};
        AnimFileSource source = mem.source();
        AnimFile* file = anim_file_alloc_source(&source);
        o.ok = file != nullptr;
        if (file) {
            if (use) use(file);
            // The file is freed inside the same run, right after `use`, so `use` must not keep the
            // pointer.
            anim_file_free(file);
        }
        EXPECT_TRUE(mem.closed) << "the source is closed on success and failure alike";
    });
    return o;
}

// The red byte of the first output pixel: the tag of the frame shown.
struct Tick {
    uint8_t tag;
    uint8_t flags;
};
// The output buffer must already be set to `out`. Each anim_file_frame call is one tick; after it,
// the third byte of the first output pixel is recorded as the tag, together with that tick's
// flags.
std::vector<Tick> play(AnimFile* file, std::vector<uint8_t>& out, int ticks) {
    std::vector<Tick> seen;
    for (int i = 0; i < ticks; ++i) {
        AnimFileFrameInfo info = anim_file_frame(file);
        seen.push_back({out[2], info.flags});
    }
    return seen;
}

// Turns tags into digits; tags 1, 2, 2 give "122".
std::string tags(const std::vector<Tick>& ticks) {
    std::string s;
    for (const Tick& t : ticks) s += char('0' + t.tag);
    return s;
}

// Byte offsets of four 32-bit header fields, read and written with get_u32 and put_u32. The header
// is 36 bytes, followed by the sections chunk of length S and then the frames.
const size_t kSectionsLength = 16, kFramesLength = 20, kSectionCount = 24, kDisplayFrames = 32;

// ---- refused at open --------------------------------------------------------------------

TEST(AnimFileOpen, RefusesEveryMalformedFile) {
    // Two frames of 1 and 2 ticks give 3 display frames. "tail" adds a second section record after
    // "default", which the later-section cases spoil.
    anim_encoder::Plan two = tagged({1, 2});
    two.sections.push_back({"tail", 1, 2});
    const std::vector<uint8_t> good = encode(two);
    const uint32_t S = get_u32(good, kSectionsLength);
    // The frames start right after the header and the sections chunk. The cases treat the first
    // frame's first byte as its encoding and the next byte as its duration.
    const size_t frame0 = 36 + S;
    // The first record holds 13 bytes of fields, then "default" and its terminating zero, 8 bytes,
    // so the second record starts at 36 + 21 = 57.
    const size_t second_record = 36 + 13 + 8;  // after "default\0"

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    const Case cases[] = {
        {"one byte more than the chunks", [](auto& b) { b.push_back(0); }},
        {"one byte less", [](auto& b) { b.pop_back(); }},
        {"chunk lengths whose sum wraps in 32 bits",
         [&](auto& b) {
             // 36 + S + F is the real size plus 2^32.
             put_u32(b, kSectionsLength, 0xFFFFFF00u);
             // 0xFFFFFF00 + 0x100 = 2^32, so in 32 bits 36 + S + F equals b.size(); only a wider
             // or checked sum shows the mismatch.
             put_u32(b, kFramesLength, uint32_t(b.size() + 0x100 - 36));
         }},
        {"sections chunk above the cap",
         [&](auto& b) {
             // The chunk is padded with zeros up to 8192 bytes and the header is updated to match,
             // so the file size still agrees and only the cap is broken.
             std::vector<uint8_t> pad(8192 - S, 0);
             b.insert(b.begin() + long(36 + S), pad.begin(), pad.end());
             put_u32(b, kSectionsLength, 8192);
         }},
        {"signature", [](auto& b) { b[7] = '1'; }},
        {"flags", [](auto& b) { b[8] = 1; }},
        {"colour format", [](auto& b) { b[11] = 2; }},
        {"zero width", [](auto& b) { b[9] = 0; }},
        {"no sections", [](auto& b) { put_u32(b, kSectionCount, 0); }},
        {"no display frames", [](auto& b) { put_u32(b, kDisplayFrames, 0); }},
        {"display frames not the sum of durations", [](auto& b) { put_u32(b, kDisplayFrames, 4); }},
        {"section count above the records", [](auto& b) { put_u32(b, kSectionCount, 3); }},
        {"first section not default", [](auto& b) { b[36 + 13] = 'D'; }},
        {"default not covering everything", [](auto& b) { put_u32(b, 36 + 4, 1); }},
        {"later section ending past the animation", [&](auto& b) { put_u32(b, second_record + 4, 3); }},
        {"later section starting after its end", [&](auto& b) { put_u32(b, second_record, 2); put_u32(b, second_record + 4, 1); }},
        {"later section off a frame boundary",
         [&](auto& b) { put_u32(b, second_record + 8, get_u32(b, second_record + 8) + 2); }},
        {"later section with a duration override too long", [&](auto& b) { b[second_record + 12] = 3; }},
        {"sections chunk not ending in 0", [&](auto& b) { b[36 + S - 1] = 'x'; }},
        {"frame duration 0", [&](auto& b) { b[frame0 + 1] = 0; }},
        {"unknown frame encoding", [&](auto& b) { b[frame0] = 2; }},
        {"RLE frame in a file without RLE room", [&](auto& b) { b[frame0] = 1; }},
        {"raw frame of the wrong size",
         [&](auto& b) { b[frame0 + 2]--; }},
    };
    {
        // The unspoiled file must open; otherwise every case below would pass without testing its
        // own fault.
        Opened o = open_mem(good);
        ASSERT_TRUE(o.ok) << o.log;
    }
    for (const Case& c : cases) {
        // Each case spoils a fresh copy, so one thing differs from the good file.
        std::vector<uint8_t> bytes = good;
        c.spoil(bytes);
        // A file that opened anyway is played for a while: it must not crash.
        Opened o = open_mem(bytes, [](AnimFile* file) {
            std::vector<uint8_t> out(anim_file_info(file).out_buffer_size);
            anim_file_set_out_buf(file, out.data());
            // Asks for "tail" looping, so a file that wrongly opened also exercises section
            // switching during the 8 ticks.
            anim_file_set_section(file, AnimFilePlayFlagLoop, "tail");
            for (int i = 0; i < 8; ++i) anim_file_frame(file);
        });
        EXPECT_FALSE(o.ok) << c.what;
        // Besides failing to open, each refusal must be logged with the reader's tag and a load
        // error.
        EXPECT_NE(o.log.find("[AnimFile]"), std::string::npos) << c.what;
        EXPECT_NE(o.log.find("Load error"), std::string::npos) << c.what;
    }
}

// ---- decoding --------------------------------------------------------------------------------

TEST(AnimFileDecode, RleAndRawGiveTheSamePicturesInBothFormats) {
    for (auto format : {anim_encoder::Format::Rgb888, anim_encoder::Format::Gray4}) {
        anim_encoder::Plan plan;
        plan.width = 7;  // 21 pixels: an odd count for Gray4
        plan.height = 3;
        plan.format = format;
        for (int f = 0; f < 3; ++f) {
            anim_encoder::Frame frame;
            for (int i = 0; i < 21; ++i) {
                // The first 10 pixels share 0x10 * f, a run. The other 11 cycle through 0xFF,
                // 0xEE, 0xDD and 0xCC; pixel 10 gives 0xFF - 0x22 = 0xDD.
                uint8_t v = uint8_t(i < 10 ? 0x10 * f : 0xFF - 0x11 * (i % 4));  // runs and literals
                // Grey pixels: red, green and blue are equal.
                frame.rgb.insert(frame.rgb.end(), {v, v, v});
            }
            plan.frames.push_back(frame);
        }
        // pictures[0] collects the raw file's outputs and pictures[1] the RLE file's, in tick
        // order.
        std::vector<std::vector<uint8_t>> pictures[2];
        int k = 0;
        for (auto encoding : {anim_encoder::Encoding::Raw, anim_encoder::Encoding::Rle}) {
            plan.encoding = encoding;
            Opened o = open_mem(encode(plan), [&](AnimFile* file) {
                // Both runs pre-fill the buffer with 0xAA and copy the whole buffer after each
                // tick, so bytes a decoder leaves unwritten are compared too.
                std::vector<uint8_t> out(anim_file_info(file).out_buffer_size, 0xAA);
                anim_file_set_out_buf(file, out.data());
                for (int t = 0; t < 3; ++t) {
                    EXPECT_EQ(anim_file_frame(file).flags & AnimFileFrameFlagError, 0);
                    pictures[k].push_back(out);
                }
            });
            ASSERT_TRUE(o.ok) << o.log;
            ++k;
        }
        // Raw and RLE must agree byte for byte on every tick.
        EXPECT_EQ(pictures[0], pictures[1]);
        // The last pixel of the odd Gray4 picture comes from its own byte:
        // 0xFF - 0x11 * 0 = white, level 15 -> 0xF0.
        const auto& last = pictures[0][2];
        // Rgb888 keeps 0xFF as it is, while Gray4 keeps only the top four bits.
        uint8_t expect_last = format == anim_encoder::Format::Gray4 ? 0xF0 : 0xFF;
        // Pixel 20 is the last of 21; its first and third bytes are at 60 and 62.
        EXPECT_EQ(last[20 * 3], expect_last);
        EXPECT_EQ(last[20 * 3 + 2], expect_last);
    }
}

TEST(AnimFileDecode, Gray4LevelsAndRleLimits) {
    anim_encoder::Plan plan;
    plan.width = 2;
    plan.height = 1;
    plan.format = anim_encoder::Format::Gray4;
    // One black pixel and one white pixel, shown for one tick.
    plan.frames.push_back({{0, 0, 0, 255, 255, 255}, 1});
    Opened o = open_mem(encode(plan), [](AnimFile* file) {
        // Six bytes, two pixels of three each, pre-filled so that an unwritten byte would show as
        // 0x55.
        std::vector<uint8_t> out(6, 0x55);
        anim_file_set_out_buf(file, out.data());
        anim_file_frame(file);
        // Black stays 0, and white becomes 0xF0, level 15 in the top nibble.
        EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0xF0, 0xF0, 0xF0}));
    });
    ASSERT_TRUE(o.ok) << o.log;

    struct Case {
        std::vector<uint8_t> in;
        size_t out_size, block;
        bool ok;
    };
    // From the cases: a control byte below 0x80 repeats the block that follows that many times, so
    // 0x02 with block 3 fills 6 bytes. With the top bit set, its low bits count literal blocks, so
    // 0x82 copies 6 bytes. Overrunning the output or the input, or leaving the output short,
    // fails. Empty input for an empty picture succeeds.
    const Case cases[] = {
        {{0x02, 1, 2, 3}, 6, 3, true},         // one block twice
        {{0x82, 1, 2, 3, 4, 5, 6}, 6, 3, true}, // two literal blocks
        {{0x03, 1, 2, 3}, 6, 3, false},        // repeat past the picture
        {{0x82, 1, 2, 3, 4, 5}, 6, 3, false},  // literal past the payload
        {{0x02, 1, 2}, 6, 3, false},           // repeat block cut short
        {{0x01, 7}, 2, 1, false},              // picture not filled
        {{}, 0, 1, true},
    };
    for (const Case& c : cases) {
        // One byte longer than the picture, with a 0xEE sentinel at the end, so a write past
        // out_size is caught even when decoding fails.
        std::vector<uint8_t> out(c.out_size + 1, 0xEE);
        EXPECT_EQ(anim_file_rle_decode(c.in.data(), c.in.size(), out.data(), c.out_size, c.block), c.ok);
        EXPECT_EQ(out[c.out_size], 0xEE) << "nothing written past the picture";
    }
}

// ---- playback ------------------------------------------------------------------------------------

TEST(AnimFilePlay, LoopingTwoFramesShowsEveryFrameInOrderOverThreePasses) {
    for (auto encoding : {anim_encoder::Encoding::Raw, anim_encoder::Encoding::Rle}) {
        // Frames of 1 and 3 ticks make one pass 4 ticks long, "1222", so 12 ticks cover three
        // passes.
        Opened o = open_mem(encode(tagged({1, 3}, encoding)), [](AnimFile* file) {
            std::vector<uint8_t> out(anim_file_info(file).out_buffer_size);
            anim_file_set_out_buf(file, out.data());
            // An ASSERT here returns only from the lambda; open_mem still frees the file.
            ASSERT_TRUE(anim_file_set_section(file, AnimFilePlayFlagLoop, "default"));
            auto seen = play(file, out, 12);
            EXPECT_EQ(tags(seen), "122212221222");
            // A frame of three ticks: reported once with its load, then twice unchanged.
            EXPECT_EQ(seen[1].flags & AnimFileFrameFlagNoChange, 0);
            EXPECT_NE(seen[2].flags & AnimFileFrameFlagNoChange, 0);
            EXPECT_NE(seen[3].flags & AnimFileFrameFlagNoChange, 0);
            // Each restart is reported, on the tick that shows the first frame again.
            EXPECT_NE(seen[4].flags & AnimFileFrameFlagLooping, 0);
            EXPECT_NE(seen[8].flags & AnimFileFrameFlagLooping, 0);
            // No tick of either encoding may report an error.
            for (const Tick& t : seen) EXPECT_EQ(t.flags & AnimFileFrameFlagError, 0);
        });
        ASSERT_TRUE(o.ok) << o.log;
    }
}

TEST(AnimFilePlay, NonLoopingRangeEndsOnItsLastFrameAndReportsFinishedOnce) {
    // Frames of 2 and 2 ticks with no section selected: the 4 display frames play once, and frame
    // 2 is then held.
    Opened o = open_mem(encode(tagged({2, 2})), [](AnimFile* file) {
        std::vector<uint8_t> out(anim_file_info(file).out_buffer_size);
        anim_file_set_out_buf(file, out.data());
        auto seen = play(file, out, 9);
        EXPECT_EQ(tags(seen), "112222222");
        int finished = 0;
        // Counts the ticks that carry the Finished flag; exactly one may.
        for (const Tick& t : seen) finished += (t.flags & AnimFileFrameFlagFinished) != 0;
        EXPECT_EQ(finished, 1);
        // The last tick shows the held frame again, so it reports no change.
        EXPECT_NE(seen[8].flags & AnimFileFrameFlagNoChange, 0);
    });
    ASSERT_TRUE(o.ok) << o.log;
}

TEST(AnimFilePlay, PendingSectionStartsWhenTheActiveOnePlayedOut) {
    // Display frames: tag 1 at 0, tag 2 at 1 and 2, tag 3 at 3, tag 4 at 4 and 5. Section ends are
    // inclusive, so "intro" shows 1 2 2, "spin" 3 4 4 and "mid" 2 3 4.
    anim_encoder::Plan plan = tagged({1, 2, 1, 2});
    plan.sections.push_back({"intro", 0, 2});
    plan.sections.push_back({"spin", 3, 5});
    plan.sections.push_back({"mid", 2, 4});  // starts inside frame 2, one tick left of it
    Opened o = open_mem(encode(plan), [](AnimFile* file) {
        std::vector<uint8_t> out(anim_file_info(file).out_buffer_size);
        anim_file_set_out_buf(file, out.data());
        ASSERT_TRUE(anim_file_set_section(file, AnimFilePlayFlagLoop, "intro"));
        auto first = play(file, out, 2);
        // Queued while "intro" is mid-way: it finishes its pass first.
        ASSERT_TRUE(anim_file_set_section(file, AnimFilePlayFlag(AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop),
                                          "spin"));
        // Intro has one tick left, tag 2, then spin loops: 2 | 344 | 344 | 3, so the switch falls
        // on rest[1].
        auto rest = play(file, out, 8);
        EXPECT_EQ(tags(first) + tags(rest), "1223443443");
        EXPECT_NE(rest[1].flags & AnimFileFrameFlagSwitchToRequested, 0);

        // At the active range's last frame a queued section starts at once.
        ASSERT_TRUE(anim_file_set_section(file, AnimFilePlayFlagNone, "default"));
        play(file, out, 6);  // 1 2 2 3 4 4: on the last display frame
        // "mid" begins at display frame 2, the second tick of frame 2. Without the loop flag it
        // holds tag 4 after one pass.
        ASSERT_TRUE(anim_file_set_section(file, AnimFilePlayFlagFinishCurrent, "mid"));
        auto mid = play(file, out, 4);
        EXPECT_EQ(tags(mid), "2344");
        EXPECT_NE(mid[0].flags & AnimFileFrameFlagSwitchToRequested, 0);
        // An unknown section name is refused.
        EXPECT_FALSE(anim_file_set_section(file, AnimFilePlayFlagNone, "nope"));
    });
    ASSERT_TRUE(o.ok) << o.log;
}

// ---- through the storage service ---------------------------------------------------------------

TEST(AnimFileStorage, CardSpinnersOpenAndPlayAndMissingFilesAreRefused) {
    storage_test::CardImage card;
    card.create_product("512M");
    // The shared animations folder is created, and both spinner files are copied in from the
    // assets, before the storage run starts.
    card.tool("mkdir -p " + card.path() + " /ext/shared/animations");
    for (const char* name : {"spinner_back_16x16.anim", "spinner_front_8x8.anim"}) {
        card.tool("put " + card.path() + " " + std::string(VANTREL_ASSETS) + "/animations/" + name +
                  " /ext/shared/animations/" + name);
    }
    // The body runs against the storage service on that card image.
    auto r = storage_test::run(&card, [](Storage* storage) {
        struct Want {
            const char* path;
            uint8_t size;
        };
        for (Want w : {Want{"/ext/shared/animations/spinner_back_16x16.anim", 16},
                       Want{"/ext/shared/animations/spinner_front_8x8.anim", 8}}) {
            AnimFile* file = anim_file_alloc(storage, w.path);
            ASSERT_NE(file, nullptr) << w.path;
            AnimFileInfo info = anim_file_info(file);
            EXPECT_EQ(info.width, w.size);
            EXPECT_EQ(info.height, w.size);
            EXPECT_EQ(info.frames, 8u);
            // Three output bytes per pixel: 16 * 16 * 3 = 768 and 8 * 8 * 3 = 192.
            EXPECT_EQ(info.out_buffer_size, w.size * w.size * 3u);
            std::vector<uint8_t> out(info.out_buffer_size);
            anim_file_set_out_buf(file, out.data());
            std::vector<std::vector<uint8_t>> pictures;
            for (int t = 0; t < 8; ++t) {
                EXPECT_EQ(anim_file_frame(file).flags & AnimFileFrameFlagError, 0);
                pictures.push_back(out);
            }
            // A turning spinner: every frame differs from the one before.
            for (int t = 1; t < 8; ++t) EXPECT_NE(pictures[t], pictures[t - 1]) << w.path << " frame " << t;
            anim_file_free(file);
        }
        // A path that does not exist gives nullptr.
        EXPECT_EQ(anim_file_alloc(storage, "/ext/shared/animations/missing.anim"), nullptr);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    // The refusal of the missing file must appear in the run's log as a load error.
    EXPECT_NE(r.log.find("Load error"), std::string::npos);
}

}  // namespace
