// The coprocessor stage around single attempts: each retry starts again from
// the coprocessor reset, one entry lower in the speed table.
#include <sl_updater/sl_updater.h>

#include <mivo/core.h>

#define TAG "UpdExecTask"

namespace {

// Upper bound on runs; the loop below stops at the first success, so a good first run makes only
// one attempt.
constexpr int kAttempts = 3;
// Passed to sl_updater_run when the stack image is installed; kFirmwareInstallSeconds below is
// passed for the firmware image.
constexpr uint8_t kStackInstallSeconds = 30;
constexpr uint8_t kFirmwareInstallSeconds = 15;

}  // namespace

extern "C" bool sl_updater_install_image(const char* image_path, bool use_stack_image,
                                         SlUpdaterProgressCallback callback, void* context) {
    mivo_check(image_path != nullptr);
    const char* name = use_stack_image ? "917 NWP" : "917 FW";
    MIVO_LOG_I(TAG, "Starting %s update from: %s", name, image_path);
    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, callback, context);
    bool success = false;
    // The attempt index, 0 to 2, also goes to sl_updater_run as its last argument, which the log
    // calls baud_throttle_ratio.
    for (int attempt = 0; attempt < kAttempts && !success; attempt++) {
        MIVO_LOG_I(TAG, "Attempt %d/%d for %s update (baud_throttle_ratio: %d)", attempt + 1, kAttempts, name,
                   attempt);
        success = sl_updater_run(updater, image_path, use_stack_image,
                                 use_stack_image ? kStackInstallSeconds : kFirmwareInstallSeconds,
                                 static_cast<uint8_t>(attempt));
        if (success) {
            MIVO_LOG_I(TAG, "%s flashed", name);
        } else {
            MIVO_LOG_W(TAG, "%s update attempt %d failed", name, attempt + 1);
        }
    }
    // Reached with success false only when all three attempts failed.
    if (!success) MIVO_LOG_E(TAG, "%s update failed after all retries", name);
    // One updater serves every attempt and is freed on both outcomes.
    sl_updater_free(updater);
    return success;
}
