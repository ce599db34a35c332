// The internal firmware stage: check the DfuSe file, program every page it
// covers, then read every page back and compare it with the file.
#include "update_executor_task_i.h"

#include <mivo/core.h>
#include <mivo_hal/mivo_hal_flash.h>
#include <update_lib/dfu_file.h>

#include <string.h>

namespace {

constexpr const char* TAG = "UpdExecTask";

// Passes a percent from the DFU library on as the current stage's percent.
void update_task_file_progress(uint8_t progress, void* context) {
    update_executor_task_set_progress(static_cast<UpdateExecutorTask*>(context), UpdateExecutorTaskStageProgress,
                                      progress);
}

// Accepts addresses in the half-open range from the flash base up to the free end; the end address
// itself is outside.
bool check_address_boundaries(size_t address) {
    const size_t base = mivo_hal_flash_get_base();
    const size_t end = mivo_hal_flash_get_free_end_address();
    MIVO_LOG_D(TAG, "Checking address 0x%08X against boundaries: 0x%08X - 0x%08X", static_cast<unsigned>(address),
               static_cast<unsigned>(base), static_cast<unsigned>(end));
    return address >= base && address < end;
}

// Page i starts at base + i * page size; with an 8-bit index only pages 0 to 255 can be addressed.
size_t page_address(uint8_t page) {
    return mivo_hal_flash_get_base() + static_cast<size_t>(page) * mivo_hal_flash_get_page_size();
}

// Returns true for every page; the program call gives no result here, and only the later compare
// pass checks what was written.
bool update_task_flash_program_page(uint8_t i_page, const uint8_t* update_block, uint16_t update_block_len) {
    MIVO_LOG_D(TAG, "Programming flash page %u at address 0x%08X with update block of length %u", i_page,
               static_cast<unsigned>(page_address(i_page)), update_block_len);
    mivo_hal_flash_program_page(i_page, update_block, update_block_len);
    return true;
}

bool update_task_compare_flash(uint8_t i_page, const uint8_t* update_block, uint16_t update_block_len) {
    MIVO_LOG_D(TAG, "Comparing flash page %u at address 0x%08X with update block of length %u", i_page,
               static_cast<unsigned>(page_address(i_page)), update_block_len);
    // Reads the page straight from its mapped address and compares update_block_len bytes with the
    // block.
    return memcmp(reinterpret_cast<const void*>(page_address(i_page)), update_block, update_block_len) == 0;
}

}  // namespace

// Order: CRC check over the whole file, header check giving the number of targets (0 fails), a
// programming pass, then a second pass over the same targets with the compare callback. Any
// failure returns at once, leaving the current stage and percent for the error message.
extern "C" bool update_task_write_dfu(UpdateExecutorTask* task) {
    mivo_check(task);
    update_executor_task_set_progress(task, UpdateExecutorTaskStageValidateDFUImage, 0);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    if (!update_executor_task_open_file(task, updater_manifest_get_path(manifest, UpdateManifestPathDfu))) return false;
    if (!dfu_file_validate_crc(task->file, update_task_file_progress, task)) return false;
    const uint8_t n_targets = dfu_file_validate_headers(task->file, &wox_dfu_params);
    MIVO_LOG_I(TAG, "DFU targets: %u", n_targets);
    if (n_targets == 0) return false;

    DfuUpdateTask walk = {update_task_flash_program_page, update_task_file_progress, check_address_boundaries, task};
    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 0);
    if (!dfu_file_process_targets(&walk, task->file, n_targets)) return false;

    // Only the per-block callback changes, so the compare pass sees the same blocks at the same
    // pages as the write pass.
    walk.task_cb = update_task_compare_flash;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashValidate, 0);
    return dfu_file_process_targets(&walk, task->file, n_targets);
}
