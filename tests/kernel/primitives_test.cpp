// Kernel objects: notifications, queues, semaphores and mutexes, event
// groups, stream buffers, software timers, and task management.
#include <gtest/gtest.h>

#include "kernel_harness.h"

using kt::note;
using Log = std::vector<std::string>;

namespace {

// The priority value given to each test interrupt line; irq_next serves a line only when its value
// is below the threshold the vcpu passes.
constexpr int kNormalIrqPrio = 0xA0;

// Runs `body` as the only application task and stops when it returns.
void in_task(std::function<void()> body, UBaseType_t priority = 4) {
    // The result of run is dropped, so a test built on in_task relies on the expectations inside
    // the body.
    kt::run([body = std::move(body), priority]() mutable {
        kt::spawn("main", priority, [body] {
            body();
            kt::finish();
        });
    });
}

// ---- notifications -----------------------------------------------------------

TEST(Notify, ActionsAndWaits) {
    in_task([] {
        TaskHandle_t me = xTaskGetCurrentTaskHandle();
        uint32_t v = 0;
        // Without overwrite, a second value before the wait is refused.
        EXPECT_EQ(xTaskNotifyIndexed(me, 1, 1, eSetValueWithoutOverwrite), pdPASS);
        // Index 1 still holds an unread value, so the second set is refused and 1 stays.
        EXPECT_EQ(xTaskNotifyIndexed(me, 1, 2, eSetValueWithoutOverwrite), pdFAIL);
        // Clearing all bits on exit reports 1 and leaves index 1 at zero.
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0xFFFFFFFF, &v, 0), pdTRUE);
        EXPECT_EQ(v, 1u);
        // Exit clearing after the value has been reported.
        xTaskNotifyIndexed(me, 2, 0x5, eSetBits);
        EXPECT_EQ(xTaskNotifyWaitIndexed(2, 0, 0xFFFFFFFF, &v, 0), pdTRUE);
        EXPECT_EQ(v, 0x5u);
        // Returns the value before clearing, so 0 shows that the previous wait's exit clear took
        // 0x5 away.
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 2, 0), 0u);
        // Nothing pending with no wait.
        EXPECT_EQ(xTaskNotifyWaitIndexed(2, 0, 0, &v, 0), pdFALSE);
        // Value clear reports the value before clearing.
        xTaskNotifyIndexed(me, 0, 0x3, eSetValueWithOverwrite);
        // Clears bit 0x1 of 0x3 and returns the old 0x3; the next call then sees 0x2.
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 0, 0x1), 0x3u);
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 0, 0), 0x2u);
        // State clear only succeeds on a pending notification.
        EXPECT_EQ(xTaskNotifyStateClearIndexed(nullptr, 0), pdPASS);
        // The previous call ended the pending state, so a second state clear finds nothing.
        EXPECT_EQ(xTaskNotifyStateClearIndexed(nullptr, 0), pdFAIL);
        // Counting-semaphore style.
        xTaskNotifyGiveIndexed(me, 1);
        xTaskNotifyGiveIndexed(me, 1);
        xTaskNotifyGiveIndexed(me, 1);
        // pdFALSE decrements: three gives make 3, and the take leaves 2. The pdTRUE take then
        // returns 2 and zeroes the count, so the 5-tick take waits and returns 0.
        EXPECT_EQ(ulTaskNotifyTakeIndexed(1, pdFALSE, 0), 3u);
        EXPECT_EQ(ulTaskNotifyTakeIndexed(1, pdTRUE, 0), 2u);
        EXPECT_EQ(ulTaskNotifyTakeIndexed(1, pdTRUE, 5), 0u);
        // Indexes are independent.
        xTaskNotify(me, 7, eSetValueWithOverwrite);
        // xTaskNotify targets index 0, so index 1 has nothing pending.
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0, &v, 0), pdFALSE);
        EXPECT_EQ(xTaskNotifyWait(0, 0, &v, 0), pdTRUE);
        EXPECT_EQ(v, 7u);
    });
    // Expectations that fail inside the task body are recorded against this test, so this line
    // reflects them after the run.
    EXPECT_FALSE(::testing::Test::HasFailure());
}

TEST(Notify, BlockedWaiterWakesOnItsIndexOnlyAndTimesOut) {
    TaskHandle_t waiter = nullptr;
    uint32_t got = 0;
    BaseType_t first = pdFALSE, second = pdTRUE;
    TickType_t timeout_tick = 0;
    kt::run([&] {
        waiter = kt::spawn("waiter", 6, [&] {
            // The waiter at 6 runs first and blocks here at tick 0 until index 2 is notified.
            first = xTaskNotifyWaitIndexed(2, 0, 0xFFFFFFFF, &got, portMAX_DELAY);
            note("woke");
            second = xTaskNotifyWaitIndexed(2, 0, 0, nullptr, 25);
            timeout_tick = xTaskGetTickCount();
        });
        kt::spawn("notifier", 3, [&] {
            xTaskNotifyIndexed(waiter, 1, 0x10, eSetBits);  // other index: stays asleep
            note("other index sent");
            // Notifying the higher-priority waiter's index preempts the notifier at once, which is
            // why "woke" comes before "sent".
            xTaskNotifyIndexed(waiter, 2, 0x20, eSetBits);
            note("sent");
            vTaskDelay(100);
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), (Log{"other index sent", "woke", "sent"}));
    EXPECT_EQ(first, pdTRUE);
    EXPECT_EQ(got, 0x20u);
    EXPECT_EQ(second, pdFALSE);
    // The second wait begins at tick 0, since nothing has delayed yet, so its 25-tick timeout ends
    // at tick 25.
    EXPECT_EQ(timeout_tick, 25u);
}

TEST(Notify, FromIsrReportsTheWokenTask) {
    TaskHandle_t waiter = nullptr;
    BaseType_t woken = pdFALSE;
    kt::run([&] {
        kt::irq().setup(0, kNormalIrqPrio, [&] {
            vTaskNotifyGiveIndexedFromISR(waiter, 1, &woken);
            // The switch happens when the handler ends, so the waiter logs before low gets back to
            // its own note.
            portYIELD_FROM_ISR(woken);
        });
        waiter = kt::spawn("waiter", 6, [] {
            EXPECT_EQ(ulTaskNotifyTakeIndexed(1, pdTRUE, portMAX_DELAY), 1u);
            note("waiter");
        });
        kt::spawn("low", 2, [] {
            kt::irq().raise(0);
            vcpu_charge_ns(1);
            note("low");
            kt::finish();
        });
    });
    EXPECT_EQ(woken, pdTRUE);
    EXPECT_EQ(kt::log(), (Log{"waiter", "low"}));
}

// ---- queues and semaphores ----------------------------------------------------

TEST(Queue, OrderOverwritePeekAndCounts) {
    in_task([] {
        static StaticQueue_t qmem;
        static uint8_t storage[3 * sizeof(int)];
        QueueHandle_t q = xQueueCreateStatic(3, sizeof(int), storage, &qmem);
        int a = 1, b = 2, c = 3, d = 4, v = 0;
        EXPECT_EQ(xQueueSend(q, &a, 0), pdPASS);
        EXPECT_EQ(xQueueSendToBack(q, &b, 0), pdPASS);
        // Front insertion puts 3 ahead of 1 and 2, giving the receive order 3, 1, 2.
        EXPECT_EQ(xQueueSendToFront(q, &c, 0), pdPASS);
        EXPECT_EQ(xQueueSend(q, &d, 0), errQUEUE_FULL);
        // The full queue makes the sender block for its 7-tick timeout before failing, moving the
        // tick count from 0 to 7.
        EXPECT_EQ(xQueueSend(q, &d, 7), errQUEUE_FULL);
        EXPECT_EQ(xTaskGetTickCount(), 7u);
        EXPECT_EQ(uxQueueMessagesWaiting(q), 3u);
        EXPECT_EQ(uxQueueSpacesAvailable(q), 0u);
        // Peek returns the head without removing it, so the three items are still all received
        // below.
        EXPECT_EQ(xQueuePeek(q, &v, 0), pdPASS);
        EXPECT_EQ(v, 3);
        std::vector<int> out;
        while (xQueueReceive(q, &v, 0) == pdPASS) out.push_back(v);
        EXPECT_EQ(out, (std::vector<int>{3, 1, 2}));
        EXPECT_EQ(xQueueReceive(q, &v, 0), errQUEUE_EMPTY);
        EXPECT_EQ(xQueueSend(q, &a, 0), pdPASS);
        EXPECT_EQ(xQueueReset(q), pdPASS);
        EXPECT_EQ(uxQueueMessagesWaiting(q), 0u);

        static StaticQueue_t mmem;
        static uint8_t mailbox_storage[sizeof(int)];
        QueueHandle_t mailbox = xQueueCreateStatic(1, sizeof(int), mailbox_storage, &mmem);
        // Overwrite on a one-slot queue replaces the item rather than failing, so only 2 remains.
        xQueueOverwrite(mailbox, &a);
        xQueueOverwrite(mailbox, &b);
        EXPECT_EQ(uxQueueMessagesWaiting(mailbox), 1u);
        EXPECT_EQ(xQueueReceive(mailbox, &v, 0), pdPASS);
        EXPECT_EQ(v, 2);
    });
}

TEST(Queue, FullQueueBlocksTheSenderUntilSpace) {
    static StaticQueue_t qmem;
    static uint8_t storage[sizeof(int)];
    kt::run([] {
        QueueHandle_t q = xQueueCreateStatic(1, sizeof(int), storage, &qmem);
        kt::spawn("tx", 6, [q] {
            for (int i = 0; i < 3; i++) {
                // With one slot, send 0 succeeds at tick 0. Each later send blocks until rx takes
                // an item at tick 10 and tick 20, and the higher-priority tx then logs at once.
                xQueueSend(q, &i, portMAX_DELAY);
                note("sent " + std::to_string(i) + " at " + std::to_string(xTaskGetTickCount()));
            }
        });
        kt::spawn("rx", 3, [q] {
            int v;
            for (int i = 0; i < 3; i++) {
                vTaskDelay(10);
                xQueueReceive(q, &v, 0);
            }
            // The third receive at tick 30 takes item 2; nothing blocks after that.
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), (Log{"sent 0 at 0", "sent 1 at 10", "sent 2 at 20"}));
}

TEST(Semaphore, BinaryCountingAndMutexRules) {
    in_task([] {
        static StaticSemaphore_t bmem, cmem, mmem;
        SemaphoreHandle_t bin = xSemaphoreCreateBinaryStatic(&bmem);
        EXPECT_EQ(xSemaphoreTake(bin, 0), pdFAIL);  // created empty
        EXPECT_EQ(xSemaphoreGive(bin), pdPASS);
        // The binary semaphore already holds its one count, so a second give fails.
        EXPECT_EQ(xSemaphoreGive(bin), pdFAIL);
        EXPECT_EQ(uxSemaphoreGetCount(bin), 1u);
        EXPECT_EQ(xSemaphoreTake(bin, 0), pdPASS);

        SemaphoreHandle_t cnt = xSemaphoreCreateCountingStatic(3, 2, &cmem);
        EXPECT_EQ(uxSemaphoreGetCount(cnt), 2u);
        EXPECT_EQ(xSemaphoreGive(cnt), pdPASS);
        EXPECT_EQ(xSemaphoreGive(cnt), pdFAIL);
        for (int i = 0; i < 3; i++) EXPECT_EQ(xSemaphoreTake(cnt, 0), pdPASS);
        // The count is 0 after three takes, so this take blocks for 3 ticks and fails.
        EXPECT_EQ(xSemaphoreTake(cnt, 3), pdFAIL);

        SemaphoreHandle_t mtx = xSemaphoreCreateMutexStatic(&mmem);
        EXPECT_EQ(xSemaphoreGive(mtx), pdFAIL);  // nobody holds it
        EXPECT_EQ(xSemaphoreGetMutexHolder(mtx), nullptr);
        EXPECT_EQ(xSemaphoreTake(mtx, 0), pdPASS);
        EXPECT_EQ(xSemaphoreGetMutexHolder(mtx), xTaskGetCurrentTaskHandle());
        EXPECT_EQ(xSemaphoreTake(mtx, 0), pdFAIL);  // not recursive
        EXPECT_EQ(xSemaphoreGive(mtx), pdPASS);
        EXPECT_EQ(xSemaphoreGetMutexHolder(bin), nullptr);
    });
}

TEST(Semaphore, RecursiveMutexNestsAndOnlyTheHolderGives) {
    static StaticSemaphore_t mmem;
    std::vector<BaseType_t> b_results;
    kt::run([&] {
        SemaphoreHandle_t m = xSemaphoreCreateRecursiveMutexStatic(&mmem);
        kt::spawn("A", 4, [&, m] {
            for (int i = 0; i < 3; i++) EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdPASS);
            EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
            EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
            vTaskDelay(10);  // B tries now
            // The third give matches the third take and frees m at tick 10, before B retries at
            // tick 15.
            EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
            vTaskDelay(10);
            kt::finish();
        });
        kt::spawn("B", 4, [&, m] {
            vTaskDelay(5);
            b_results.push_back(xSemaphoreGiveRecursive(m));  // not the holder
            b_results.push_back(xSemaphoreTakeRecursive(m, 0));
            vTaskDelay(10);
            b_results.push_back(xSemaphoreTakeRecursive(m, 0));
        });
    });
    EXPECT_EQ(b_results, (std::vector<BaseType_t>{pdFAIL, pdFAIL, pdPASS}));
}

TEST(Semaphore, MutexLendsItsHolderTheWaitersPriority) {
    static StaticSemaphore_t mmem;
    std::vector<UBaseType_t> low_prio;
    kt::run([&] {
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&mmem);
        kt::spawn("low", 2, [&, m] {
            xSemaphoreTake(m, portMAX_DELAY);
            // high outranks low, so it runs at once and blocks on the mutex, lending low priority
            // 6.
            kt::spawn("high", 6, [m] {
                xSemaphoreTake(m, portMAX_DELAY);  // blocks: low inherits 6
                note("high got mutex");
                xSemaphoreGive(m);
            });
            low_prio.push_back(uxTaskPriorityGet(nullptr));
            // A middle task does not get in while low holds the mutex for high.
            kt::spawn("mid", 4, [] { note("mid"); });
            note("low still running");
            // The give returns low to 2, so high and then mid (4) run before low's next line.
            xSemaphoreGive(m);
            low_prio.push_back(uxTaskPriorityGet(nullptr));
            note("low end");
            kt::finish();
        });
    });
    EXPECT_EQ(low_prio, (std::vector<UBaseType_t>{6, 2}));
    EXPECT_EQ(kt::log(), (Log{"low still running", "high got mutex", "mid", "low end"}));
}

TEST(Semaphore, InheritedPriorityFallsBackWhenTheWaiterTimesOut) {
    static StaticSemaphore_t mmem;
    std::vector<UBaseType_t> prio;
    kt::run([&] {
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&mmem);
        kt::spawn("low", 2, [&, m] {
            xSemaphoreTake(m, portMAX_DELAY);
            kt::spawn("high", 6, [m] { EXPECT_EQ(xSemaphoreTake(m, 5), pdFAIL); });
            prio.push_back(uxTaskPriorityGet(nullptr));
            // Busy for 10 ticks (1 ms each, as the tick checks elsewhere show). high's 5-tick wait
            // runs out meanwhile, and with no waiter left low drops back to 2.
            kt::busy_ns(10 * 1000000);
            prio.push_back(uxTaskPriorityGet(nullptr));
            kt::finish();
        });
    });
    EXPECT_EQ(prio, (std::vector<UBaseType_t>{6, 2}));
}

TEST(Semaphore, GivingAMutexHeldByAnotherTaskIsAnAssertion) {
    static StaticSemaphore_t mmem;
    auto reason = kt::run([] {
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&mmem);
        kt::spawn("holder", 5, [m] {
            xSemaphoreTake(m, 0);
            vTaskDelay(portMAX_DELAY);
        });
        kt::spawn("thief", 4, [m] {
            kt::asserts().armed = true;
            // thief is not the holder, so the kernel asserts; because the capture is armed, the
            // run halts here and "returned" is never logged.
            xSemaphoreGive(m);
            note("returned");
        });
    });
    EXPECT_EQ(reason, VcpuStopHalt);
    EXPECT_EQ(kt::asserts().count, 1);
    EXPECT_TRUE(kt::log().empty());
}

// A new priority changes a waiter's sort key, not its place: the waiter that
// was first in line still gets the first item, and event-group waiters stay
// in arrival order.
TEST(WaitList, PrioritySetKeepsTheWaitersPlace) {
    static StaticQueue_t qmem;
    static uint8_t storage[sizeof(int)];
    static StaticEventGroup_t gmem;
    kt::run([] {
        QueueHandle_t q = xQueueCreateStatic(1, sizeof(int), storage, &qmem);
        EventGroupHandle_t g = xEventGroupCreateStatic(&gmem);
        kt::spawn("boss", 6, [q, g] {
            auto receiver = [q](const char* name) {
                return [q, name] {
                    int v = 0;
                    xQueueReceive(q, &v, portMAX_DELAY);
                    note(std::string(name) + " got " + std::to_string(v));
                };
            };
            TaskHandle_t low = kt::spawn("low", 2, receiver("low"));
            kt::spawn("mid", 4, receiver("mid"));
            // mid, at the higher priority, reaches xQueueReceive before low, so it heads the wait
            // list.
            vTaskDelay(1);  // both wait now, mid first
            // low now outranks mid but keeps its place behind mid, so the first item still goes to
            // mid.
            vTaskPrioritySet(low, 5);
            for (int i = 1; i <= 2; i++) {
                xQueueSend(q, &i, 0);
                vTaskDelay(1);
            }
            auto bit_waiter = [g](const char* name) {
                return [g, name] {
                    xEventGroupWaitBits(g, 0x1, pdFALSE, pdFALSE, portMAX_DELAY);
                    note(name);
                };
            };
            TaskHandle_t first = kt::spawn("first", 3, bit_waiter("first"));
            kt::spawn("second", 3, bit_waiter("second"));
            vTaskDelay(1);
            // Raising and then restoring first's priority must not move it in the event-group
            // list; both wake on the set bit and log in arrival order.
            vTaskPrioritySet(first, 4);
            vTaskPrioritySet(first, 3);
            xEventGroupSetBits(g, 0x1);
            vTaskDelay(1);
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), (Log{"mid got 1", "low got 2", "first", "second"}));
}

// ---- event groups --------------------------------------------------------------

TEST(EventGroup, WaitAllWithClearOnExit) {
    static StaticEventGroup_t gmem;
    EventBits_t got = 0, after = 1;
    kt::run([&] {
        EventGroupHandle_t g = xEventGroupCreateStatic(&gmem);
        kt::spawn("waiter", 6, [&, g] {
            // Needs both bits. Clear-on-exit removes 0x3 from the group as the waiter wakes, so
            // the setter later reads 0.
            got = xEventGroupWaitBits(g, 0x3, pdTRUE, pdTRUE, portMAX_DELAY);
            note("woke");
        });
        kt::spawn("setter", 3, [&, g] {
            xEventGroupSetBits(g, 0x1);
            note("set 1");
            EXPECT_EQ(xEventGroupSetBits(g, 0x2), 0u);  // returned after the waiter cleared
            note("set 2");
            after = xEventGroupGetBits(g);
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), (Log{"set 1", "woke", "set 2"}));
    EXPECT_EQ(got, 0x3u);
    EXPECT_EQ(after, 0u);
}

TEST(EventGroup, AnyBitTimeoutClearAndSync) {
    static StaticEventGroup_t gmem;
    kt::run([] {
        EventGroupHandle_t g = xEventGroupCreateStatic(&gmem);
        kt::spawn("main", 4, [g] {
            EXPECT_EQ(xEventGroupWaitBits(g, 0x4, pdFALSE, pdFALSE, 0), 0u);
            // Waits 20 ticks from tick 0 and times out, returning the current bits, still 0.
            EXPECT_EQ(xEventGroupWaitBits(g, 0x4, pdFALSE, pdFALSE, 20), 0u);
            EXPECT_EQ(xTaskGetTickCount(), 20u);
            // The group now holds 0x5: bits 0x1 and 0x4.
            xEventGroupSetBits(g, 0x5);
            EXPECT_EQ(xEventGroupWaitBits(g, 0x6, pdFALSE, pdFALSE, 0), 0x5u);  // any of 0x6: 0x4 is there
            EXPECT_EQ(xEventGroupWaitBits(g, 0x6, pdFALSE, pdTRUE, 0), 0x5u);   // all of 0x6: not met
            // ClearBits returns the bits as they were before the clear.
            EXPECT_EQ(xEventGroupClearBits(g, 0x1), 0x5u);
            EXPECT_EQ(xEventGroupGetBits(g), 0x4u);
            // Rendezvous of two tasks on bits 0x10 and 0x20.
            kt::spawn("peer", 3, [g] {
                EXPECT_EQ(xEventGroupSync(g, 0x20, 0x30, portMAX_DELAY) & 0x30, 0x30u);
                note("peer through");
            });
            vTaskDelay(3);
            // During main's delay, peer set 0x20 and blocked. main's 0x10 completes 0x30, so main
            // passes without blocking and clears both bits. The lower-priority peer only logs once
            // main delays again.
            EventBits_t r = xEventGroupSync(g, 0x10, 0x30, 100);
            note("main through");
            EXPECT_EQ(r & 0x30, 0x30u);
            EXPECT_EQ(xEventGroupGetBits(g) & 0x30, 0u);
            vTaskDelay(1);
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), (Log{"main through", "peer through"}));
}

TEST(EventGroup, ReservedBitsAreAnAssertion) {
    static StaticEventGroup_t gmem;
    auto reason = kt::run([] {
        EventGroupHandle_t g = xEventGroupCreateStatic(&gmem);
        kt::spawn("main", 4, [g] {
            kt::asserts().armed = true;
            // Bit 24 lies among the group's reserved bits; the armed assertion halts the run
            // before "returned".
            xEventGroupSetBits(g, 1u << 24);
            note("returned");
        });
    });
    EXPECT_EQ(reason, VcpuStopHalt);
    EXPECT_TRUE(kt::log().empty());
}

TEST(EventGroup, SetFromInterruptRunsInTheTimerTask) {
    static StaticEventGroup_t gmem;
    EventBits_t in_handler = 0xFF, got = 0;
    BaseType_t post_result = pdFAIL, woken = pdFALSE;
    std::string ran_before_waiter;
    kt::run([&] {
        EventGroupHandle_t g = xEventGroupCreateStatic(&gmem);
        kt::irq().setup(9, kNormalIrqPrio, [&, g] {
            // The set is handed to the timer-service task rather than applied here, so the read on
            // the next line still sees 0.
            post_result = xEventGroupSetBitsFromISR(g, 0x8, &woken);
            in_handler = xEventGroupGetBitsFromISR(g);  // not set yet: deferred
            portYIELD_FROM_ISR(woken);
        });
        kt::spawn("waiter", 5, [&, g] {
            got = xEventGroupWaitBits(g, 0x8, pdTRUE, pdFALSE, portMAX_DELAY);
            VkTraceRecord r[8];
            // The test takes the last of the copied records and expects its from field to name the
            // timer-service task.
            size_t n = vk_trace_copy(r, 8);
            // The switch into this task came from the timer-service task.
            ran_before_waiter = r[n - 1].from;
            kt::finish();
        });
        kt::spawn("low", 2, [] {
            kt::irq().raise(9);
            vcpu_charge_ns(1);
        });
    });
    EXPECT_EQ(post_result, pdPASS);
    EXPECT_EQ(woken, pdTRUE);  // the timer task outranks everything
    EXPECT_EQ(in_handler, 0u);
    EXPECT_EQ(got, 0x8u);
    EXPECT_EQ(ran_before_waiter, "TimersSrv");
}

// ---- stream buffers --------------------------------------------------------------

TEST(StreamBuffer, StaticCapacityIsOneLessThanTheStorage) {
    in_task([] {
        static StaticStreamBuffer_t smem;
        static uint8_t storage[8];
        StreamBufferHandle_t sb = xStreamBufferCreateStatic(sizeof storage, 1, storage, &smem);
        const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        // Ten bytes offered to an 8-byte storage: 7 fit, and with no wait the call returns 7.
        EXPECT_EQ(xStreamBufferSend(sb, data, 10, 0), 7u);
        EXPECT_EQ(xStreamBufferIsFull(sb), pdTRUE);
        EXPECT_EQ(xStreamBufferSpacesAvailable(sb), 0u);
        uint8_t out[10] = {};
        EXPECT_EQ(xStreamBufferReceive(sb, out, 5, 0), 5u);
        // After 5 are read, 2 bytes remain at offsets 5 and 6; the 3 new bytes fill offset 7 and
        // wrap to 0 and 1.
        EXPECT_EQ(xStreamBufferSend(sb, data + 7, 3, 0), 3u);  // wraps around the end
        EXPECT_EQ(xStreamBufferReceive(sb, out + 5, 10, 0), 5u);
        // out gets data[0..4] from the first read and the remaining 2 plus 3 bytes, data[5..9],
        // from the second.
        EXPECT_EQ(0, memcmp(out, data, 10));
        EXPECT_EQ(xStreamBufferIsEmpty(sb), pdTRUE);
        // A trigger level of 9 exceeds the storage size of 8 and is refused.
        EXPECT_EQ(xStreamBufferSetTriggerLevel(sb, 9), pdFAIL);
        EXPECT_EQ(xStreamBufferSetTriggerLevel(sb, 8), pdFAIL);  // the size itself: never reached
        EXPECT_EQ(xStreamBufferSetTriggerLevel(sb, 7), pdPASS);
        xStreamBufferSend(sb, data, 2, 0);
        EXPECT_EQ(xStreamBufferReset(sb), pdPASS);
        EXPECT_EQ(xStreamBufferBytesAvailable(sb), 0u);
    });
}

TEST(StreamBuffer, BlockedReaderWakesAtTheTriggerLevel) {
    static StaticStreamBuffer_t smem;
    static uint8_t storage[65];
    size_t got_blocked = 0, got_ready = 0;
    kt::run([&] {
        StreamBufferHandle_t sb = xStreamBufferCreateStatic(sizeof storage, 4, storage, &smem);
        kt::spawn("reader", 6, [&, sb] {
            uint8_t buf[16];
            got_blocked = xStreamBufferReceive(sb, buf, sizeof buf, portMAX_DELAY);
            note("reader got " + std::to_string(got_blocked));
            vTaskDelay(10);
            got_ready =
                xStreamBufferReceive(sb, buf, sizeof buf, portMAX_DELAY);  // below trigger but present
            note("reader got " + std::to_string(got_ready));
        });
        kt::spawn("writer", 3, [sb] {
            const uint8_t two[2] = {1, 2};
            // Two bytes are below the trigger of 4, so the reader stays blocked.
            xStreamBufferSend(sb, two, 2, 0);
            note("sent 2");
            xStreamBufferSend(sb, two, 2, 0);
            note("sent 4");
            xStreamBufferSend(sb, two, 2, 0);
            vTaskDelay(20);
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), (Log{"sent 2", "reader got 4", "sent 4", "reader got 2"}));
}

TEST(StreamBuffer, InterruptFillsAndReaderTimesOutWithWhatThereIs) {
    static StaticStreamBuffer_t smem;
    static uint8_t storage[33];
    std::vector<size_t> reads;
    TickType_t timed_out_at = 0;
    kt::run([&] {
        StreamBufferHandle_t sb = xStreamBufferCreateStatic(sizeof storage, 8, storage, &smem);
        kt::irq().setup(4, kNormalIrqPrio, [sb] {
            uint8_t byte = 0x55;
            BaseType_t woken = pdFALSE;
            xStreamBufferSendFromISR(sb, &byte, 1, &woken);
            portYIELD_FROM_ISR(woken);
        });
        // A byte arrives every 100 us, ten in all.
        struct Uart {
            static void rx(void* count) {
                kt::irq().raise(4);
                // Reschedules itself 100 us ahead until the count reaches 0. The first event is at
                // 100000 ns, so the ten bytes arrive at 100, 200, ... 1000 us.
                if (--*static_cast<int*>(count) > 0) vcpu_event_schedule(vcpu_time_ns() + 100000, rx, count);
            }
        };
        static int count = 10;
        // Static so the pointer stays valid for events that fire after setup returns; it is reset
        // on each run.
        count = 10;
        vcpu_event_schedule(100000, Uart::rx, &count);
        kt::spawn("reader", 6, [&, sb] {
            uint8_t buf[32];
            // With a trigger of 8, this wait ends when the eighth byte arrives at 800 us, still
            // within tick 0.
            reads.push_back(xStreamBufferReceive(sb, buf, sizeof buf, portMAX_DELAY));
            reads.push_back(
                xStreamBufferReceive(sb, buf, sizeof buf, 5));  // two more bytes: below the trigger
            timed_out_at = xTaskGetTickCount();
            reads.push_back(xStreamBufferReceive(sb, buf, sizeof buf, 0));
            kt::finish();
        });
    });
    EXPECT_EQ(reads, (std::vector<size_t>{8, 2, 0}));
    // The second wait began in tick 0, so its 5-tick timeout ends at tick 5, holding the bytes
    // from 900 and 1000 us.
    EXPECT_EQ(timed_out_at, 5u);
}

// Stream-buffer waits use the task's notification slot 0: waiting clears a
// notification already pending there, and a slot-0 notification ends the
// wait even with nothing to read.
TEST(StreamBuffer, WaitsUseNotificationSlotZero) {
    static StaticStreamBuffer_t smem;
    static uint8_t storage[16];
    std::vector<std::string> got;
    TaskHandle_t reader = nullptr;
    kt::run([&] {
        StreamBufferHandle_t sb = xStreamBufferCreateStatic(sizeof storage, 1, storage, &smem);
        reader = kt::spawn("reader", 5, [&, sb] {
            uint8_t buf[4];
            // Leaves a notification pending on slot 0 before the stream-buffer wait.
            xTaskNotifyGive(xTaskGetCurrentTaskHandle());
            size_t n = xStreamBufferReceive(sb, buf, sizeof buf, 10);
            got.push_back("timed out with " + std::to_string(n) + " at " + std::to_string(xTaskGetTickCount()));
            // A failed state clear shows that the receive had already consumed the pending
            // notification.
            got.push_back(xTaskNotifyStateClear(nullptr) == pdPASS ? "still pending" : "cleared");
            n = xStreamBufferReceive(sb, buf, sizeof buf, 100);
            got.push_back("woken with " + std::to_string(n) + " at " + std::to_string(xTaskGetTickCount()));
        });
        kt::spawn("notifier", 3, [&] {
            vTaskDelay(15);
            // The slot-0 give ends the reader's 100-tick wait at tick 15, with no bytes read.
            xTaskNotifyGive(reader);
            vTaskDelay(1);
            kt::finish();
        });
    });
    EXPECT_EQ(got, (std::vector<std::string>{"timed out with 0 at 10", "cleared", "woken with 0 at 15"}));
}

// ---- aborted waits ----------------------------------------------------------------

// xTaskAbortDelay ends a wait at once, and the call reports failure.
TEST(AbortDelay, EndsEveryKindOfWaitAtOnceWithFailure) {
    struct Objects {
        QueueHandle_t empty, full;
        SemaphoreHandle_t sem, mutex;
        StreamBufferHandle_t empty_sb, full_sb;
        EventGroupHandle_t group;
    };
    struct Case {
        const char* name;
        bool (*wait)(Objects&);  // true: the call succeeded
    };
    const Case cases[] = {
        {"queue receive",
         [](Objects& o) {
             int v;
             return xQueueReceive(o.empty, &v, 100) == pdPASS;
         }},
        {"queue send",
         [](Objects& o) {
             int v = 1;
             return xQueueSend(o.full, &v, 100) == pdPASS;
         }},
        {"semaphore take", [](Objects& o) { return xSemaphoreTake(o.sem, 100) == pdPASS; }},
        {"mutex take", [](Objects& o) { return xSemaphoreTake(o.mutex, 100) == pdPASS; }},
        {"stream receive",
         [](Objects& o) {
             uint8_t b[4];
             return xStreamBufferReceive(o.empty_sb, b, sizeof b, 100) != 0;
         }},
        {"stream send",
         [](Objects& o) {
             uint8_t b[4] = {};
             return xStreamBufferSend(o.full_sb, b, sizeof b, 100) != 0;
         }},
        {"event group wait", [](Objects& o) { return xEventGroupWaitBits(o.group, 1, pdTRUE, pdTRUE, 100) != 0; }},
        {"notify wait", [](Objects&) { return xTaskNotifyWait(0, 0, nullptr, 100) == pdTRUE; }},
        {"delay",
         [](Objects&) {
             vTaskDelay(100);
             return false;  // no result: only the time tells
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        static StaticQueue_t q1, q2, s1, m1;
        static uint8_t st1[sizeof(int)], st2[sizeof(int)], sb1_mem[8], sb2_mem[8];
        static StaticStreamBuffer_t sb1, sb2;
        static StaticEventGroup_t g1;
        static Objects o;
        bool succeeded = true;
        TickType_t returned_at = 0;
        BaseType_t abort_result = pdFAIL;
        UBaseType_t holder_prio_after = 0;
        // Each case is a fresh run, so the full queue, full stream buffer and held mutex start in
        // the same state.
        auto reason = kt::run([&] {
            o.empty = xQueueCreateStatic(1, sizeof(int), st1, &q1);
            o.full = xQueueCreateStatic(1, sizeof(int), st2, &q2);
            int v = 0;
            // Fills o.full's only slot, so the send case blocks.
            xQueueSend(o.full, &v, 0);
            o.sem = xSemaphoreCreateBinaryStatic(&s1);
            o.mutex = xSemaphoreCreateMutexStatic(&m1);
            o.empty_sb = xStreamBufferCreateStatic(sizeof sb1_mem, 1, sb1_mem, &sb1);
            o.full_sb = xStreamBufferCreateStatic(sizeof sb2_mem, 1, sb2_mem, &sb2);
            uint8_t fill[7] = {};
            // Seven bytes fill the capacity of the 8-byte storage, so the stream send case blocks.
            xStreamBufferSend(o.full_sb, fill, sizeof fill, 0);
            o.group = xEventGroupCreateStatic(&g1);
            // holder (priority 4) takes the mutex first, so the mutex case's victim (priority 5)
            // blocks and lends holder priority 5.
            kt::spawn("holder", 4, [&] {
                xSemaphoreTake(o.mutex, 0);
                // victim outranks holder, so it runs at once and enters its wait at tick 0.
                TaskHandle_t victim = kt::spawn("victim", 5, [&] {
                    succeeded = c.wait(o);
                    returned_at = xTaskGetTickCount();
                });
                vTaskDelay(5);
                // The abort comes at tick 5; the victim's next turn comes during holder's 1-tick
                // delay.
                abort_result = xTaskAbortDelay(victim);
                vTaskDelay(1);  // the victim returns meanwhile
                holder_prio_after = uxTaskPriorityGet(nullptr);
                kt::finish();
            });
        });
        EXPECT_EQ(reason, VcpuStopCondition);
        EXPECT_EQ(abort_result, pdPASS);
        EXPECT_FALSE(succeeded);
        // Every wait asked for 100 ticks, so returning at tick 5 shows the abort, not the timeout.
        EXPECT_EQ(returned_at, 5u);
        EXPECT_EQ(holder_prio_after, 4u);  // a priority lent for the mutex wait is handed back
    }
}

// ---- software timers ----------------------------------------------------------------

TEST(Timer, OneShotAutoReloadAndChangePeriod) {
    static StaticTimer_t one_mem, auto_mem, dormant_mem;
    static std::vector<std::string>* fired;
    std::vector<std::string> events;
    // The callbacks are capture-free lambdas used as function pointers, so they reach events
    // through this static pointer.
    fired = &events;
    kt::run([&] {
        auto cb = [](TimerHandle_t t) {
            fired->push_back(std::string(pcTimerGetName(t)) + "@" + std::to_string(xTaskGetTickCount()) +
                             " id" + std::to_string((intptr_t)pvTimerGetTimerID(t)));
        };
        TimerHandle_t one = xTimerCreateStatic("one", 10, pdFALSE, (void*)1, cb, &one_mem);
        TimerHandle_t rep = xTimerCreateStatic("rep", 7, pdTRUE, (void*)2, cb, &auto_mem);
        TimerHandle_t dormant = xTimerCreateStatic("dor", 100, pdFALSE, (void*)3, cb, &dormant_mem);
        // The start command is queued before the scheduler exists. The timer-service task then
        // handles it before main runs, so one is already active at main's first check.
        EXPECT_EQ(xTimerStart(one, 0), pdPASS);  // before the scheduler: queued
        kt::spawn("main", 4, [=] {
            EXPECT_EQ(xTimerIsTimerActive(one), pdTRUE);  // the timer task ran first
            EXPECT_EQ(xTimerIsTimerActive(dormant), pdFALSE);
            xTimerStart(rep, portMAX_DELAY);
            // A period of 5 from tick 0 makes dor fire at 5.
            xTimerChangePeriod(dormant, 5, portMAX_DELAY);  // starts a dormant timer
            vTaskDelay(22);
            // The stop at tick 22 comes after rep's expiry at 21, so there is no rep@28.
            xTimerStop(rep, portMAX_DELAY);
            // The one-shot fired at 10 and is dormant again.
            EXPECT_EQ(xTimerIsTimerActive(one), pdFALSE);
            vTaskDelay(30);
            kt::finish();
        });
    });
    EXPECT_EQ(events,
              (std::vector<std::string>{"dor@5 id3", "rep@7 id2", "one@10 id1", "rep@14 id2", "rep@21 id2"}));
}

TEST(Timer, ResetPostponesAndPendedCallsRunInOrder) {
    static StaticTimer_t mem;
    static std::vector<std::string>* out;
    std::vector<std::string> events;
    out = &events;
    kt::run([&] {
        TimerHandle_t t = xTimerCreateStatic(
            "watchdog", 10, pdFALSE, nullptr,
            [](TimerHandle_t) { out->push_back("expired@" + std::to_string(xTaskGetTickCount())); }, &mem);
        kt::spawn("main", 4, [t] {
            xTimerStart(t, portMAX_DELAY);
            vTaskDelay(6);
            xTimerReset(t, portMAX_DELAY);  // now due at 16
            auto pended = [](void* p, uint32_t v) {
                out->push_back(std::string(static_cast<const char*>(p)) + std::to_string(v));
            };
            // Pended functions run in the timer-service task in the order queued, at tick 6, ahead
            // of the expiry now due at 16.
            xTimerPendFunctionCall(pended, (void*)"call", 1, portMAX_DELAY);
            xTimerPendFunctionCall(pended, (void*)"call", 2, portMAX_DELAY);
            vTaskDelay(20);
            kt::finish();
        });
    });
    EXPECT_EQ(events, (std::vector<std::string>{"call1", "call2", "expired@16"}));
}

// The timer service handles one expired timer, then every queued command,
// before it looks at the next timer due at the same tick.
TEST(Timer, CommandsFromACallbackComeBeforeTheNextTimerDueAtTheSameTick) {
    struct Case {
        const char* name;
        void (*from_first)(TimerHandle_t second);
        std::vector<std::string> expected;
    };
    static std::vector<std::string>* out;
    // Static because the timer callbacks and case functions are capture-free and must find these
    // through globals.
    static TimerHandle_t second;
    static const Case* current;
    // stop and delete keep second from ever firing. reset at tick 10 moves it to 20, and a period
    // of 3 moves it to 13. The pended call runs before second's expiry at 10.
    const Case cases[] = {
        {"stop", [](TimerHandle_t t) { xTimerStop(t, 0); }, {"first@10"}},
        {"delete", [](TimerHandle_t t) { xTimerDelete(t, 0); }, {"first@10"}},
        {"reset", [](TimerHandle_t t) { xTimerReset(t, 0); }, {"first@10", "second@20"}},
        {"change period", [](TimerHandle_t t) { xTimerChangePeriod(t, 3, 0); }, {"first@10", "second@13"}},
        {"pended call",
         [](TimerHandle_t) {
             xTimerPendFunctionCall([](void*, uint32_t) { out->push_back("pended"); }, nullptr, 0, 0);
         },
         {"first@10", "pended", "second@10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        static StaticTimer_t first_mem, second_mem;
        std::vector<std::string> events;
        out = &events;
        current = &c;
        auto reason = kt::run([] {
            auto log_expiry = [](TimerHandle_t t) {
                out->push_back(std::string(pcTimerGetName(t)) + "@" + std::to_string(xTaskGetTickCount()));
            };
            TimerHandle_t first = xTimerCreateStatic(
                "first", 10, pdFALSE, nullptr,
                [](TimerHandle_t t) {
                    out->push_back(std::string(pcTimerGetName(t)) + "@" + std::to_string(xTaskGetTickCount()));
                    // Applies the case's command to second at tick 10; the service handles it
                    // before looking at second, which is due at the same tick.
                    current->from_first(second);
                },
                &first_mem);
            second = xTimerCreateStatic("second", 10, pdFALSE, nullptr, log_expiry, &second_mem);
            kt::spawn("main", 4, [first] {
                // Both start in tick 0 with a period of 10, so both are due at tick 10, first
                // ahead of second.
                xTimerStart(first, 0);
                xTimerStart(second, 0);
                vTaskDelay(30);
                kt::finish();
            });
        });
        EXPECT_EQ(reason, VcpuStopCondition);
        EXPECT_EQ(events, c.expected);
    }
}

TEST(Timer, AnAutoReloadTimerCatchesUpMissedPeriodsBeforeCommands) {
    static StaticTimer_t mem;
    static std::vector<std::string>* out;
    std::vector<std::string> events;
    out = &events;
    kt::run([] {
        TimerHandle_t t = xTimerCreateStatic(
            "rep", 2, pdTRUE, nullptr,
            [](TimerHandle_t self) {
                out->push_back("rep@" + std::to_string(xTaskGetTickCount()));
                // Only the first callback queues a stop; the second and third come from expiries
                // that were already due.
                if (out->size() == 1) xTimerStop(self, 0);
            },
            &mem);
        kt::spawn("main", 4, [t] {
            xTimerStart(t, 0);
            // The service task cannot run for 7 ticks: three periods pass.
            vTaskSuspendAll();
            // Seven ticks pass with the scheduler suspended, so the expiries at 2, 4 and 6 pile up
            // and all run at tick 7.
            kt::busy_ns(7 * 1000000);
            xTaskResumeAll();
            vTaskDelay(10);
            kt::finish();
        });
    });
    // Every missed period's callback runs before the stop queued by the first is seen.
    EXPECT_EQ(events, (std::vector<std::string>{"rep@7", "rep@7", "rep@7"}));
}

// ---- task management ----------------------------------------------------------------

TEST(Task, SuspendResumeDeleteAndStates) {
    TaskHandle_t worker = nullptr;
    std::vector<eTaskState> states;
    int runs = 0;
    kt::run([&] {
        worker = kt::spawn("worker", 5, [&] {
            for (;;) {
                runs++;
                vTaskDelay(10);
            }
        });
        kt::spawn("boss", 4, [&] {
            states.push_back(eTaskGetState(worker));  // sleeping
            states.push_back(eTaskGetState(xTaskGetCurrentTaskHandle()));
            vTaskSuspend(worker);
            states.push_back(eTaskGetState(worker));
            // The worker's delay ends at tick 10 while it is suspended, so it does not run again
            // until resumed.
            vTaskDelay(50);       // suspended: no runs
            vTaskResume(worker);  // higher priority: runs at once
            // The worker ran its second loop and is back in vTaskDelay, hence blocked.
            states.push_back(eTaskGetState(worker));
            vTaskDelete(worker);
            states.push_back(eTaskGetState(worker));
            vTaskDelay(50);
            kt::finish();
        });
    });
    EXPECT_EQ(states, (std::vector<eTaskState>{eBlocked, eRunning, eSuspended, eBlocked, eDeleted}));
    EXPECT_EQ(runs, 2);
}

TEST(Task, PrioritySetPreemptsAndYieldRotates) {
    std::vector<UBaseType_t> prios;
    kt::run([&] {
        TaskHandle_t other = kt::spawn("other", 2, [&] {
            note("other");
            prios.push_back(uxTaskPriorityGet(nullptr));
            // Back to main's level. It goes in behind the level's round-robin
            // index, which still stands on main (main had its turn when it was
            // preempted), so the yield this asks for picks this task again.
            vTaskPrioritySet(nullptr, 3);
            for (;;) {
                note("other turn");
                // Each explicit yield passes the level to main, the other task at priority 3.
                taskYIELD();
            }
        });
        kt::spawn("main", 3, [other] {
            note("main");
            vTaskPrioritySet(other, 5);  // now outranks main: runs before this returns
            note("main again");
            taskYIELD();  // equal priority: other's turn, and other yields back
            note("main after yield");
            kt::finish();
        });
    });
    EXPECT_EQ(prios, (std::vector<UBaseType_t>{5}));
    EXPECT_EQ(kt::log(), (Log{"main", "other", "other turn", "main again", "other turn", "main after yield"}));
}

// A task that deletes itself is counted until the idle task has cleaned it
// up; one deleted by another task stops counting at once.
TEST(Task, SelfDeletedTaskCountsUntilTheIdleTaskCleansUp) {
    std::vector<UBaseType_t> counts;
    in_task([&] {
        counts.push_back(uxTaskGetNumberOfTasks());  // idle, timer service, main
        kt::spawn("brief", 6, [] {});                 // runs at once and returns
        counts.push_back(uxTaskGetNumberOfTasks());
        vTaskDelay(1);  // the idle task runs
        counts.push_back(uxTaskGetNumberOfTasks());
        TaskHandle_t victim = kt::spawn("victim", 2, [] { vTaskDelay(portMAX_DELAY); });
        counts.push_back(uxTaskGetNumberOfTasks());
        // Deleted by another task, so the count drops without waiting for the idle task.
        vTaskDelete(victim);
        counts.push_back(uxTaskGetNumberOfTasks());
    });
    EXPECT_EQ(counts, (std::vector<UBaseType_t>{3, 4, 3, 4, 3}));
}

TEST(Task, SchedulerSuspensionNestsAndDefersSwitches) {
    std::vector<BaseType_t> states;
    BaseType_t yielded = pdFALSE;
    kt::run([&] {
        states.push_back(xTaskGetSchedulerState());
        kt::spawn("main", 4, [&] {
            states.push_back(xTaskGetSchedulerState());
            vTaskSuspendAll();
            vTaskSuspendAll();
            kt::spawn("high", 6, [] { note("high"); });
            // This resume undoes only the inner suspension: the scheduler stays suspended, no
            // switch happens, and high has not run.
            EXPECT_EQ(xTaskResumeAll(), pdFALSE);
            states.push_back(xTaskGetSchedulerState());
            kt::busy_ns(5 * 1000000);  // ticks pend meanwhile
            note("still main");
            // The outer resume ends the suspension: the five pended ticks are counted and high,
            // ready since its spawn, outranks main. The call reports pdTRUE for the switch.
            yielded = xTaskResumeAll();
            states.push_back(xTaskGetSchedulerState());
            EXPECT_EQ(xTaskGetTickCount(), 5u);
            kt::finish();
        });
    });
    EXPECT_EQ(states, (std::vector<BaseType_t>{taskSCHEDULER_NOT_STARTED, taskSCHEDULER_RUNNING,
                                               taskSCHEDULER_SUSPENDED, taskSCHEDULER_RUNNING}));
    EXPECT_EQ(yielded, pdTRUE);
    EXPECT_EQ(kt::log(), (Log{"still main", "high"}));
}

TEST(Task, NamesLocalStorageAndKernelTasks) {
    in_task([] {
        EXPECT_STREQ(pcTaskGetName(nullptr), "main");
        EXPECT_STREQ(pcTaskGetName(xTaskGetIdleTaskHandle()), "(-_-)");
        EXPECT_STREQ(pcTaskGetName(xTimerGetTimerDaemonTaskHandle()), "TimersSrv");
        EXPECT_EQ(uxTaskPriorityGet(xTimerGetTimerDaemonTaskHandle()),
                  (UBaseType_t)configTIMER_TASK_PRIORITY);
        // The idle task, the timer-service task and main.
        EXPECT_EQ(uxTaskGetNumberOfTasks(), 3u);
        int x = 0;
        // Slot 1 reads null until it is set.
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 1), nullptr);
        vTaskSetThreadLocalStoragePointer(nullptr, 1, &x);
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(xTaskGetCurrentTaskHandle(), 1), &x);
        // Slot 0 was never set, so it stays null.
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 0), nullptr);
        // Host estimate: some stack used, never more than the task has.
        UBaseType_t free_words = uxTaskGetStackHighWaterMark(nullptr);
        EXPECT_LT(free_words, 8192u);
        EXPECT_GT(free_words, 0u);
    });
}

}  // namespace

namespace {

// Each interrupt-safe call from a handler: its result and whether it reports
// the waiting higher-priority task as woken.
TEST(FromIsr, FormsReportTheirResultAndWokenTasks) {
    static StaticQueue_t qmem;
    static uint8_t qstore[2 * sizeof(int)];
    static StaticSemaphore_t smem;
    static StaticTimer_t tmem;
    struct Row {
        std::string name;
        BaseType_t result;
        BaseType_t woken;
    };
    std::vector<Row> rows;
    TaskHandle_t sleeper = nullptr;
    kt::run([&] {
        QueueHandle_t q = xQueueCreateStatic(2, sizeof(int), qstore, &qmem);
        SemaphoreHandle_t s = xSemaphoreCreateCountingStatic(2, 0, &smem);
        // A 3-tick one-shot, started from the handler at tick 0.
        TimerHandle_t t = xTimerCreateStatic(
            "t", 3, pdFALSE, nullptr, [](TimerHandle_t) { note("timer"); }, &tmem);
        kt::irq().setup(0, kNormalIrqPrio, [&, q, s, t] {
            auto row = [&](const std::string& n, auto call) {
                BaseType_t woken = pdFALSE;
                BaseType_t r = call(&woken);
                rows.push_back({n, r, woken});
            };
            int v = 7, out = 0;
            row("queue send wakes rx", [&](BaseType_t* w) { return xQueueSendFromISR(q, &v, w); });
            // The first send already took rx off the wait list, so this send wakes nobody; the
            // queue now holds 2 items and the next send fails.
            row("queue send no waiter", [&](BaseType_t* w) { return xQueueSendToFrontFromISR(q, &v, w); });
            row("queue send full", [&](BaseType_t* w) { return xQueueSendFromISR(q, &v, w); });
            // Receiving frees space, but no sender waits, so woken stays 0.
            row("queue receive", [&](BaseType_t* w) { return xQueueReceiveFromISR(q, &out, w); });
            row("sem give", [&](BaseType_t* w) { return xSemaphoreGiveFromISR(s, w); });
            row("sem take", [&](BaseType_t* w) { return xSemaphoreTakeFromISR(s, w); });
            row("sem take empty", [&](BaseType_t* w) { return xSemaphoreTakeFromISR(s, w); });
            // xTaskResumeFromISR returns whether a switch is needed; assigning it to *w puts the
            // same value in both columns.
            row("resume", [&](BaseType_t* w) { return *w = xTaskResumeFromISR(sleeper); });
            // The command goes to the timer-service task, which outranks low, so woken is set.
            row("timer start", [&](BaseType_t* w) { return xTimerStartFromISR(t, w); });
        });
        kt::spawn("rx", 6, [q] {
            int v;
            xQueueReceive(q, &v, portMAX_DELAY);
            note("rx");
        });
        sleeper = kt::spawn("sleeper", 5, [] {
            vTaskSuspend(nullptr);
            note("resumed");
        });
        kt::spawn("low", 2, [] {
            kt::irq().raise(0);
            vcpu_charge_ns(1);
            vTaskDelay(10);
            kt::finish();
        });
    });
    std::vector<std::string> got;
    for (auto& r : rows) got.push_back(r.name + " " + std::to_string(r.result) + std::to_string(r.woken));
    EXPECT_EQ(
        got, (std::vector<std::string>{"queue send wakes rx 11", "queue send no waiter 10",
                                       "queue send full 00", "queue receive 10", "sem give 10", "sem take 10",
                                       "sem take empty 00", "resume 11", "timer start 11"}));
    // Nothing switched inside the handler; afterwards the woken tasks ran in
    // priority order and the timer fired three ticks after its start.
    EXPECT_EQ(kt::log(), (Log{"rx", "resumed", "timer"}));
}

}  // namespace

namespace {

// A task with interrupts masked uses the interrupt-safe forms; they never
// switch by themselves, the yield request does once interrupts are unmasked.
TEST(FromIsr, FromATaskTheSwitchWaitsForTheYieldRequestAndUnmasking) {
    static StaticSemaphore_t smem;
    kt::run([] {
        SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&smem);
        kt::spawn("high", 6, [s] {
            xSemaphoreTake(s, portMAX_DELAY);
            note("high");
        });
        kt::spawn("low", 2, [s] {
            UBaseType_t saved = taskENTER_CRITICAL_FROM_ISR();
            BaseType_t woken = pdFALSE;
            xSemaphoreGiveFromISR(s, &woken);
            note("after give");
            // Interrupts are still masked, so the requested switch waits and "still masked" is
            // logged before high runs.
            portYIELD_FROM_ISR(woken);
            note("still masked");
            // Unmasking lets the pending switch happen, so high runs before "unmasked".
            taskEXIT_CRITICAL_FROM_ISR(saved);
            note("unmasked");
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), (Log{"after give", "still masked", "high", "unmasked"}));
}

}  // namespace

namespace {

// noinline and the volatile 256-byte frame keep each level's frame on the stack; dig(n) nests n +
// 1 frames.
__attribute__((noinline)) int dig(int depth) {
    volatile char frame[256];
    frame[0] = (char)depth;
    if (depth == 0) {
        vcpu_preempt_point();  // the kernel samples the stack here
        return frame[0];
    }
    return dig(depth - 1) + frame[0];
}

// The high-water mark is the least free stack seen so far, in words, so it can only fall or stay.
TEST(Task, StackHighWaterMarkFallsWithDeeperCalls) {
    std::vector<UBaseType_t> marks;
    in_task([&] {
        marks.push_back(uxTaskGetStackHighWaterMark(nullptr));
        dig(4);
        marks.push_back(uxTaskGetStackHighWaterMark(nullptr));
        dig(2);  // shallower: the mark is a minimum and stays
        marks.push_back(uxTaskGetStackHighWaterMark(nullptr));
        dig(12);
        marks.push_back(uxTaskGetStackHighWaterMark(nullptr));
    });
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_LT(marks[1], marks[0]);
    EXPECT_EQ(marks[2], marks[1]);
    // dig(12) nests eight frames deeper than dig(4), which set the previous minimum.
    EXPECT_LT(marks[3], marks[2]);
    // 12 frames of at least 256 bytes, halved, in 4-byte words.
    EXPECT_GE(marks[2] - marks[3], 8u * 256 / 2 / 4);
}

}  // namespace
