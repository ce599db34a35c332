// DfuSe validation and the walk over image elements. Every length read from
// the file is checked against the image body before it is used: a file that
// declares more than it holds fails instead of passing with the image unwritten.
#include <update_lib/dfu_file.h>

#include <mivo/core/check.h>
#include <mivo/core/log.h>

#include <stdlib.h>
#include <string.h>
#include <toolbox/crc32_calc.h>

#include "update_lib/dfu_file_i.h"

// Tag for this file's log messages.
#define TAG "DfuFile"

// Reference identifiers for dfu_source_validate_headers, which compares them with the device,
// product and vendor fields of the file's suffix.
const DfuValidationParams wox_dfu_params = {0x0483, 0xDF11, 0xFFFF};

namespace {

// The parsing code reads raw byte arrays of these sizes at fixed offsets, so each struct must stay
// exactly as large as its on-disk record.
static_assert(sizeof(DfuPrefix) == DFU_PREFIX_SIZE, "prefix layout");
static_assert(sizeof(TargetPrefix) == DFU_TARGET_PREFIX_SIZE, "target layout");
static_assert(sizeof(ImageElementHeader) == DFU_ELEMENT_HEADER_SIZE, "element layout");
static_assert(sizeof(DfuSuffix) == DFU_SUFFIX_SIZE, "suffix layout");

// Decodes little-endian whatever the host's byte order: bytes {0x34, 0x12} give 0x1234.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Fails when the source returns fewer bytes than asked, whether at the end of the data or on an
// error.
bool read_exact(const DfuSource* source, void* buffer, size_t size) {
    return source->read(source->context, buffer, size) == size;
}

// The source must stand at the element's first data byte. On OK or Skipped it is left just past
// the data. Progress is reported as 0 at the start, then as a percentage after each page.
DfuUpdateBlockResult perform_element(const DfuUpdateTask* task, const DfuSource* source,
                                     const ImageElementHeader* header) {
    mivo_check(task && header);
    const uint32_t address = header->dwElementAddress;
    const uint32_t size = header->dwElementSize;
    if (task->progress_cb) task->progress_cb(0, task->context);

    // A misaligned element fails before any of its data is read.
    if (address % DFU_ELEMENT_ALIGNMENT != 0) return UpdateBlockResult_Failed;

    // The end is computed in 64 bits: an element near the top of the address
    // space must not wrap round into the flash.
    const uint64_t end = static_cast<uint64_t>(address) + size;
    if (task->address_cb) {
        // The SIZE_MAX test comes first so the cast cannot truncate where size_t is 32 bits. The
        // callback sees the first address and the address one past the last byte: 0x08000000 with
        // size 0x100 checks 0x08000000 and 0x08000100.
        bool accepted = end <= SIZE_MAX && task->address_cb(address) && task->address_cb(static_cast<size_t>(end));
        if (!accepted) {
            MIVO_LOG_W(TAG, "Update task address callback failed for element at 0x%08lX, size %lu, skipping",
                       static_cast<unsigned long>(address), static_cast<unsigned long>(size));
            // Seeking past the rejected data keeps the source where the caller's position check
            // expects it. A failed seek turns the skip into a failure.
            if (!source->seek(source->context, source->tell(source->context) + size)) return UpdateBlockResult_Failed;
            if (task->progress_cb) task->progress_cb(100, task->context);
            return UpdateBlockResult_Skipped;
        }
    } else if (end > 0xFFFFFFFFull + 1) {
        // With no address callback, an element may end exactly at 2^32 but not beyond it.
        MIVO_LOG_E(TAG, "Element at 0x%08lX, size %lu, runs past the address space",
                   static_cast<unsigned long>(address), static_cast<unsigned long>(size));
        return UpdateBlockResult_Failed;
    }

    // One page-sized buffer is reused for every piece of the element.
    auto* block = static_cast<uint8_t*>(malloc(DFU_FLASH_PAGE_SIZE));
    MIVO_LOG_D(TAG, "Processing update element at 0x%08lX, size %lu", static_cast<unsigned long>(address),
               static_cast<unsigned long>(size));
    uint32_t offset = 0;
    while (offset < size) {
        // Each piece is a page or the remainder. With a 4096-byte page, a 10000-byte element goes
        // as 4096, 4096 and 1808.
        const uint32_t want = size - offset < DFU_FLASH_PAGE_SIZE ? size - offset : DFU_FLASH_PAGE_SIZE;
        // A short read would send the next piece to the wrong page.
        if (!read_exact(source, block, want)) {
            MIVO_LOG_E(TAG, "Short read in element at 0x%08lX", static_cast<unsigned long>(address));
            break;
        }
        const uint64_t at = static_cast<uint64_t>(address) + offset;
        // An address below the flash base would make the page subtraction wrap.
        if (at < DFU_FLASH_BASE) {
            MIVO_LOG_E(TAG, "Address 0x%08lX is below the flash", static_cast<unsigned long>(at));
            break;
        }
        // Page index counted from the flash base. An address two pages and 10 bytes above the base
        // gives page 2.
        const uint64_t page = (at - DFU_FLASH_BASE) / DFU_FLASH_PAGE_SIZE;
        if (page >= DFU_MAX_PAGES) {
            // Page numbers travel as 8 bits: a wrapped number would overwrite
            // the first pages.
            MIVO_LOG_E(TAG, "Flash page %lu cannot be addressed", static_cast<unsigned long>(page));
            break;
        }
        // A false return from the page callback stops the loop, and the element then fails because
        // offset is short of size.
        if (!task->task_cb(static_cast<uint8_t>(page), block, static_cast<uint16_t>(want))) break;
        offset += want;
        if (task->progress_cb) {
            // Computed in 64 bits because offset * 100 overflows 32 bits once offset passes about
            // 42.9 million.
            uint64_t percent = static_cast<uint64_t>(offset) * 100 / size;
            task->progress_cb(static_cast<uint8_t>(percent > 100 ? 100 : percent), task->context);
        }
    }
    free(block);
    // Any break leaves offset below size and so fails. A zero-size element makes no page calls and
    // returns OK.
    return offset == size ? UpdateBlockResult_OK : UpdateBlockResult_Failed;
}

// ---- over a storage file ---------------------------------------------------------

size_t file_read(void* context, void* buffer, size_t size) {
    // Adapters that let the generic reader run over a storage file.
    return storage_file_read(static_cast<File*>(context), buffer, size);
}

bool file_seek(void* context, uint64_t position) {
    // Storage seeks take a 32-bit offset, so larger positions are refused rather than truncated.
    if (position > 0xFFFFFFFFu) return false;
    return storage_file_seek(static_cast<File*>(context), static_cast<uint32_t>(position), true);
}

uint64_t file_tell(void* context) {
    return storage_file_tell(static_cast<File*>(context));
}

DfuSource file_source(File* file) {
    // The size is read once, when the source is built.
    return DfuSource{file, file_read, file_seek, file_tell, storage_file_size(file)};
}

}  // namespace

// Returns the target count from prefix byte 10, or 0 on any failure, so 0 also covers a valid file
// that declares no targets.
uint8_t dfu_source_validate_headers(const DfuSource* source, const DfuValidationParams* reference_params) {
    mivo_check(reference_params);
    // Also guards the suffix-offset subtraction below against wrapping.
    if (source->size < DFU_PREFIX_SIZE + DFU_SUFFIX_SIZE) return 0;
    if (!source->seek(source->context, 0)) return 0;
    uint8_t prefix[DFU_PREFIX_SIZE];
    if (!read_exact(source, prefix, sizeof prefix)) return 0;
    if (memcmp(prefix, "DfuSe", 5) != 0 || prefix[5] != 1) return 0;
    // The declared image size must equal the file size without the suffix: a 1000-byte file must
    // declare 1000 minus the suffix size.
    if (le32(prefix + 6) != source->size - DFU_SUFFIX_SIZE) return 0;

    uint8_t suffix[DFU_SUFFIX_SIZE];
    if (!source->seek(source->context, source->size - DFU_SUFFIX_SIZE)) return 0;
    if (!read_exact(source, suffix, sizeof suffix)) return 0;
    // Suffix layout as read here: device at byte 0, product at 2, vendor at 4, version at 6 and
    // the suffix length at 11.
    if (suffix[11] != DFU_SUFFIX_LENGTH || le16(suffix + 6) != DFU_BCD_VERSION) return 0;
    if (le16(suffix + 4) != reference_params->vendor || le16(suffix + 2) != reference_params->product ||
        le16(suffix + 0) != reference_params->device) {
        return 0;
    }
    return prefix[10];
}

// Walks n_targets targets and, inside each one, the elements it declares. `position` tracks the
// source offset so that every header and data block is bounded before it is read.
bool dfu_source_process_targets(const DfuUpdateTask* task, const DfuSource* source, uint8_t n_targets,
                                uint32_t* elements_processed) {
    mivo_check(task);
    if (elements_processed) *elements_processed = 0;
    // Keeps body_end from wrapping.
    if (source->size < DFU_PREFIX_SIZE + DFU_SUFFIX_SIZE) return false;
    // Everything declared must lie in the body, between prefix and suffix.
    const uint64_t body_end = source->size - DFU_SUFFIX_SIZE;
    if (!source->seek(source->context, DFU_PREFIX_SIZE)) {
        MIVO_LOG_E(TAG, "Cannot reach the first target");
        return false;
    }
    uint64_t position = DFU_PREFIX_SIZE;
    for (uint8_t t = 0; t < n_targets; t++) {
        uint8_t target[DFU_TARGET_PREFIX_SIZE];
        if (position + sizeof target > body_end || !read_exact(source, target, sizeof target)) {
            MIVO_LOG_E(TAG, "Target %u runs past the image", t);
            return false;
        }
        position += sizeof target;
        // The element count comes from the file. A huge count still ends early, because each
        // element header must fit in the body.
        const uint32_t elements = le32(target + 270);
        for (uint32_t e = 0; e < elements; e++) {
            uint8_t raw[DFU_ELEMENT_HEADER_SIZE];
            if (position + sizeof raw > body_end || !read_exact(source, raw, sizeof raw)) {
                MIVO_LOG_E(TAG, "Element %lu of target %u runs past the image", static_cast<unsigned long>(e), t);
                return false;
            }
            position += sizeof raw;
            ImageElementHeader header = {le32(raw), le32(raw + 4)};
            // Computed in 64 bits, so a size near 2^32 cannot wrap past the bound.
            if (position + header.dwElementSize > body_end) {
                MIVO_LOG_E(TAG, "Element at 0x%08lX, size %lu, runs past the image",
                           static_cast<unsigned long>(header.dwElementAddress),
                           static_cast<unsigned long>(header.dwElementSize));
                return false;
            }
            // Skipped elements are not counted, but the walk goes on.
            DfuUpdateBlockResult result = perform_element(task, source, &header);
            if (result == UpdateBlockResult_Failed) return false;
            if (result == UpdateBlockResult_OK && elements_processed) (*elements_processed)++;
            // Advances by the full size whether the data was written or skipped.
            position += header.dwElementSize;
            // The element leaves the source right after its data.
            if (source->tell(source->context) != position) {
                MIVO_LOG_E(TAG, "Element data not consumed whole");
                return false;
            }
        }
    }
    return true;
}

extern "C" {

bool dfu_file_validate_crc(File* dfuf, DfuPageTaskProgressCb progress_cb, void* context) {
    // Starting from 0 means a run that fails part-way cannot leave the accepted value behind.
    uint32_t crc = 0;
    return crc32_calc_file_checked(dfuf, progress_cb, context, &crc) && crc == 0xFFFFFFFFu;
}

uint8_t dfu_file_validate_headers(File* dfuf, const DfuValidationParams* reference_params) {
    mivo_check(dfuf && reference_params);
    // A closed file reports 0, just like an invalid one.
    if (!storage_file_is_open(dfuf)) return 0;
    DfuSource source = file_source(dfuf);
    return dfu_source_validate_headers(&source, reference_params);
}

// Counts only elements whose result is OK.
bool dfu_file_process_targets_counted(const DfuUpdateTask* task, File* dfuf, uint8_t n_targets,
                                      uint32_t* elements_processed) {
    mivo_check(task && dfuf);
    DfuSource source = file_source(dfuf);
    return dfu_source_process_targets(task, &source, n_targets, elements_processed);
}

bool dfu_file_process_targets(const DfuUpdateTask* task, File* dfuf, uint8_t n_targets) {
    // The same walk as the counted version, without the count.
    return dfu_file_process_targets_counted(task, dfuf, n_targets, nullptr);
}

// Runs one element from the file's current position, using the header exactly as given.
DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(const DfuUpdateTask* task, File* dfuf,
                                                            const ImageElementHeader* header) {
    mivo_check(task && dfuf && header);
    DfuSource source = file_source(dfuf);
    return perform_element(task, &source, header);
}

}  // extern "C"
