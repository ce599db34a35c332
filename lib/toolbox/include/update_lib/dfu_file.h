// DfuSe files (DFU file with ST's extension): validation of the whole-file
// CRC, the prefix and the suffix, and the walk over image elements that hands
// each flash page of data to a callback.
//
// The walk fails, never succeeds quietly, when the file cannot be read as its
// headers declare: a failed seek, a short header or data read, targets or
// elements that run past the image body, an element whose end overflows 32
// bits, or a page number that cannot be passed on.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <storage/storage.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DFU_PREFIX_SIZE 11
#define DFU_TARGET_PREFIX_SIZE 274
#define DFU_ELEMENT_HEADER_SIZE 8
#define DFU_SUFFIX_SIZE 16
#define DFU_SUFFIX_LENGTH 16
#define DFU_BCD_VERSION 0x011A
// Elements start on a flash page (8 KiB); page numbers count from the
// flash base and must fit 8 bits.
#define DFU_ELEMENT_ALIGNMENT 8192
#define DFU_FLASH_BASE 0x08000000u
#define DFU_FLASH_PAGE_SIZE 8192u
#define DFU_MAX_PAGES 256u

typedef struct __attribute__((packed)) {
    char szSignature[5];
    uint8_t bVersion;
    uint32_t DFUImageSize;
    uint8_t bTargets;
} DfuPrefix;

typedef struct __attribute__((packed)) {
    char szSignature[6];
    uint8_t bAlternateSetting;
    uint8_t bTargetNamed;
    uint8_t padding[3];
    char szTargetName[255];
    uint32_t dwTargetSize;
    uint32_t dwNbElements;
} TargetPrefix;

typedef struct __attribute__((packed)) {
    uint32_t dwElementAddress;
    uint32_t dwElementSize;
} ImageElementHeader;

typedef struct __attribute__((packed)) {
    uint16_t bcdDevice;
    uint16_t idProduct;
    uint16_t idVendor;
    uint16_t bcdDFU;
    uint8_t ucDfuSignature_U;
    uint8_t ucDfuSignature_F;
    uint8_t ucDfuSignature_D;
    uint8_t bLength;
    uint32_t dwCRC;
} DfuSuffix;

typedef struct {
    uint16_t vendor;
    uint16_t product;
    uint16_t device;
} DfuValidationParams;

// The identifiers this device accepts: 0x0483 / 0xDF11 / 0xFFFF.
extern const DfuValidationParams wox_dfu_params;

typedef enum {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2,
    UpdateBlockResult_Failed = 3,
} DfuUpdateBlockResult;

// One page-sized block of an element: page number, data, length. False stops
// the walk.
typedef bool (*DfuPageTaskCb)(uint8_t page, const uint8_t* data, uint16_t length);
typedef void (*DfuPageTaskProgressCb)(uint8_t progress, void* context);
// Whether an address may be written; absent means every address.
typedef bool (*DfuAddressValidationCb)(size_t address);

typedef struct {
    DfuPageTaskCb task_cb;
    DfuPageTaskProgressCb progress_cb;
    DfuAddressValidationCb address_cb;
    void* context;
} DfuUpdateTask;

bool dfu_file_validate_crc(File* dfuf, DfuPageTaskProgressCb progress_cb, void* context);
// The number of targets, 0 if the file is not acceptable.
uint8_t dfu_file_validate_headers(File* dfuf, const DfuValidationParams* reference_params);
// True only when every element was handed over or deliberately skipped.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* dfuf, uint8_t n_targets);
// The same, also counting the elements handed over whole (skipped ones do
// not count): a walk that wrote nothing is for the caller to refuse.
bool dfu_file_process_targets_counted(const DfuUpdateTask* task, File* dfuf, uint8_t n_targets,
                                      uint32_t* elements_processed);
DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(const DfuUpdateTask* task, File* dfuf,
                                                            const ImageElementHeader* header);

#ifdef __cplusplus
}
#endif
