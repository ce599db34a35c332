// FreeRTOS kernel API of the virtual board: the subset the firmware uses, with
// the standard names, types and values. The objects are statically allocated
// in caller memory; every handle is the address of the caller's Static*_t.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "portmacro.h"

#ifndef traceTASK_SWITCHED_IN
#define traceTASK_SWITCHED_IN()
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- project definitions ----------------------------------------------------
typedef void (*TaskFunction_t)(void*);

#define pdMS_TO_TICKS(xTimeInMs) \
    ((TickType_t)(((uint64_t)(xTimeInMs) * (uint64_t)configTICK_RATE_HZ) / (uint64_t)1000U))
#define pdTICKS_TO_MS(xTimeInTicks) \
    ((TickType_t)(((uint64_t)(xTimeInTicks) * (uint64_t)1000U) / (uint64_t)configTICK_RATE_HZ))

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdFALSE_SIGNED ((BaseType_t)0)
#define pdTRUE_SIGNED ((BaseType_t)1)
#define pdFALSE_UNSIGNED ((UBaseType_t)0)
#define pdTRUE_UNSIGNED ((UBaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)
#define errQUEUE_BLOCKED (-4)
#define errQUEUE_YIELD (-5)
#define pdINTEGRITY_CHECK_VALUE 0x5a5a5a5aUL
#define pdBIG_ENDIAN 1
#define pdLITTLE_ENDIAN 0
#define pdFREERTOS_BIG_ENDIAN pdBIG_ENDIAN
#define pdFREERTOS_LITTLE_ENDIAN pdLITTLE_ENDIAN

#define tskKERNEL_VERSION_NUMBER "V10.5.1"
#define tskKERNEL_VERSION_MAJOR 10
#define tskKERNEL_VERSION_MINOR 5
#define tskKERNEL_VERSION_BUILD 1

#define TICK_TYPE_WIDTH_16_BITS 0
#define TICK_TYPE_WIDTH_32_BITS 1
#define TICK_TYPE_WIDTH_64_BITS 2

// ---- handles ---------------------------------------------------------------
struct tskTaskControlBlock;
struct QueueDefinition;
struct EventGroupDef_t;
struct StreamBufferDef_t;
struct tmrTimerControl;
typedef struct tskTaskControlBlock* TaskHandle_t;
typedef struct QueueDefinition* QueueHandle_t;
typedef struct EventGroupDef_t* EventGroupHandle_t;
typedef struct StreamBufferDef_t* StreamBufferHandle_t;
typedef StreamBufferHandle_t MessageBufferHandle_t;
typedef struct tmrTimerControl* TimerHandle_t;

// ---- caller-provided object memory ------------------------------------------
// The kernel keeps its object state in these blocks; their layout is private.
typedef struct xSTATIC_TCB {
    void* pvDummy[72];
} StaticTask_t;
typedef struct xSTATIC_QUEUE {
    void* pvDummy[20];
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;
typedef struct xSTATIC_EVENT_GROUP {
    void* pvDummy[10];
} StaticEventGroup_t;
typedef struct xSTATIC_STREAM_BUFFER {
    void* pvDummy[24];
} StaticStreamBuffer_t;
typedef StaticStreamBuffer_t StaticMessageBuffer_t;
typedef struct xSTATIC_TIMER {
    void* pvDummy[12];
} StaticTimer_t;

// Application hooks (configSUPPORT_STATIC_ALLOCATION). The host kernel has weak
// defaults backed by its own static memory.
void vApplicationGetIdleTaskMemory(StaticTask_t** ppxIdleTaskTCBBuffer, StackType_t** ppxIdleTaskStackBuffer,
                                   configSTACK_DEPTH_TYPE* pulIdleTaskStackSize);
void vApplicationGetTimerTaskMemory(StaticTask_t** ppxTimerTaskTCBBuffer,
                                    StackType_t** ppxTimerTaskStackBuffer,
                                    configSTACK_DEPTH_TYPE* pulTimerTaskStackSize);

#ifdef __cplusplus
}
#endif
