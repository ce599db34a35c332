// The product's service table and startup hooks, and the code that starts them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*VantrelInternalApplicationCallback)(void* context);

typedef enum {
    VantrelInternalApplicationFlagDefault = 0,
    VantrelInternalApplicationFlagInsomniaSafe = 1,
} VantrelInternalApplicationFlag;

typedef struct {
    VantrelInternalApplicationCallback app;
    const char* name;
    const char* appid;
    size_t stack_size;
    VantrelInternalApplicationFlag flags;
} VantrelInternalApplication;

typedef void (*VantrelInternalOnStartHookCallback)(void);

typedef struct {
    VantrelInternalOnStartHookCallback callback;
    size_t stack_size;
} VantrelInternalOnStartHook;

// Defined by the table the image links: the product's own
// (firmware_applications_u5_table) or a test's.
extern const VantrelInternalApplication VANTREL_SERVICES[];
extern const size_t VANTREL_SERVICES_COUNT;
extern const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[];
extern const size_t VANTREL_ON_SYSTEM_START_COUNT;

// Starts every service of the table, then every startup hook.
void vantrel_init_services(void);
void run_all_services(void);
void run_service(const VantrelInternalApplication* entry);
void run_all_startup_hooks(void);
void run_startup_hook(const VantrelInternalOnStartHook* hook);

#ifdef __cplusplus
}
#endif
