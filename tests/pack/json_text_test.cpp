// JSON strings as the host programs write them: every byte a JSON reader
// could choke on escaped, everything else unchanged; python3's JSON reader
// gives the text back byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "json_text.h"

using vantrel_json::json_string;

namespace {

TEST(JsonText, EscapesWhatJsonRequires) {
    const struct {
        std::string in, out;
    } rows[] = {
        {"", "\"\""},
        {"plain text 1.2", "\"plain text 1.2\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\path\\", "\"C:\\\\path\\\\\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x08\x0c\x1b[0m", "\"\\u0008\\u000c\\u001b[0m\""},
        {"\x7f \xc3\xa9", "\"\x7f \xc3\xa9\""},  // DEL and UTF-8 need no escape
    };
    for (const auto& r : rows) EXPECT_EQ(json_string(r.in), r.out) << r.in;
}

// Every byte value a reader could meet, read back by a JSON reader that is
// not ours.
TEST(JsonText, AReaderGetsEveryByteBack) {
    std::string all;
    for (int c = 1; c < 0x80; c++) all += static_cast<char>(c);
    all += std::string(1, '\0') + "\xc3\xa9";
    const auto dir = std::filesystem::temp_directory_path() / ("json-text-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "in.json", std::ios::binary) << json_string(all);
    const std::string cmd = "python3 -c 'import json,sys; sys.stdout.buffer.write(json.load(open(sys.argv[1]))"
                            ".encode())' " + (dir / "in.json").string() + " > " + (dir / "out.bin").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream back(dir / "out.bin", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    EXPECT_EQ(got, all);
}

}  // namespace
