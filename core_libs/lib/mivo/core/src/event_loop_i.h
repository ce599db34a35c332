/*
 * Shared layout of the event loop and its items, timers, pending nodes, tick and custom-event
 * state, used by both the loop and its timer code. Items and timers sit in intrusive linked lists
 * through their own pointers, so queuing never allocates. A loop holds a subscription map, a
 * waiting list, a sorted timer list, a timer request queue and a FIFO of pending callbacks.
 */
#pragma once

#include <mivo/core/event_loop.h>
#include <mivo/core/event_loop_timer.h>
#include <mivo/core/thread.h>

struct MivoEventLoopItem {
    // Cleared when the item is unsubscribed during its callback or is one-shot; the loop then
    // frees it.
    MivoEventLoop* owner;
    MivoEventLoopEvent event;
    MivoEventLoopObject* object;
    const MivoEventLoopContract* contract;
    MivoEventLoopEventCallback callback;
    void* callback_context;
    MivoEventLoopItem* wait_prev;
    MivoEventLoopItem* wait_next;
    // True while in the owner's waiting list; keeps a notify from appending the item twice.
    bool waiting;
    // Membership in the loop's subscription map (owner thread only).
    MivoEventLoopItem* map_next;
};

struct MivoEventLoopTimer {
    MivoEventLoop* owner;
    MivoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    MivoEventLoopTimer* list_prev;
    MivoEventLoopTimer* list_next;
    // True while the timer is in the owner's sorted timer list.
    bool in_list;
    MivoEventLoopTimer* queue_prev;
    MivoEventLoopTimer* queue_next;
    // A timer sits in timer_queue exactly while this holds a request other than none.
    uint8_t request;
    bool active;
    bool periodic;
};

struct MivoEventLoopPendingNode {
    MivoEventLoopPendingCallback callback;
    void* context;
    MivoEventLoopPendingNode* next;
};

struct MivoEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    MivoEventLoopTickCallback callback;
    void* callback_context;
};

struct MivoEventLoopCustom {
    uint32_t events;
    MivoEventLoopCustomCallback callback;
    void* context;
};

struct MivoEventLoop {
    MivoThreadId thread_id;
    volatile MivoEventLoopState state;
    // Item whose callback is running; unsubscribe reads it to defer freeing.
    MivoEventLoopItem* volatile current_item;
    MivoEventLoopItem* tree;
    struct {
        MivoEventLoopItem* head;
        MivoEventLoopItem* tail;
    } waiting_list;
    struct {
        MivoEventLoopTimer* head;
        MivoEventLoopTimer* tail;
    } timer_list, timer_queue;
    struct {
        MivoEventLoopPendingNode* head;
        MivoEventLoopPendingNode* tail;
    } pending_queue;
    MivoEventLoopTick tick;
    MivoEventLoopCustom custom;
};

// Sets wake-up flags in the loop thread's notification slot; any context.
void mivo_event_loop_set_flags(MivoEventLoop* loop, uint32_t flags);
void mivo_event_loop_check_owner(const MivoEventLoop* loop);

// Timer side of the run loop.
void mivo_event_loop_timer_apply_requests(MivoEventLoop* loop);
uint32_t mivo_event_loop_timer_get_wait_time(MivoEventLoop* loop);
bool mivo_event_loop_timer_process_expired(MivoEventLoop* loop);
