// Publish/subscribe channels: delivery in the publisher's thread, newest
// subscriber first.
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*MivoPubSubCallback)(const void* message, void* context);
typedef struct MivoPubSubSubscription MivoPubSubSubscription;
typedef struct MivoPubSub MivoPubSub;

MivoPubSub* mivo_pubsub_alloc(void);
// The returned handle is what mivo_pubsub_unsubscribe takes, so the subscriber must keep it.
MivoPubSubSubscription* mivo_pubsub_subscribe(MivoPubSub* pubsub, MivoPubSubCallback callback, void* context);
void mivo_pubsub_unsubscribe(MivoPubSub* pubsub, MivoPubSubSubscription* subscription);
// Takes a non-const message, yet each MivoPubSubCallback receives it as const void*.
void mivo_pubsub_publish(MivoPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
