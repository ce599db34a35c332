/*
 * Keeps a singly linked list of callbacks guarded by one normal mutex. Subscribe pushes a node at
 * the head, unsubscribe unlinks it by pointer, and publish calls each callback in list order with
 * the message and that subscriber's context. Publish holds the non-recursive mutex while callbacks
 * run, so a callback must not subscribe, unsubscribe or publish on the same object.
 */
#include <mivo/core/check.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/mutex.h>
#include <mivo/core/pubsub.h>

struct MivoPubSubSubscription {
    MivoPubSubCallback callback;
    void* callback_context;
    MivoPubSubSubscription* next;
};

struct MivoPubSub {
    MivoPubSubSubscription* items;
    MivoMutex* mutex;
};

extern "C" {

MivoPubSub* mivo_pubsub_alloc(void) {
    MivoPubSub* pubsub = (MivoPubSub*)pvPortMalloc(sizeof(MivoPubSub));
    pubsub->mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    return pubsub;
}

MivoPubSubSubscription* mivo_pubsub_subscribe(MivoPubSub* pubsub, MivoPubSubCallback callback, void* context) {
    mivo_check(pubsub);
    mivo_check(callback);
    MivoPubSubSubscription* subscription = (MivoPubSubSubscription*)pvPortMalloc(sizeof(MivoPubSubSubscription));
    subscription->callback = callback;
    subscription->callback_context = context;
    mivo_check(mivo_mutex_acquire(pubsub->mutex, MivoWaitForever) == MivoStatusOk);
    // New subscriptions go at the head, so publish reaches the most recent subscriber first.
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    mivo_check(mivo_mutex_release(pubsub->mutex) == MivoStatusOk);
    return subscription;
}

void mivo_pubsub_unsubscribe(MivoPubSub* pubsub, MivoPubSubSubscription* subscription) {
    mivo_assert(pubsub);
    mivo_assert(subscription);
    mivo_check(mivo_mutex_acquire(pubsub->mutex, MivoWaitForever) == MivoStatusOk);
    MivoPubSubSubscription** link = &pubsub->items;
    while (*link && *link != subscription) link = &(*link)->next;
    mivo_check(*link != nullptr);
    *link = subscription->next;
    mivo_check(mivo_mutex_release(pubsub->mutex) == MivoStatusOk);
    // Freed after the mutex is released; by then it is already unreachable from the list.
    vPortFree(subscription);
}

void mivo_pubsub_publish(MivoPubSub* pubsub, void* message) {
    mivo_check(pubsub);
    mivo_check(mivo_mutex_acquire(pubsub->mutex, MivoWaitForever) == MivoStatusOk);
    for (MivoPubSubSubscription* item = pubsub->items; item; item = item->next) {
        item->callback(message, item->callback_context);
    }
    mivo_check(mivo_mutex_release(pubsub->mutex) == MivoStatusOk);
}

}  // extern "C"
