// The DfuSe reader over any byte source, so that tests and fuzzing can run it
// over memory; the File functions are this over a storage file.
#pragma once

#include <update_lib/dfu_file.h>

typedef struct {
    void* context;
    // Reads up to `size` bytes at the position; returns the count.
    size_t (*read)(void* context, void* buffer, size_t size);
    // Absolute position.
    bool (*seek)(void* context, uint64_t position);
    uint64_t (*tell)(void* context);
    uint64_t size;
} DfuSource;

uint8_t dfu_source_validate_headers(const DfuSource* source, const DfuValidationParams* reference_params);
bool dfu_source_process_targets(const DfuUpdateTask* task, const DfuSource* source, uint8_t n_targets,
                                uint32_t* elements_processed);
