// Event groups. The interrupt forms do not touch the group in the handler:
// they post a pended function call to the timer-service task, as FreeRTOS
// does, so the work (which may wake any number of tasks) runs in a task.
#include "event_groups.h"

#include "kernel_internal.h"

using namespace vk;

// Keeps an event group inside the caller's static buffer: a magic tag that marks live handles, the
// current bits and a list of blocked waiters. A waiting task stores its wanted bits and its
// wait-for-all and clear-on-exit flags in its own task control block before it blocks. set_bits
// walks the waiters, wakes every one whose condition now holds and hands it the bits plus
// eventUNBLOCKED_DUE_TO_BIT_SET. The interrupt forms pend vEventGroupSetBitsCallback or
// vEventGroupClearBitsCallback to the timer-service task, and deletion wakes all waiters with no
// bits.
struct EventGroupDef_t {
    uint32_t magic;
    EventBits_t bits;
    List waiters;
};

// The handle is the caller's StaticEventGroup_t reinterpreted, so this layout must fit inside it.
static_assert(sizeof(EventGroupDef_t) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t too small");

namespace {

bool valid(EventGroupHandle_t g) {
    return g && g->magic == kEventGroupMagic;
}

bool condition_met(EventBits_t current, EventBits_t wanted, bool all) {
    return all ? (current & wanted) == wanted : (current & wanted) != 0;
}

// Clear-on-exit bits are gathered and cleared only after the walk, so every waiter is tested
// against the same value. Example: A waits any of 0x1 with clear, B waits all of 0x3; setting 0x3
// wakes both, then the bits drop to 0x2. next is read before unblock because unblock may move the
// item off this list.
EventBits_t set_bits(EventGroupHandle_t g, EventBits_t set) {
    g->bits |= set;
    EventBits_t to_clear = 0;
    ListItem* item = g->waiters.end.next;
    while (item != &g->waiters.end) {
        ListItem* next = item->next;
        auto* t = static_cast<Tcb*>(item->container);
        bool all = (t->eg_flags & eventWAIT_FOR_ALL_BITS) != 0;
        if (condition_met(g->bits, t->eg_wait_bits, all)) {
            if (t->eg_flags & eventCLEAR_EVENTS_ON_EXIT_BIT) to_clear |= t->eg_wait_bits;
            t->eg_result = g->bits | eventUNBLOCKED_DUE_TO_BIT_SET;
            unblock(t, false);
        }
        item = next;
    }
    g->bits &= ~to_clear;
    return g->bits;
}

// eg_result is zeroed first, so only set_bits or deletion can mark it; without the mark the wait
// timed out. The control byte is masked off the returned value.
EventBits_t wait(EventGroupHandle_t g, EventBits_t wanted, bool clear, bool all, TickType_t ticks) {
    Tcb* me = K.current;
    me->eg_wait_bits = wanted;
    me->eg_flags = (clear ? eventCLEAR_EVENTS_ON_EXIT_BIT : 0) | (all ? eventWAIT_FOR_ALL_BITS : 0);
    me->eg_result = 0;
    block_current(&g->waiters, ticks, false);
    if (me->eg_result & eventUNBLOCKED_DUE_TO_BIT_SET) return me->eg_result & ~eventEVENT_BITS_CONTROL_BYTES;
    // Timed out: the bits may have arrived in the same tick.
    EventBits_t now = g->bits;
    // Returns the bits as read before this clear.
    if (condition_met(now, wanted, all) && clear) g->bits &= ~wanted;
    return now & ~eventEVENT_BITS_CONTROL_BYTES;
}

}  // namespace

extern "C" {

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) {
    VK_THREAD_API();
    VK_ASSERT_RET(pxEventGroupBuffer != nullptr, nullptr);
    auto* g = reinterpret_cast<EventGroupDef_t*>(pxEventGroupBuffer);
    g->magic = kEventGroupMagic;
    g->bits = 0;
    list_init(&g->waiters);
    return g;
}

// Returns the bits as they were before any clear. Example: bits 0x5, wait for any of 0x4 with
// clear: returns 0x5 and leaves 0x1. A zero wait returns at once with the unmet bits.
EventBits_t xEventGroupWaitBits(EventGroupHandle_t g, const EventBits_t uxBitsToWaitFor,
                                const BaseType_t xClearOnExit, const BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(g), 0);
    VK_ASSERT_RET(uxBitsToWaitFor != 0, 0);
    VK_ASSERT_RET((uxBitsToWaitFor & eventEVENT_BITS_CONTROL_BYTES) == 0, 0);
    EventBits_t current = g->bits;
    if (condition_met(current, uxBitsToWaitFor, xWaitForAllBits != pdFALSE)) {
        if (xClearOnExit) g->bits &= ~uxBitsToWaitFor;
        return current;
    }
    if (xTicksToWait == 0) return current;
    VK_ASSERT_RET(can_block(), current);
    return wait(g, uxBitsToWaitFor, xClearOnExit != pdFALSE, xWaitForAllBits != pdFALSE, xTicksToWait);
}

// Without VK_THREAD_API, so the timer-service callback can use it; returns the bits before
// clearing.
EventBits_t xEventGroupClearBits(EventGroupHandle_t g, const EventBits_t uxBitsToClear) {
    VK_ASSERT_RET(valid(g), 0);
    VK_ASSERT_RET((uxBitsToClear & eventEVENT_BITS_CONTROL_BYTES) == 0, 0);
    EventBits_t before = g->bits;
    g->bits &= ~uxBitsToClear;
    return before;
}

// Returns the bits after waiters' clear-on-exit masks were applied; api_exit takes any switch that
// a woken higher task pended.
EventBits_t xEventGroupSetBits(EventGroupHandle_t g, const EventBits_t uxBitsToSet) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(g), 0);
    VK_ASSERT_RET((uxBitsToSet & eventEVENT_BITS_CONTROL_BYTES) == 0, 0);
    EventBits_t r = set_bits(g, uxBitsToSet);
    api_exit();
    return r;
}

// Tests original | uxBitsToSet rather than g->bits because set_bits may already have cleared those
// bits for other waiters. Example: original 0x1, set 0x2, wait for 0x3: returns 0x3 and clears
// 0x3. Otherwise the wait is all-bits with clear.
EventBits_t xEventGroupSync(EventGroupHandle_t g, const EventBits_t uxBitsToSet,
                            const EventBits_t uxBitsToWaitFor, TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(g), 0);
    VK_ASSERT_RET(uxBitsToWaitFor != 0, 0);
    VK_ASSERT_RET(((uxBitsToSet | uxBitsToWaitFor) & eventEVENT_BITS_CONTROL_BYTES) == 0, 0);
    EventBits_t original = g->bits;
    (void)set_bits(g, uxBitsToSet);
    EventBits_t r;
    if (((original | uxBitsToSet) & uxBitsToWaitFor) == uxBitsToWaitFor) {
        // Everybody is here: this task completes the rendezvous.
        r = original | uxBitsToSet;
        g->bits &= ~uxBitsToWaitFor;
    } else if (xTicksToWait == 0) {
        r = g->bits;
    } else {
        VK_ASSERT_RET(can_block(), g->bits);
        r = wait(g, uxBitsToWaitFor, true, true, xTicksToWait);
    }
    api_exit();
    return r;
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t g) {
    VK_ASSERT_RET(valid(g), 0);
    return g->bits;
}

// The loop ends only as unblock takes each task off the list; each waiter's wait then returns 0.
void vEventGroupDelete(EventGroupHandle_t g) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(g), );
    // Waiters are released as if the bits had been set, with nothing set.
    while (g->waiters.count) {
        auto* t = static_cast<Tcb*>(list_head(&g->waiters));
        t->eg_result = eventUNBLOCKED_DUE_TO_BIT_SET;
        unblock(t, false);
    }
    g->magic = kDeadMagic;
    api_exit();
}

// Run by the timer-service task for a pended xEventGroupSetBitsFromISR, in task context.
void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet) {
    (void)xEventGroupSetBits(static_cast<EventGroupHandle_t>(pvEventGroup), (EventBits_t)ulBitsToSet);
}

void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear) {
    (void)xEventGroupClearBits(static_cast<EventGroupHandle_t>(pvEventGroup), (EventBits_t)ulBitsToClear);
}

// The result and the woken flag are those of the pend to the timer-service task, not of the bit
// set.
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t g, const EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
    VK_ASSERT_RET(valid(g), pdFAIL);
    VK_ASSERT_RET((uxBitsToSet & eventEVENT_BITS_CONTROL_BYTES) == 0, pdFAIL);
    return xTimerPendFunctionCallFromISR(vEventGroupSetBitsCallback, g, (uint32_t)uxBitsToSet,
                                         pxHigherPriorityTaskWoken);
}

// Passes no woken flag, so a woken timer-service task waits for the next switch.
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t g, const EventBits_t uxBitsToClear) {
    VK_ASSERT_RET(valid(g), pdFAIL);
    VK_ASSERT_RET((uxBitsToClear & eventEVENT_BITS_CONTROL_BYTES) == 0, pdFAIL);
    return xTimerPendFunctionCallFromISR(vEventGroupClearBitsCallback, g, (uint32_t)uxBitsToClear, nullptr);
}

}  // extern "C"
