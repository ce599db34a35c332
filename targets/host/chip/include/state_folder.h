// The state folder on the host side: reading a state file, replacing one
// atomically, and keeping other runs out while a chip uses the folder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vantrel_chip {

// Reads a state file. A missing file gives *exists = false and true. Anything
// but a regular file (a folder, a FIFO, a device, a symlink to one) and a file
// larger than max_bytes are refused with a reason before any byte is read.
bool state_file_read(const std::string& path, size_t max_bytes, std::vector<uint8_t>* out, bool* exists,
                     std::string* error);

// Replaces a state file: the bytes go to PATH.tmp, which is synced and closed
// with every error checked and only then renamed over PATH (the folder is
// synced too). On any failure PATH keeps its old content and no temporary is
// left behind.
bool state_file_write(const std::string& path, const uint8_t* data, size_t size, std::string* error);

// Takes an exclusive lock on the folder for as long as the returned
// descriptor stays open; -1 with a reason when another run holds it.
int state_folder_lock(const std::string& dir, std::string* error);
void state_folder_unlock(int fd);

}  // namespace vantrel_chip
