// Reading what a run left in its folder, for comparing two runs.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

// A file's lines; with drop_wall_time the report's wall-time line is left
// out (the one figure two runs of the same update may not share).
inline std::string read_run_file(const std::filesystem::path& path, bool drop_wall_time = false) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (!drop_wall_time || line.find("\"wall_s\"") == std::string::npos) out += line + "\n";
    return out;
}
