/*
 * Runs the update on a worker thread and keeps one shared state record that every stage reports
 * into. The worker reads the pointer file and the manifest, picks the stage groups from the
 * session flags and the manifest's paths, then runs the firmware, Si917 radio, Si917 and resource
 * stages in that order, stopping at the first failure. Each stage calls
 * update_executor_task_set_progress, which updates the status text, the stage percent and a
 * weighted overall percent, then hands them to the one registered callback. On failure the last
 * stage and its percent pick a message from the error table; on success the thread's stop callback
 * deletes the session config and resets the device.
 */
#include "update_executor_task_i.h"

#include <mivo/core.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_power.h>
#include <mivo_hal/mivo_hal_version.h>
#include <storage/storage.h>

#include <stdlib.h>

namespace {

constexpr const char* TAG = "UpdExecWorker";
// Stack of the worker thread; every stage, including the DFU walk and the tar unpack, runs inside
// update_executor_task_worker_general on it.
constexpr uint32_t kWorkerStackSize = 5120;
// The hardware target update packages of this device are built for.
constexpr uint8_t kDeviceHwTarget = 21;

}  // namespace

// Integer percent of done over total, rounded down: 3 of 4 gives 75. A zero total gives 0 instead
// of dividing, done past total is capped at 100, and done*100 is taken in 64 bits so large sizes
// cannot wrap.
uint8_t update_task_percent(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    const uint64_t percent = done * 100 / total;
    return static_cast<uint8_t>(percent > 100 ? 100 : percent);
}

extern "C" {

// Status text per stage, indexed by the stage value, so its order must follow the stage enum;
// set_progress copies the entry into the status string on each stage change.
const char* const update_task_stage_descr[UpdateExecutorTaskStageMAX] = {
    "...",
    "Loading update manifest",
    "Checking DFU file",
    "Writing flash",
    "Validating flash",
    "Writing 917 Radio FW",
    "Installing 917 Radio FW",
    "Writing 917 FW",
    "Installing 917 FW",
    "Cleaning up files",
    "Cleaning up folders",
    "Extracting resources",
    "Restarting...",
    "Error",
};

// Group and weight of each stage, indexed like the text table. Only stages whose group is selected
// count: with firmware only the total is 15 + 5 + 4 = 24 points, and the Misc group is never
// selected, so its stages add nothing.
const UpdateTaskStageGroupMap update_task_stage_progress[UpdateExecutorTaskStageMAX] = {
    {UpdateExecutorTaskStageGroupMisc, 0},        {UpdateExecutorTaskStageGroupPrepare, 0},
    {UpdateExecutorTaskStageGroupFirmware, 15},   {UpdateExecutorTaskStageGroupFirmware, 5},
    {UpdateExecutorTaskStageGroupFirmware, 4},    {UpdateExecutorTaskStageGroup917Radio, 202},
    {UpdateExecutorTaskStageGroup917Radio, 52},   {UpdateExecutorTaskStageGroup917, 98},
    {UpdateExecutorTaskStageGroup917, 26},        {UpdateExecutorTaskStageGroupResources, 3},
    {UpdateExecutorTaskStageGroupResources, 4},   {UpdateExecutorTaskStageGroupResources, 18},
    {UpdateExecutorTaskStageGroupMisc, 1},        {UpdateExecutorTaskStageGroupMisc, 1},
};

// Failure messages keyed by the stage and stage percent current when the error was raised; rows
// are searched in order and the first whose inclusive range holds the percent wins. The percent
// checkpoints in update_executor_task_parse_manifest select among the manifest rows.
const UpdateTaskErrorDetail update_task_error_detail[UPDATE_TASK_ERROR_DETAIL_COUNT] = {
    {UpdateExecutorTaskStageReadManifest, 0, 13, "Wrong Updater HW"},
    {UpdateExecutorTaskStageReadManifest, 14, 20, "Manifest pointer error"},
    {UpdateExecutorTaskStageReadManifest, 21, 30, "Manifest load error"},
    {UpdateExecutorTaskStageReadManifest, 31, 40, "Wrong package version"},
    {UpdateExecutorTaskStageReadManifest, 41, 50, "HW Target mismatch"},
    {UpdateExecutorTaskStageReadManifest, 51, 60, "No DFU file"},
    {UpdateExecutorTaskStageReadManifest, 61, 80, "No Radio file"},
    {UpdateExecutorTaskStage917Write, 0, 100, "917 FW write: error"},
    {UpdateExecutorTaskStage917Install, 0, 10, "917 FW write: error"},
    {UpdateExecutorTaskStage917RadioWrite, 11, 100, "Stack install: wait failed"},
    {UpdateExecutorTaskStage917RadioInstall, 0, 10, "Failed to start C2"},
    {UpdateExecutorTaskStageValidateDFUImage, 0, 1, "Failed to open DFU file"},
    {UpdateExecutorTaskStageValidateDFUImage, 1, 97, "DFU file read error"},
    {UpdateExecutorTaskStageValidateDFUImage, 98, 100, "DFU file CRC mismatch"},
    {UpdateExecutorTaskStageFlashWrite, 0, 100, "Flash write error"},
    {UpdateExecutorTaskStageFlashValidate, 0, 100, "Flash compare error"},
    {UpdateExecutorTaskStageResourcesFileCleanup, 0, 100, "SD I/O error"},
    {UpdateExecutorTaskStageResourcesDirCleanup, 0, 100, "SD I/O error"},
    {UpdateExecutorTaskStageResourcesFileUnpack, 0, 100, "SD I/O error"},
};

// The thread is created but not started. The stage starts at the Progress value and the total
// points at 0, so reports before the manifest is read show an overall 1 percent. The thread's
// state callback gets the task as its context.
UpdateExecutorTask* update_executor_task_alloc(void) {
    auto* task = static_cast<UpdateExecutorTask*>(malloc(sizeof(UpdateExecutorTask)));
    task->state.stage = UpdateExecutorTaskStageProgress;
    task->state.overall_progress = 0;
    task->state.stage_progress = 0;
    task->state.status = mivo_string_alloc();
    task->state.groups = 0;
    task->state.total_progress_points = 0;
    task->state.completed_stages_points = 0;
    task->config = update_config_alloc();
    task->session_config = UpdaterSessionConfig{};
    task->storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    task->file = storage_file_alloc(task->storage);
    task->status_change_callback = nullptr;
    task->status_change_callback_context = nullptr;
    task->thread = mivo_thread_alloc_ex("UpdateWorker", kWorkerStackSize, update_executor_task_worker_general, task);
    mivo_thread_set_state_callback(task->thread, update_task_worker_thread_cb);
    mivo_thread_set_state_context(task->thread, task);
    return task;
}

// Waits for the worker to end before freeing anything it uses, and closes any update file still
// open before freeing the file object.
void update_executor_task_free(UpdateExecutorTask* task) {
    mivo_check(task);
    mivo_thread_join(task->thread);
    mivo_thread_free(task->thread);
    update_task_close_file(task);
    storage_file_free(task->file);
    update_config_free(task->config);
    mivo_string_free(task->state.status);
    mivo_record_close(RECORD_STORAGE);
    free(task);
}

// Only one callback is held: a new call replaces the old one, and nullptr stops the reports. It
// must be set before update_executor_task_start, because the worker reports its first stage at
// once.
void update_executor_task_set_progress_callback(UpdateExecutorTask* task, UpdateExecutorTaskProgressCallback callback,
                                                void* context) {
    mivo_check(task);
    task->status_change_callback = callback;
    task->status_change_callback_context = context;
}

void update_executor_task_start(UpdateExecutorTask* task) {
    mivo_check(task);
    // Starting is allowed only while the worker is not running.
    mivo_check(!update_executor_task_is_running(task));
    mivo_thread_start(task->thread);
}

bool update_executor_task_is_running(UpdateExecutorTask* task) {
    mivo_check(task);
    mivo_check(task->thread);
    return mivo_thread_get_state(task->thread) == MivoThreadStateRunning;
}

// Returns the live record the worker writes, so a reader sees it change while the update runs.
const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task) {
    mivo_check(task);
    return &task->state;
}

Storage* update_executor_task_get_storage(UpdateExecutorTask* task) {
    mivo_check(task);
    return task->storage;
}

File* update_executor_task_get_file(UpdateExecutorTask* task) {
    mivo_check(task);
    return task->file;
}

const UpdateManifest* update_executor_task_get_manifest(UpdateExecutorTask* task) {
    mivo_check(task);
    return update_config_get_manifest(task->config);
}

// Example: a failure while ReadManifest is current at percent 13 matches the first row and gives
// "Wrong Updater HW"; a stage and percent no row covers gives "Unknown error".
const char* update_task_get_error_message(UpdateExecutorTaskStage stage, uint8_t percent) {
    for (const UpdateTaskErrorDetail& row : update_task_error_detail) {
        if (row.stage == stage && percent >= row.percent_min && percent <= row.percent_max) return row.descr;
    }
    return "Unknown error";
}

// Sums the weights of every stage before the current one whose group is selected. With firmware
// only, at FlashWrite the earlier stages are ReadManifest (weight 0) and ValidateDFUImage (15),
// giving 15.
void update_task_calc_completed_stages(UpdateExecutorTask* task) {
    mivo_check(task);
    uint32_t points = 0;
    for (int s = 0; s < task->state.stage && s < UpdateExecutorTaskStageMAX; s++) {
        if (update_task_stage_progress[s].group & task->state.groups) points += update_task_stage_progress[s].weight;
    }
    task->state.completed_stages_points = points;
}

void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage, uint8_t progress) {
    mivo_check(task);
    UpdateExecutorTaskState& st = task->state;
    // Every stage progress is a percentage: past 100 it would pick the wrong
    // row of the error table.
    if (progress > 100) progress = 100;
    // A Progress report only sets the current stage's percent; the stage and the status text stay
    // as they are.
    if (stage == UpdateExecutorTaskStageProgress) {
        st.stage_progress = progress;
    } else {
        MIVO_LOG_I(TAG, "Stage %d, progress %d", stage, progress);
        // Any stage at or past Error lands here. The message is looked up from the stage and
        // percent current before the error, which is why st.stage is overwritten only after the
        // lookup.
        if (stage >= UpdateExecutorTaskStageError) {
            // Error is final: a second report changes nothing.
            if (st.stage >= UpdateExecutorTaskStageError) return;
            const char* message = update_task_get_error_message(st.stage, st.stage_progress);
            // The status is the message, a line break and "#[stage-percent]", the form the failure
            // screen shows.
            mivo_string_printf(st.status, "%s\n#[%d-%d]", message, st.stage, st.stage_progress);
            // The failure screen's text on the log too, on one line.
            MIVO_LOG_E(TAG, "Update failed: %s #[%d-%d]", message, st.stage, st.stage_progress);
            st.stage = stage;
        } else {
            mivo_string_set_str(st.status, update_task_stage_descr[stage]);
            st.stage = stage;
            // Completed points are recounted only for stages up to resource unpacking, so
            // Completed keeps the earlier sum; the new stage's percent then replaces the old one.
            if (stage <= UpdateExecutorTaskStageResourcesFileUnpack) update_task_calc_completed_stages(task);
            st.stage_progress = progress;
        }
    }

    // Before the manifest sets a total the overall percent is 1, and stages past resource
    // unpacking keep the last overall value. Example with firmware only (total 24): FlashWrite at
    // 50 percent gives 15 + 5*50/100 = 17 points, and 17*100/24 = 70 percent.
    if (st.total_progress_points == 0) {
        st.overall_progress = 1;
    } else if (stage <= UpdateExecutorTaskStageResourcesFileUnpack) {
        const uint64_t weight = update_task_stage_progress[st.stage < UpdateExecutorTaskStageMAX ? st.stage : 0].weight;
        const uint64_t points = st.completed_stages_points + weight * st.stage_progress / 100;
        st.overall_progress = update_task_percent(points, st.total_progress_points);
    }

    // The callback gets the status text, the stage and the overall percent, not the stage percent.
    if (task->status_change_callback) {
        task->status_change_callback(mivo_string_get_cstr(st.status), st.stage, st.overall_progress,
                                     task->status_change_callback_context);
    }
}

// Closes any file left open by an earlier stage, then opens the named one for reading; the file
// must already exist.
bool update_executor_task_open_file(UpdateExecutorTask* task, const MivoString* filename) {
    mivo_check(task && filename);
    update_task_close_file(task);
    MIVO_LOG_I(TAG, "Opening file: %s", mivo_string_get_cstr(filename));
    return storage_file_open(task->file, mivo_string_get_cstr(filename), FSAM_READ, FSOM_OPEN_EXISTING);
}

void update_task_close_file(UpdateExecutorTask* task) {
    mivo_check(task);
    if (storage_file_is_open(task->file)) storage_file_close(task->file);
}

bool update_task_check_file_exists(UpdateExecutorTask* task, const MivoString* filename) {
    mivo_check(task && filename);
    return storage_file_exists(task->storage, mivo_string_get_cstr(filename));
}

// A manifest path counts only when it is present and non-empty.
static bool manifest_names(const UpdateManifest* manifest, UpdateManifestPath path) {
    const MivoString* value = updater_manifest_get_path(manifest, path);
    return value && !mivo_string_empty(value);
}

// Prepare is always set; each other group needs both its session flag and a non-empty manifest
// path.
UpdateExecutorTaskStageGroup update_task_get_task_groups(UpdateExecutorTask* task) {
    mivo_check(task);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const UpdaterSessionConfig& session = task->session_config;
    unsigned groups = UpdateExecutorTaskStageGroupPrepare;
    if (session.do_update_u5_firmware && manifest_names(manifest, UpdateManifestPathDfu))
        groups |= UpdateExecutorTaskStageGroupFirmware;
    if (session.do_update_917_firmware && manifest_names(manifest, UpdateManifestPath917))
        groups |= UpdateExecutorTaskStageGroup917;
    if (session.do_update_917_radio_stack && manifest_names(manifest, UpdateManifestPath917Radio))
        groups |= UpdateExecutorTaskStageGroup917Radio;
    if (session.do_update_resources && manifest_names(manifest, UpdateManifestPathResources))
        groups |= UpdateExecutorTaskStageGroupResources;
    return static_cast<UpdateExecutorTaskStageGroup>(groups);
}

// A group that was not selected needs no file and passes.
static bool payload_present(UpdateExecutorTask* task, UpdateExecutorTaskStageGroup group, UpdateManifestPath path) {
    if (!(task->state.groups & group)) return true;
    return update_task_check_file_exists(task, updater_manifest_get_path(update_config_get_manifest(task->config), path));
}

// Clears all progress state so the totals are rebuilt from this manifest. The Progress percents
// reported between checks stay as the stage percent when a check fails, and that percent picks the
// row of update_task_error_detail.
bool update_executor_task_parse_manifest(UpdateExecutorTask* task) {
    mivo_check(task);
    UpdateExecutorTaskState& st = task->state;
    st.stage_progress = 0;
    st.overall_progress = 0;
    st.total_progress_points = 0;
    st.completed_stages_points = 0;
    st.groups = 0;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 13);
    // The device check comes before anything is read; failing here leaves percent 13, which the
    // error table maps to "Wrong Updater HW".
    if (mivo_hal_version_get_hw_target() != kDeviceHwTarget) return false;

    MivoString* manifest_path = mivo_string_alloc();
    bool ok = update_config_read_pointer_file(task->storage, manifest_path);
    if (ok) {
        // The session flags are loaded only after the pointer file has been read; until then they
        // stay zeroed from alloc.
        updater_session_config_load(&task->session_config);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 20);
        ok = update_config_load(task->config, mivo_string_get_cstr(manifest_path)) == UpdateConfigValidationOK;
    }
    mivo_string_free(manifest_path);
    if (!ok) return false;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 50);
    // The groups must be set before payload_present and the totals below use them.
    st.groups = update_task_get_task_groups(task);
    uint32_t total = 0;
    // The total covers every stage of the selected groups; it stays fixed for the rest of the run.
    for (int s = 0; s < UpdateExecutorTaskStageMAX; s++) {
        if (update_task_stage_progress[s].group & st.groups) total += update_task_stage_progress[s].weight;
    }
    st.total_progress_points = total;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 60);
    // Each payload file is checked only when its group is selected, in firmware, Si917, radio,
    // resources order.
    if (!payload_present(task, UpdateExecutorTaskStageGroupFirmware, UpdateManifestPathDfu)) return false;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 70);
    if (!payload_present(task, UpdateExecutorTaskStageGroup917, UpdateManifestPath917)) return false;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 80);
    if (!payload_present(task, UpdateExecutorTaskStageGroup917Radio, UpdateManifestPath917Radio)) return false;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 80);
    if (!payload_present(task, UpdateExecutorTaskStageGroupResources, UpdateManifestPathResources)) return false;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 100);
    return true;
}

// Each stage runs only if every earlier one succeeded and its group is selected; the group bits
// are read once, after parsing.
int32_t update_executor_task_worker_general(void* context) {
    auto* task = static_cast<UpdateExecutorTask*>(context);
    mivo_check(task);
    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
    bool ok = update_executor_task_parse_manifest(task);
    const uint8_t groups = task->state.groups;
    if (ok && (groups & UpdateExecutorTaskStageGroupFirmware)) ok = update_task_write_dfu(task);
    if (ok && (groups & UpdateExecutorTaskStageGroup917Radio)) ok = update_task_write_917(task, true);
    if (ok && (groups & UpdateExecutorTaskStageGroup917)) ok = update_task_write_917(task, false);
    if (ok && (groups & UpdateExecutorTaskStageGroupResources)) ok = update_task_handle_resources(task);
    if (ok) update_executor_task_set_progress(task, UpdateExecutorTaskStageCompleted, 100);
    // Runs on both success and failure, before a failure is reported.
    mivo_hal_power_reset_917(false);
    if (ok) return 0;
    // set_progress ignores this if an error was already recorded.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
    return -1;
}

// Acts only when the worker has stopped with return code 0: it deletes the session config, waits
// 10 ms, then resets the device. After a failure (return code -1) nothing here runs and the device
// is not reset.
void update_task_worker_thread_cb(MivoThread* thread, MivoThreadState state, void* context) {
    (void)context;
    if (state != MivoThreadStateStopped || mivo_thread_get_return_code(thread) != 0) return;
    updater_session_config_delete();
    mivo_delay_ms(10);
    mivo_hal_power_reset();
}

}  // extern "C"
