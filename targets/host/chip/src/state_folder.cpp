/*
 * Reads, atomically replaces and locks the files of a state folder using POSIX calls. A read
 * treats a missing name as success with nothing loaded, but rejects dangling symlinks, anything
 * that is not a regular file, and files above a size cap. A write goes through a sibling ".tmp"
 * file that is created exclusively, synced and renamed over the target, and then the folder itself
 * is synced. The lock is an exclusive non-blocking flock on the folder, held for as long as the
 * returned descriptor stays open. Every failure goes through fail, which fills an optional message
 * string.
 */
#include "state_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel_chip {
namespace {

// Stores the message only when the caller passed a string, and always returns false so that
// callers can write "return fail(...)".
bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

// Keeps only the part after the last slash: "a/b/c.bin" gives "c.bin", and a path with no slash
// comes back whole.
std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names the type of an opened entry for the rejection message; any type not listed here gets the
// generic wording.
const char* kind_of(mode_t m) {
    if (S_ISDIR(m)) return "a folder";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    if (S_ISSOCK(m)) return "a socket";
    return "not a regular file";
}

// Gives the folder to sync after a rename: "x" gives ".", "/x" gives "/", and "a/b/x" gives "a/b".
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Returns true with exists false when nothing is at path (out untouched), true with exists true
// and out filled on success, and false otherwise; max_bytes is an upper bound, so smaller files
// are accepted.
bool state_file_read(const std::string& path, size_t max_bytes, std::vector<uint8_t>* out, bool* exists,
                     std::string* error) {
    *exists = false;
    // Not following the name blindly: O_NONBLOCK keeps a FIFO from waiting
    // for a writer, and the type is checked on what was really opened.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // open follows symlinks, so ENOENT can also mean a link whose target is gone; lstat on the
    // name itself tells the two cases apart.
    if (fd < 0 && errno == ENOENT) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0)  // a dangling symlink is not "missing"
            return fail(error, path + " is a symlink to nothing");
        return true;
    }
    if (fd < 0) return fail(error, "cannot read " + path + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return fail(error, "cannot read " + path + ": " + strerror(e));
    }
    // The type comes from fstat on the open descriptor, so a name swapped after open cannot pass a
    // check made on the old entry.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return fail(error, path + " is " + kind_of(st.st_mode) + ", not a state file");
    }
    // The check runs before the buffer is sized, so memory never exceeds max_bytes; for example, a
    // 5000-byte file against a cap of 4096 fails here.
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        close(fd);
        return fail(error, base_name(path) + " has " + std::to_string(st.st_size) + " bytes, expected " +
                               std::to_string(max_bytes));
    }
    out->assign(static_cast<size_t>(st.st_size), 0);
    size_t got = 0;
    // Loops over short reads and retries on EINTR; a zero read before the expected size means the
    // file shrank, and is reported as EIO.
    while (got < out->size()) {
        ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            return fail(error, "cannot read " + path + ": " + strerror(e));
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    *exists = true;
    return true;
}

// Order matters: clear the old tmp, create it exclusively, write, fsync, close, rename over path,
// then fsync the folder so the rename itself is durable.
bool state_file_write(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
    std::string tmp = path + ".tmp";
    // A leftover of a run that died, or something planted there: never write
    // through it.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return fail(error, "cannot remove " + tmp + ": " + strerror(errno));
    // Together with the unlink just above, O_EXCL makes the open fail if anything reappears at tmp
    // instead of opening through it.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, "cannot write " + tmp + ": " + strerror(errno));
    // errno is captured first because close and unlink can overwrite it; the partial tmp file is
    // always removed.
    auto give_up = [&](const char* what) {
        int e = errno;
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        return fail(error, std::string("cannot ") + what + " " + tmp + ": " + strerror(e));
    };
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that accepts no bytes is reported as a full disk, so the message carries a
            // real reason.
            if (n == 0) errno = ENOSPC;
            return give_up("write");
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) return give_up("sync");
    // fd is marked closed before close() is called, so give_up does not close it a second time
    // when close itself fails.
    int closing = fd;
    fd = -1;
    if (close(closing) != 0) return give_up("close");
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return fail(error, "cannot replace " + path + ": " + strerror(e));
    }
    // The rename itself reaches the disk with the folder.
    int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Past this point path already holds the new contents, so a false return here means only that
    // the rename's durability could not be confirmed.
    if (dir < 0) return fail(error, "cannot sync the folder of " + path + ": " + strerror(errno));
    bool synced = fsync(dir) == 0;
    int e = errno;
    close(dir);
    if (!synced) return fail(error, "cannot sync the folder of " + path + ": " + strerror(e));
    return true;
}

// Returns the descriptor that holds the lock, or -1 with an error. The lock lasts until that
// descriptor is closed, and O_CLOEXEC keeps it from passing into exec'd programs. EWOULDBLOCK
// means another holder already has the lock.
int state_folder_lock(const std::string& dir, std::string* error) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, "cannot open the state folder " + dir + ": " + strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        fail(error, e == EWOULDBLOCK ? "state folder " + dir + " is in use by another run (locked)"
                                     : "cannot lock the state folder " + dir + ": " + strerror(e));
        return -1;
    }
    return fd;
}

// Accepts -1, so a failed lock attempt can be passed in unchanged.
void state_folder_unlock(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace vantrel_chip
