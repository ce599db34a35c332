// vantrel-pack-check CARD.img TARGET: boots the virtual board with the card
// in its slot, starts the storage service and walks the package the pointer
// file names with the firmware's own readers, as the update worker would:
// pointer file, manifest and its checks (version, target, stage CRC), the
// payload files the session selects, the DfuSe file (CRC, headers, then the
// programming walk into the virtual flash and the compare walk), and the
// resource archive (every entry walked, nothing extracted). Prints what the
// device would do, or the error it would stop with. Run by `vantrel-pack
// check`; the card image is only read.
#include <cjson/cJSON.h>
#include <chip.h>
#include <fw_ram.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal.h>
#include <sd_bus.h>
#include <storage/storage.h>
#include <storage/storage_service.h>
#include <toolbox/tar/tar_archive.h>
#include <update_lib/dfu_file.h>
#include <update_lib/update_config.h>
#include <vcpu.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "card_slot.h"

namespace {

// Filled by capture() from the firmware's log handler. main() searches it for "[CRASH]" only when
// the run ends in some way other than the checker's stop request.
std::string g_log;       // the firmware's log lines
// Built by say() on the checker thread and printed by main() after vcpu_run returns, so the report
// comes out in one piece once the virtual board has stopped.
std::string g_report;    // what the checker found
// Set only at the end of check(), once every selected payload has passed; main() turns it into
// exit status 0.
bool g_accepted = false;
// The hardware target the manifest must name. main() overwrites this default from argv[2], and the
// cast keeps only the low 8 bits of atoi's result.
uint8_t g_target = 21;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats one report line. Text beyond 511 bytes is cut off by vsnprintf, and a newline is always
// appended.
void say(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_report += line;
    g_report += '\n';
}

// Log handler that appends the raw bytes the firmware logs, with no framing, so each line keeps
// the firmware's own prefixes and newlines.
void capture(const uint8_t* data, size_t size, void*) { g_log.append(reinterpret_cast<const char*>(data), size); }

// Maps each result of update_config_load to the reason that check() prints after its numeric
// value.
const char* validation_text(UpdateConfigValidation v) {
    switch (v) {
        case UpdateConfigValidationOK: return "OK";
        case UpdateConfigValidationManifestPathInvalid: return "the manifest cannot be opened";
        case UpdateConfigValidationManifestInvalid: return "the manifest cannot be read or parsed";
        case UpdateConfigValidationStageMissing: return "no stage image, or it cannot be opened";
        case UpdateConfigValidationStageIntegrityError: return "the stage image's CRC-32 differs from the manifest";
        case UpdateConfigValidationTargetMismatch: return "the manifest is for another hardware target";
        case UpdateConfigValidationOutdatedManifestVersion: return "the manifest version is not 1";
        default: return "unexpected result";
    }
}

// Session flags as the worker reads them: a missing or non-boolean key is true.
struct Session {
    // Each flag defaults to true, so a payload is installed unless the session file sets its key
    // to false.
    bool u5 = true, si917 = true, radio = true, resources = true;
};

// Reads the session file that the install command writes. With no file every flag stays true; an
// unparsable file, a root that is not an object or a value that is not a boolean also leaves the
// defaults.
Session read_session(Storage* storage) {
    Session s;
    File* f = storage_file_alloc(storage);
    if (storage_file_open(f, "/ext/.update_session.json", FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(f);
        // A file over 4096 bytes gets an empty buffer, so the parse below is skipped and every
        // flag keeps its default: a 5000-byte session file selects every payload.
        std::string text(size <= 4096 ? size : 0, '\0');
        // A short read also skips the parse and leaves the defaults.
        if (!text.empty() && storage_file_read(f, text.data(), text.size()) == text.size()) {
            cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
            auto flag = [&](const char* key, bool* out) {
                const cJSON* item = cJSON_GetObjectItem(root, key);
                if (cJSON_IsBool(item)) *out = cJSON_IsTrue(item);
            };
            if (cJSON_IsObject(root)) {
                flag("do_update_u5_firmware", &s.u5);
                flag("do_update_917_firmware", &s.si917);
                flag("do_update_917_radio_stack", &s.radio);
                flag("do_update_resources", &s.resources);
            }
            cJSON_Delete(root);
        }
        storage_file_close(f);
    } else {
        say("session: no /ext/.update_session.json, every payload is installed");
    }
    storage_file_free(f);
    return s;
}

// ---- internal flash -------------------------------------------------------
uint32_t g_pages = 0;
// -1 marks that no page has been programmed yet; program_page replaces both values on its first
// call.
int g_first_page = -1, g_last_page = -1;

// Address filter for the DFU walk. It accepts addresses from VANTREL_FLASH_ADDR up to that base
// plus the span from the virtual flash's base to its free end, so elements beyond the free area
// are refused before anything is programmed.
bool address_ok(size_t address) {
    const size_t base = VANTREL_FLASH_ADDR;
    const size_t end = base + (mivo_hal_flash_get_free_end_address() - mivo_hal_flash_get_base());
    return address >= base && address < end;
}

// Program callback. It writes into the virtual flash and records how many pages were written and
// the lowest and highest page index, for the summary line. It always reports success.
bool program_page(uint8_t page, const uint8_t* data, uint16_t length) {
    mivo_hal_flash_program_page(page, data, length);
    g_pages++;
    if (g_first_page < 0 || page < g_first_page) g_first_page = page;
    if (page > g_last_page) g_last_page = page;
    return true;
}

// Compare callback for the second walk. It reads the virtual flash directly at page * 8192 from
// its base (page 3 is at base + 24576) and compares the first length bytes.
bool compare_page(uint8_t page, const uint8_t* data, uint16_t length) {
    const auto* flash = reinterpret_cast<const uint8_t*>(mivo_hal_flash_get_base() + size_t{page} * 8192U);
    return std::memcmp(flash, data, length) == 0;
}

void no_progress(uint8_t, void*) {}

// Mirrors the device's DFU stage: whole-file CRC, then prefix, suffix and identifiers, then the
// programming walk, then the same walk again with the compare callback. Each step runs only if the
// one before it passed, and the quoted text is the error the device would show.
bool check_dfu(Storage* storage, const char* path) {
    File* f = storage_file_alloc(storage);
    bool ok = false;
    do {
        if (!storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            say("error: \"Failed to open DFU file\" (%s)", path);
            break;
        }
        if (!dfu_file_validate_crc(f, nullptr, nullptr)) {
            say("error: \"DFU file CRC mismatch\" (%s: the whole-file CRC-32 is not 0xFFFFFFFF)", path);
            break;
        }
        // Returns the number of targets in the file, or 0 when the headers are refused; this count
        // drives both walks.
        const uint8_t targets = dfu_file_validate_headers(f, &wox_dfu_params);
        if (targets == 0) {
            say("error: \"DFU file CRC mismatch\" (%s: prefix, suffix or device identifiers refused)", path);
            break;
        }
        // Program, progress and address-check callbacks, in that order; the progress callback does
        // nothing.
        DfuUpdateTask task = {program_page, no_progress, address_ok, nullptr};
        uint32_t elements = 0;
        // The counted walk reports how many elements it handled. A walk that succeeds but handles
        // no element still fails, since nothing would reach the flash.
        if (!dfu_file_process_targets_counted(&task, f, targets, &elements) || elements == 0) {
            say("error: \"Flash write error\" (%s: the programming walk failed%s)", path,
                elements == 0 ? ", no element inside the flash" : "");
            break;
        }
        // The compare walk reuses the same task with only the page callback swapped, so it visits
        // the same elements through the same address filter.
        task.task_cb = compare_page;
        if (!dfu_file_process_targets(&task, f, targets)) {
            say("error: \"Flash compare error\" (%s)", path);
            break;
        }
        say("internal flash: %s: %u target(s), %lu element(s), %lu page(s) programmed and compared (pages %d..%d)",
            path, targets, static_cast<unsigned long>(elements), static_cast<unsigned long>(g_pages), g_first_page,
            g_last_page);
        ok = true;
    } while (false);
    storage_file_close(f);
    storage_file_free(f);
    return ok;
}

// ---- resources ------------------------------------------------------------
struct ArchiveCount {
    uint32_t files = 0, folders = 0;
};

// Tar callback that counts the entry as a file or a folder, then returns false so the archive walk
// reads past the entry instead of writing it.
bool count_entry(const char*, bool is_directory, void* context) {
    auto* c = static_cast<ArchiveCount*>(context);
    (is_directory ? c->folders : c->files)++;
    return false;  // skipped: walked, never written
}

// Confirms that the resource archive exists, then opens, checks and walks it with the counting
// callback. Any failing step gives the error the device would report.
bool check_resources(Storage* storage, const char* path) {
    if (!storage_file_exists(storage, path)) {
        say("error: \"SD I/O error\" (%s cannot be opened)", path);
        return false;
    }
    // Opened as the resources stage opens it: plain, gzip or heatshrink by
    // the archive's first bytes.
    TarArchive* archive = tar_archive_alloc(storage);
    ArchiveCount count;
    tar_archive_set_file_callback(archive, count_entry, &count);
    // The order matters: check and unpack_to run only on an opened archive, and unpack_to writes
    // nothing because count_entry declines every entry.
    const bool walked = tar_archive_open(archive, path, TarOpenModeReadAuto) && tar_archive_check(archive) &&
                        tar_archive_unpack_to(archive, "/ext", nullptr);
    // The archive is freed before the result is reported, on success and on failure.
    tar_archive_free(archive);
    if (!walked) {
        say("error: \"SD I/O error\" (%s: the archive walk failed)", path);
        return false;
    }
    say("resources: %s: %lu file(s) and %lu folder(s) to extract into /ext", path,
        static_cast<unsigned long>(count.files), static_cast<unsigned long>(count.folders));
    return true;
}

// Only confirms that the Si917 payload opens and reads its size; the payload itself is neither
// parsed nor transferred.
bool check_payload(Storage* storage, const char* what, const char* path) {
    File* f = storage_file_alloc(storage);
    const bool ok = storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING);
    const uint64_t size = ok ? storage_file_size(f) : 0;
    storage_file_close(f);
    storage_file_free(f);
    if (!ok) {
        say("error: %s %s is missing", what, path);
        return false;
    }
    say("%s: %s, %llu bytes, sent to the Si917 bootloader with Kermit", what, path, static_cast<unsigned long long>(size));
    return true;
}

// Follows the update worker: pointer file, then the manifest loaded against the target, then the
// payloads that both the session and the manifest select, in the order DFU, Si917 radio, Si917
// firmware, resources. The first failure ends the walk and leaves g_accepted false.
void check(Storage* storage) {
    MivoString* manifest_path = mivo_string_alloc();
    UpdateConfig* config = update_config_alloc();
    // Must come before update_config_load, whose target check compares the manifest against this
    // value.
    update_config_set_device_target(config, g_target);
    do {
        if (!update_config_read_pointer_file(storage, manifest_path)) {
            say("error: no usable pointer file %s", UPDATE_POINTER_FILE_PATH);
            break;
        }
        say("pointer file: %s", mivo_string_get_cstr(manifest_path));
        const UpdateConfigValidation v = update_config_load(config, mivo_string_get_cstr(manifest_path));
        if (v != UpdateConfigValidationOK) {
            say("error: manifest check %d: %s", static_cast<int>(v), validation_text(v));
            break;
        }
        const UpdateManifest* m = update_config_get_manifest(config);
        say("manifest: version %lu, target %u, stage %s (CRC-32 %08lX matches)",
            static_cast<unsigned long>(updater_manifest_get_version(m)), updater_manifest_get_target(m),
            mivo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathStage)),
            static_cast<unsigned long>(updater_manifest_get_updater_stage_crc32(m)));
        const Session session = read_session(storage);
        // Returns the manifest's path for a payload. An empty string means the manifest does not
        // name that payload, and it is skipped.
        auto path = [&](UpdateManifestPath p) { return mivo_string_get_cstr(updater_manifest_get_path(m, p)); };
        bool ok = true, any = false;
        // (any = true) is evaluated first and is always true, so any records that a payload was
        // attempted while ok takes the check's result.
        if (session.u5 && *path(UpdateManifestPathDfu)) ok = (any = true) && check_dfu(storage, path(UpdateManifestPathDfu));
        if (ok && session.radio && *path(UpdateManifestPath917Radio))
            ok = (any = true) && check_payload(storage, "si917 radio", path(UpdateManifestPath917Radio));
        if (ok && session.si917 && *path(UpdateManifestPath917))
            ok = (any = true) && check_payload(storage, "si917 firmware", path(UpdateManifestPath917));
        if (ok && session.resources && *path(UpdateManifestPathResources))
            ok = (any = true) && check_resources(storage, path(UpdateManifestPathResources));
        if (!ok) break;
        // A package that selects nothing is still accepted, with this note in the report.
        if (!any) say("nothing to install: the session and the manifest select no payload");
        g_accepted = true;
    } while (false);
    update_config_free(config);
    mivo_string_free(manifest_path);
}

// Runs the check on its own thread, closes the storage record, then asks the virtual CPU to stop
// with VcpuStopCondition, which main() reads as the normal end.
int32_t check_thread(void*) {
    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    check(storage);
    mivo_record_close(RECORD_STORAGE);
    vcpu_request_stop(VcpuStopCondition);
    return 0;
}

// Brings up the HAL, starts the storage service under the appid "storage" before the checker
// thread, then hands this thread to mivo_background.
int32_t init_thread(void*) {
    mivo_hal_init();
    MivoThread* service = mivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    mivo_thread_set_appid(service, "storage");
    mivo_thread_start(service);
    MivoThread* checker = mivo_thread_alloc_ex("PackageCheck", 16384, check_thread, nullptr);
    mivo_thread_start(checker);
    mivo_background();
}

// Firmware entry run by vcpu_run. It resets firmware RAM, initialises the kernel and registers the
// log capture before the HAL's early init, so early log lines also reach g_log. If mivo_run
// returns, the firmware crashes with "Kernel is Dead".
void entry() {
    vantrel_fw_ram_reset();
    mivo_init();
    mivo_log_add_handler(MivoLogHandler{capture, nullptr});
    mivo_hal_init_early();
    MivoThread* init = mivo_thread_alloc_ex("Init", 4096, init_thread, nullptr);
    mivo_thread_set_priority(init, MivoThreadPriorityInit);
    mivo_thread_start(init);
    mivo_run();
    mivo_crash("Kernel is Dead");
}

// Keeps the log port quiet: the firmware's lines are captured above.
class Silent : public vantrel_chip::SerialPeer {
public:
    // Frames from the firmware's serial port are dropped.
    void on_frame(int, const vantrel_chip::SerialFrame&) override {}
};

}  // namespace

// Host side. Opens the virtual chip with its state in a temporary folder, puts the card image in
// the slot, runs the firmware until the checker stops it, then prints the report. Exit status is 0
// if accepted; 1 if refused, crashed, out of time or failed to set up; 2 for bad usage.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vantrel-pack-check CARD.img TARGET (run by vantrel-pack check)\n");
        return 2;
    }
    g_target = static_cast<uint8_t>(std::atoi(argv[2]));
    // mkdtemp replaces the XXXXXX in place, so the array must be writable.
    char folder[] = "/tmp/vantrel-pack-check-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    // Removes the temporary folder, state included, on every return below; errors from the removal
    // are ignored.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{folder};

    vantrel_chip::ChipConfig config;
    config.state_dir = std::string(folder) + "/state";
    std::string error;
    if (!vantrel_chip::chip_open(config, &error)) {
        std::fprintf(stderr, "vantrel-pack: %s\n", error.c_str());
        return 1;
    }
    vantrel_sim::CardSlotOptions slot;
    slot.image = argv[1];
    std::unique_ptr<vantrel_devices::CardModel> card;
    // The card model keeps its state under the chip's state folder.
    if (!vantrel_sim::card_slot_open(slot, config.state_dir, &card, &error)) {
        std::fprintf(stderr, "vantrel-pack: %s: %s\n", argv[1], error.c_str());
        // The chip is already open here, so it is closed before returning.
        vantrel_chip::chip_close(false, nullptr);
        return 1;
    }
    card->power_cycle();
    vantrel_chip::chip_sdmmc_attach(card.get());
    Silent silent;
    // Port 5 goes to the silent peer; the firmware's output is read through g_log instead.
    vantrel_chip::chip_serial_attach(5, &silent);
    vantrel_chip::chip_install();
    VcpuRunConfig run{};
    run.entry = entry;
    // One hour of virtual time. A run that reaches this limit without the checker's stop is
    // reported as "no end".
    run.stop_at_ns = 3600ULL * 1000000000ULL;
    const VcpuStopReason reason = vcpu_run(&run);
    // The card is detached before the chip is closed.
    vantrel_chip::chip_sdmmc_attach(nullptr);
    vantrel_chip::chip_close(false, nullptr);

    std::fputs(g_report.c_str(), stdout);
    // Any stop other than the checker's own request means the firmware halted or ran out of time.
    // The log is then printed from the first "[CRASH]" marker, if there is one.
    if (reason != VcpuStopCondition) {
        const size_t crash = g_log.find("[CRASH]");
        std::printf("error: the device stopped (%s)\n%s", reason == VcpuStopHalt ? "halt" : "no end",
                    crash == std::string::npos ? "" : g_log.substr(crash).c_str());
        return 1;
    }
    std::puts(g_accepted ? "the device accepts this package" : "the device refuses this package");
    return g_accepted ? 0 : 1;
}
