// From reset to a running system: main brings up the core runtime and the
// early board pieces, hands over to the "Init" thread and starts the kernel.
// "Init" finishes the board, announces the build, starts the services and then
// spends the rest of its life reaping finished threads.
#include "vantrel_boot.h"

#include <applications.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal.h>
#include <version.h>

#define TAG "Vantrel"

extern "C" {

static int32_t init_task(void* context) {
    (void)context;
    mivo_hal_init();
    vantrel_init();
    mivo_background();
    return 0;
}

void vantrel_print_version(const char* target, const Version* version) {
    if (version) {
        mivo_log_print_format(MivoLogLevelInfo, TAG,
                              "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n"
                              "\tGit Branch:\t\t%s",
                              target, version_get_version(version), version_get_builddate(version),
                              version_get_githash(version), version_get_gitbranchnum(version),
                              version_get_dirty_flag(version) ? " (dirty)" : "", version_get_gitbranch(version));
    } else {
        mivo_log_print_format(MivoLogLevelInfo, TAG, "No build info for %s", target);
    }
}

void vantrel_init(void) {
    vantrel_print_version("Firmware", version_get());
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Boot mode %d", (int)mivo_hal_nvm_get_boot_mode());
    vantrel_init_services();
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Startup complete");
}

int main(void) {
    mivo_init();
    mivo_hal_init_early();

    MivoThread* init = mivo_thread_alloc_ex("Init", 4096, init_task, nullptr);
    mivo_thread_set_priority(init, MivoThreadPriorityInit);
    mivo_thread_start(init);

    mivo_run();
    mivo_crash("Kernel is Dead");
}
}
