// Shared helpers of the fatfs_lite tests: image files, the one workload that
// every format runs, and a model of what the volume must contain afterwards.
#ifndef FAT_TEST_UTIL_H
#define FAT_TEST_UTIL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ff.h"

namespace fattest {

// A scratch folder removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; returns its exit status and (stdout+stderr) output.
int run(const std::string& cmd, std::string* out = nullptr);
std::string quote(const std::string& s);

std::string read_host_file(const std::string& path);
void write_host_file(const std::string& path, const std::string& data);

// Deterministic pseudo-random content.
std::string pattern(size_t n, uint32_t seed);

// Makes an image of 63 + part_sectors sectors with an MBR whose partition 1
// starts at sector 63 and fills the rest, and mounts nothing.
void make_partitioned_image(const std::string& path, uint32_t part_sectors);
// Copies a partition-sized file into partition 1 of such an image and sets
// its system id.
void install_partition(const std::string& image, const std::string& part_file, uint8_t sys_id);
// Extracts partition 1 (sector 63 on) into its own file.
void extract_partition(const std::string& image, const std::string& part_file, uint64_t start = 63,
                       uint64_t count = 0);

// What a volume should contain: folder paths and file contents, relative to
// the volume root, "/"-separated, UTF-8.
struct Model {
    std::set<std::string> dirs;
    std::map<std::string, std::string> files;
};

// The up-case table of the exFAT volume whose boot sector is at vol (bytes
// in total), expanded to one unit per character (the uncompressed form);
// *checksum gets the table's checksum as stored in its root entry.
bool exfat_upcase_table(const uint8_t* vol, size_t bytes, std::vector<uint16_t>* full, uint32_t* checksum);

// Engine-side file helpers on engine paths ("0:/...").
FRESULT write_file(const std::string& path, const std::string& data, BYTE mode = FA_WRITE | FA_CREATE_ALWAYS);
FRESULT read_file(const std::string& path, std::string* data);

// Runs the common workload on the volume "vol" (such as "0:"): creates,
// overwrites, appends to, truncates, renames and removes files and nested
// folders with long and non-ASCII names, sizes from 0 bytes to several
// clusters. Records the expected end state in *model. Fails the calling test
// (gtest assertions) on any engine error.
void run_workload(const std::string& vol, Model* model);

// Reads the whole volume back through the engine and compares with the model.
void verify_with_engine(const std::string& vol, const Model& model);

}  // namespace fattest

#endif
