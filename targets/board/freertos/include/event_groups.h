/*
 * Declares the event-group API over caller-supplied storage: tasks block in xEventGroupWaitBits or
 * xEventGroupSync until bits set by other tasks or interrupts match their mask. The kernel's
 * control flags share the same word, so callers keep to the low 24 bits.
 */
#pragma once

#include "FreeRTOS.h"
#include "timers.h"

#ifdef __cplusplus
extern "C" {
#endif

// With the configured 32-bit tick type, a group's usable mask is 0x00ffffff.
typedef TickType_t EventBits_t;

// The top byte is the kernel's own (control bits); only 24 bits are usable.
#define eventCLEAR_EVENTS_ON_EXIT_BIT ((EventBits_t)0x01000000UL)
#define eventUNBLOCKED_DUE_TO_BIT_SET ((EventBits_t)0x02000000UL)
#define eventWAIT_FOR_ALL_BITS ((EventBits_t)0x04000000UL)
#define eventEVENT_BITS_CONTROL_BYTES ((EventBits_t)0xff000000UL)

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer);
// Returns the bits as they stood when the wait ended, before any clearing on exit, so the caller
// tells success from timeout by testing that value against its mask.
EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToWaitFor,
                                const BaseType_t xClearOnExit, const BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait);
EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear);
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear);
EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet);
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken);
EventBits_t xEventGroupSync(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet,
                            const EventBits_t uxBitsToWaitFor, TickType_t xTicksToWait);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup);
void vEventGroupDelete(EventGroupHandle_t xEventGroup);
// Pended-function bodies run by the timer-service task for the FromISR forms.
void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet);
void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear);

// Clearing no bits changes nothing and returns the value from before the clear, which is the
// current set of bits.
#define xEventGroupGetBits(xEventGroup) xEventGroupClearBits((xEventGroup), 0)

#ifdef __cplusplus
}
#endif
