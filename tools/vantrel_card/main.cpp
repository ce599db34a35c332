// vantrel-card: makes and edits SD card images with the device's layout
// (MBR; partition 1 = /bkp, 256 MiB; partition 2 = /ext, the rest; exFAT)
// through the same FAT/exFAT engine the firmware uses.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "card.h"
#include "diskio.h"
#include "ff.h"
#include "filedisk.h"

using namespace vcard;

extern "C" DWORD get_fattime(void) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    if (t.tm_year < 80) return (1u << 21) | (1u << 16);
    return (static_cast<DWORD>(t.tm_year - 80) << 25) | (static_cast<DWORD>(t.tm_mon + 1) << 21) |
           (static_cast<DWORD>(t.tm_mday) << 16) | (static_cast<DWORD>(t.tm_hour) << 11) |
           (static_cast<DWORD>(t.tm_min) << 5) | (static_cast<DWORD>(t.tm_sec) / 2);
}

namespace {

constexpr int kMaxDepth = 64;  // corrupt volumes can nest directories without end
FATFS g_fs[2];
const char* g_cmd = "";

int fail(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "vantrel-card %s: %s: %s\n", g_cmd, what.c_str(), why.c_str());
    return 1;
}
int fail(const std::string& what, FRESULT r) { return fail(what, fresult_text(r)); }

void usage() {
    std::fputs(
        "usage: vantrel-card create IMG --size SIZE [--force]\n"
        "       vantrel-card info IMG\n"
        "       vantrel-card ls [-l] [-R] IMG PATH\n"
        "       vantrel-card put IMG SRC... DEST\n"
        "       vantrel-card get IMG SRC DEST\n"
        "       vantrel-card cat IMG PATH\n"
        "       vantrel-card rm [-r] IMG PATH\n"
        "       vantrel-card mkdir [-p] IMG PATH\n"
        "Card paths start with /bkp (partition 1) or /ext (partition 2).\n"
        "SIZE: 1G, 512M, 64K or a number of 512-byte sectors.\n",
        stderr);
}

bool open_image(const std::string& img, bool write) {
    if (filedisk_attach_file(0, img.c_str(), write ? 0 : 1) != 0) {
        fail(img, std::string("cannot open image: ") + std::strerror(errno));
        return false;
    }
    f_mount(&g_fs[0], "0:", 0);
    f_mount(&g_fs[1], "1:", 0);
    return true;
}

bool card_path(const std::string& p, std::string* out) {
    if (!map_path(p, out)) {
        fail(p, "not a card path (use /bkp/... or /ext/...)");
        return false;
    }
    return true;
}

std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string base_name(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string fat_date(const FILINFO& fi) {
    char b[32];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u", (fi.fdate >> 9) + 1980u, (fi.fdate >> 5) & 15u,
                  fi.fdate & 31u, fi.ftime >> 11, (fi.ftime >> 5) & 63u);
    return b;
}

// ---------------------------------------------------------------------------

int cmd_create(const std::string& img, const std::string& size, bool force) {
    uint64_t sectors;
    if (!parse_size(size, &sectors)) return fail(size, "bad size (use 1G, 512M, 64K or a sector count)");
    if (sectors > 0xFFFFFFFFull) return fail(size, "too large (at most 2 TiB)");
    if (sectors < kBackupSectors + 63 + 0x1000) return fail(size, "too small for the card layout (needs > 258 MiB)");
    int flags = O_RDWR | O_CREAT | (force ? O_TRUNC : O_EXCL);
    int fd = open(img.c_str(), flags, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return fail(img, "image exists (use --force to replace it)");
        return fail(img, std::strerror(errno));
    }
    if (ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) {
        int e = errno;
        close(fd);
        return fail(img, std::strerror(e));
    }
    close(fd);
    if (!open_image(img, true)) return 1;
    static BYTE work[64 * 512];
    LBA_t total = static_cast<LBA_t>(sectors);
    LBA_t plist[4] = {kBackupSectors, total - kBackupSectors, 0, 0};
    FRESULT r = f_fdisk(0, plist, work);
    if (r != FR_OK) return fail("partitioning", r);
    MKFS_PARM opt = {FM_EXFAT, 0, 0, 0, 0};
    if ((r = f_mkfs("0:", &opt, work, sizeof work)) != FR_OK) return fail("formatting /bkp", r);
    if ((r = f_mkfs("1:", &opt, work, sizeof work)) != FR_OK) return fail("formatting /ext", r);
    // As on the device: only a volume formatted through the storage service
    // (the main one) carries the label; repartitioning leaves none.
    if ((r = f_setlabel((std::string("1:") + kLabel).c_str())) != FR_OK) return fail("labelling /ext", r);
    return 0;
}

int cmd_info(const std::string& img) {
    if (!open_image(img, false)) return 1;
    BYTE mbr[512];
    if (disk_read(0, mbr, 0, 1) != RES_OK) return fail(img, "cannot read sector 0");
    LBA_t total = 0;
    disk_ioctl(0, GET_SECTOR_COUNT, &total);
    std::printf("image: %s, %u sectors (%.1f MiB)\n", img.c_str(), total, total / 2048.0);
    bool is_mbr = mbr[510] == 0x55 && mbr[511] == 0xAA;
    for (int i = 0; i < 4 && is_mbr; ++i) {
        const BYTE* e = mbr + 446 + 16 * i;
        uint32_t start = e[8] | (e[9] << 8) | (e[10] << 16) | (static_cast<uint32_t>(e[11]) << 24);
        uint32_t count = e[12] | (e[13] << 8) | (e[14] << 16) | (static_cast<uint32_t>(e[15]) << 24);
        if (e[4] == 0) continue;
        std::printf("partition %d: type 0x%02X, start %u, %u sectors (%.1f MiB)\n", i + 1, e[4], start, count,
                    count / 2048.0);
    }
    static const char* const kNames[] = {"?", "FAT12", "FAT16", "FAT32", "exFAT"};
    static const char* const kVol[] = {"/bkp", "/ext"};
    int rc = 0;
    for (int v = 0; v < 2; ++v) {
        std::string root = std::to_string(v) + ":";
        DWORD nfree;
        FATFS* fs;
        FRESULT r = f_getfree(root.c_str(), &nfree, &fs);
        if (r != FR_OK) {
            std::printf("%s: %s\n", kVol[v], fresult_text(r));
            rc = 1;
            continue;
        }
        char label[40];
        DWORD vsn = 0;
        if (f_getlabel(root.c_str(), label, &vsn) != FR_OK) label[0] = 0;
        uint64_t cl = static_cast<uint64_t>(fs->csize) * 512;
        uint64_t total_b = static_cast<uint64_t>(fs->n_fatent - 2) * cl;
        std::printf("%s: %s, label \"%s\", serial %04X-%04X, cluster %llu bytes, %llu clusters, total %llu bytes, "
                    "free %llu bytes\n",
                    kVol[v], kNames[fs->fs_type <= 4 ? fs->fs_type : 0], label, vsn >> 16, vsn & 0xFFFF,
                    static_cast<unsigned long long>(cl), static_cast<unsigned long long>(fs->n_fatent - 2),
                    static_cast<unsigned long long>(total_b), static_cast<unsigned long long>(nfree * cl));
    }
    return rc;
}

int list_dir(const std::string& ffp, const std::string& shown, bool longfmt, bool recursive, int depth) {
    if (depth > kMaxDepth) return fail(shown, "directories nested too deep");
    DIR d;
    FRESULT r = f_opendir(&d, ffp.c_str());
    if (r != FR_OK) return fail(shown, r);
    if (recursive) std::printf("%s:\n", shown.c_str());
    std::vector<std::string> subdirs;
    static FILINFO fi;
    for (;;) {
        r = f_readdir(&d, &fi);
        if (r != FR_OK) {
            f_closedir(&d);
            return fail(shown, r);
        }
        if (!fi.fname[0]) break;
        bool dir = fi.fattrib & AM_DIR;
        if (longfmt) {
            std::printf("%c %12llu %s %s%s\n", dir ? 'd' : '-', static_cast<unsigned long long>(fi.fsize),
                        fat_date(fi).c_str(), fi.fname, dir ? "/" : "");
        } else {
            std::printf("%s%s\n", fi.fname, dir ? "/" : "");
        }
        if (dir && recursive) subdirs.push_back(fi.fname);
    }
    f_closedir(&d);
    int rc = 0;
    for (const std::string& s : subdirs) {
        std::printf("\n");
        rc |= list_dir(join(ffp, s), join(shown, s), longfmt, recursive, depth + 1);
    }
    return rc;
}

int cmd_ls(const std::string& img, const std::string& path, bool longfmt, bool recursive) {
    std::string ffp;
    if (!card_path(path, &ffp) || !open_image(img, false)) return 1;
    FILINFO fi;
    FRESULT r = f_stat(ffp.c_str(), &fi);
    if (r == FR_OK && !(fi.fattrib & AM_DIR)) {
        if (longfmt) {
            std::printf("- %12llu %s %s\n", static_cast<unsigned long long>(fi.fsize), fat_date(fi).c_str(),
                        path.c_str());
        } else {
            std::printf("%s\n", path.c_str());
        }
        return 0;
    }
    if (r != FR_OK && r != FR_INVALID_NAME) return fail(path, r);  // the root has no entry of its own
    return list_dir(ffp, path, longfmt, recursive, 0);
}

// Creates every missing directory along ffp (which starts with "N:/").
FRESULT make_dirs(const std::string& ffp) {
    size_t pos = ffp.find('/', 3);
    for (;;) {
        std::string part = pos == std::string::npos ? ffp : ffp.substr(0, pos);
        if (part.size() > 3) {
            FRESULT r = f_mkdir(part.c_str());
            if (r != FR_OK && r != FR_EXIST) return r;
            if (r == FR_EXIST) {
                FILINFO fi;
                if (f_stat(part.c_str(), &fi) == FR_OK && !(fi.fattrib & AM_DIR)) return FR_EXIST;
            }
        }
        if (pos == std::string::npos) return FR_OK;
        pos = ffp.find('/', pos + 1);
    }
}

int put_file(const std::string& src, const std::string& ffp, const std::string& shown) {
    int fd = open(src.c_str(), O_RDONLY);
    if (fd < 0) return fail(src, std::strerror(errno));
    FIL f;
    FRESULT r = f_open(&f, ffp.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK) {
        close(fd);
        return fail(shown, r);
    }
    static char buf[256 * 1024];
    int rc = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            rc = fail(src, std::strerror(errno));
            break;
        }
        if (n == 0) break;
        UINT bw;
        r = f_write(&f, buf, static_cast<UINT>(n), &bw);
        if (r != FR_OK) {
            rc = fail(shown, r);
            break;
        }
        if (bw < static_cast<UINT>(n)) {
            rc = fail(shown, "volume full");
            break;
        }
    }
    close(fd);
    r = f_close(&f);
    if (r != FR_OK && rc == 0) rc = fail(shown, r);
    return rc;
}

int put_any(const std::string& src, const std::string& ffp, const std::string& shown, int depth) {
    struct stat st;
    if (stat(src.c_str(), &st) != 0) return fail(src, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return put_file(src, ffp, shown);
    if (depth > kMaxDepth) return fail(src, "directories nested too deep");
    FRESULT r = f_mkdir(ffp.c_str());
    if (r != FR_OK && r != FR_EXIST) return fail(shown, r);
    std::vector<std::string> names;
    if (!host_list_dir(src, &names)) return fail(src, std::strerror(errno));
    int rc = 0;
    for (const std::string& n : names) {
        rc = put_any(join(src, n), join(ffp, n), join(shown, n), depth + 1);
        if (rc) break;
    }
    return rc;
}

int cmd_put(const std::string& img, const std::vector<std::string>& srcs, const std::string& dest) {
    std::string ffdest;
    if (!card_path(dest, &ffdest) || !open_image(img, true)) return 1;
    FILINFO fi;
    FRESULT r = f_stat(ffdest.c_str(), &fi);
    bool dest_is_dir = r == FR_INVALID_NAME || (r == FR_OK && (fi.fattrib & AM_DIR));  // root or a folder
    if (r != FR_OK && r != FR_NO_FILE && r != FR_INVALID_NAME && r != FR_NO_PATH) return fail(dest, r);
    if (!dest_is_dir && srcs.size() > 1) {
        if (r == FR_OK) return fail(dest, "not a folder");
        if ((r = make_dirs(ffdest)) != FR_OK) return fail(dest, r);
        dest_is_dir = true;
    } else if (!dest_is_dir) {
        size_t slash = ffdest.rfind('/');
        if (slash > 2 && (r = make_dirs(ffdest.substr(0, slash))) != FR_OK) return fail(dest, r);
    }
    for (const std::string& s : srcs) {
        std::string target = dest_is_dir ? join(ffdest, base_name(s)) : ffdest;
        std::string shown = dest_is_dir ? join(dest, base_name(s)) : dest;
        int rc = put_any(s, target, shown, 0);
        if (rc) return rc;
    }
    return 0;
}

int get_file(const std::string& ffp, const std::string& shown, int out_fd) {
    FIL f;
    FRESULT r = f_open(&f, ffp.c_str(), FA_READ);
    if (r != FR_OK) return fail(shown, r);
    static char buf[256 * 1024];
    int rc = 0;
    for (;;) {
        UINT br;
        r = f_read(&f, buf, sizeof buf, &br);
        if (r != FR_OK) {
            rc = fail(shown, r);
            break;
        }
        if (br == 0) break;
        for (UINT off = 0; off < br;) {
            ssize_t n = write(out_fd, buf + off, br - off);
            if (n <= 0) {
                f_close(&f);
                return fail("output", std::strerror(errno));
            }
            off += static_cast<UINT>(n);
        }
    }
    f_close(&f);
    return rc;
}

// Names in a card folder, read in full before the caller changes or leaves it.
FRESULT card_list(const std::string& ffp, std::vector<std::string>* names) {
    DIR d;
    FRESULT r = f_opendir(&d, ffp.c_str());
    if (r != FR_OK) return r;
    FILINFO fi;
    while ((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) names->push_back(fi.fname);
    f_closedir(&d);
    return r;
}

int get_any(const std::string& ffp, const std::string& shown, const std::string& dest, int depth) {
    FILINFO fi;
    FRESULT r = f_stat(ffp.c_str(), &fi);
    bool is_dir = r == FR_INVALID_NAME || (r == FR_OK && (fi.fattrib & AM_DIR));
    if (r != FR_OK && !is_dir) return fail(shown, r);
    if (!is_dir) {
        int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return fail(dest, std::strerror(errno));
        int rc = get_file(ffp, shown, fd);
        if (close(fd) != 0 && rc == 0) rc = fail(dest, std::strerror(errno));
        return rc;
    }
    if (depth > kMaxDepth) return fail(shown, "directories nested too deep");
    if (mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST) return fail(dest, std::strerror(errno));
    std::vector<std::string> names;
    if ((r = card_list(ffp, &names)) != FR_OK) return fail(shown, r);
    for (const std::string& n : names) {
        int rc = get_any(join(ffp, n), join(shown, n), join(dest, n), depth + 1);
        if (rc) return rc;
    }
    return 0;
}

int cmd_get(const std::string& img, const std::string& src, std::string dest) {
    std::string ffp;
    if (!card_path(src, &ffp) || !open_image(img, false)) return 1;
    struct stat st;
    if (stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dest = join(dest, base_name(src));
    return get_any(ffp, src, dest, 0);
}

int cmd_cat(const std::string& img, const std::string& path) {
    std::string ffp;
    if (!card_path(path, &ffp) || !open_image(img, false)) return 1;
    return get_file(ffp, path, STDOUT_FILENO);
}

FRESULT remove_tree(const std::string& ffp, int depth) {
    if (depth > kMaxDepth) return FR_INT_ERR;
    FILINFO fi;
    FRESULT r = f_stat(ffp.c_str(), &fi);
    if (r != FR_OK) return r;
    if (fi.fattrib & AM_DIR) {
        std::vector<std::string> names;
        if ((r = card_list(ffp, &names)) != FR_OK) return r;
        for (const std::string& n : names) {
            if ((r = remove_tree(join(ffp, n), depth + 1)) != FR_OK) return r;
        }
    }
    return f_unlink(ffp.c_str());
}

int cmd_rm(const std::string& img, const std::string& path, bool recursive) {
    std::string ffp;
    if (!card_path(path, &ffp) || !open_image(img, true)) return 1;
    FILINFO fi;
    FRESULT r = f_stat(ffp.c_str(), &fi);
    if (r == FR_INVALID_NAME) return fail(path, "cannot remove a volume root");
    if (r != FR_OK) return fail(path, r);
    if ((fi.fattrib & AM_DIR) && !recursive) {
        r = f_unlink(ffp.c_str());
        if (r == FR_DENIED) return fail(path, "folder not empty (use -r)");
    } else {
        r = recursive ? remove_tree(ffp, 0) : f_unlink(ffp.c_str());
    }
    return r == FR_OK ? 0 : fail(path, r);
}

int cmd_mkdir(const std::string& img, const std::string& path, bool parents) {
    std::string ffp;
    if (!card_path(path, &ffp) || !open_image(img, true)) return 1;
    FRESULT r = parents ? make_dirs(ffp) : f_mkdir(ffp.c_str());
    return r == FR_OK ? 0 : fail(path, r);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    std::string cmd = argv[1];
    g_cmd = argv[1];
    std::vector<std::string> args;
    bool opt_l = false, opt_R = false, opt_r = false, opt_p = false, force = false;
    std::string size;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = argv[++i];
        } else if (a == "--force") {
            force = true;
        } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
            for (size_t k = 1; k < a.size(); ++k) {
                switch (a[k]) {
                    case 'l': opt_l = true; break;
                    case 'R': opt_R = true; break;
                    case 'r': opt_r = true; break;
                    case 'p': opt_p = true; break;
                    default:
                        std::fprintf(stderr, "vantrel-card: unknown option -%c\n", a[k]);
                        return 2;
                }
            }
        } else if (a == "--") {
            for (++i; i < argc; ++i) args.push_back(argv[i]);
        } else {
            args.push_back(a);
        }
    }
    auto need = [&](size_t n) {
        if (args.size() == n) return true;
        usage();
        return false;
    };
    if (cmd == "create") {
        if (!need(1) || size.empty()) {
            if (size.empty()) usage();
            return 2;
        }
        return cmd_create(args[0], size, force);
    }
    if (cmd == "info") return need(1) ? cmd_info(args[0]) : 2;
    if (cmd == "ls") {
        if (args.size() == 1) args.push_back("/ext");
        return need(2) ? cmd_ls(args[0], args[1], opt_l, opt_R) : 2;
    }
    if (cmd == "put") {
        if (args.size() < 3) {
            usage();
            return 2;
        }
        std::vector<std::string> srcs(args.begin() + 1, args.end() - 1);
        return cmd_put(args[0], srcs, args.back());
    }
    if (cmd == "get") return need(3) ? cmd_get(args[0], args[1], args[2]) : 2;
    if (cmd == "cat") return need(2) ? cmd_cat(args[0], args[1]) : 2;
    if (cmd == "rm") return need(2) ? cmd_rm(args[0], args[1], opt_r) : 2;
    if (cmd == "mkdir") return need(2) ? cmd_mkdir(args[0], args[1], opt_p) : 2;
    usage();
    return 2;
}
