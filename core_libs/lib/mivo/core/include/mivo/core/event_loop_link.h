// The object side of an event-loop subscription.
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoEventLoopItem MivoEventLoopItem;
typedef void MivoEventLoopObject;

typedef enum {
    MivoEventLoopEventIn = 0x00000001U,
    MivoEventLoopEventOut = 0x00000002U,
    MivoEventLoopEventMask = 0x00000003U,
    MivoEventLoopEventFlagEdge = 0x00000004U,
    MivoEventLoopEventFlagOnce = 0x00000008U,
    MivoEventLoopEventFlagMask = 0xFFFFFFFCU,
    MivoEventLoopEventReserved = 0xFFFFFFFFU,
} MivoEventLoopEvent;

typedef struct {
    MivoEventLoopItem* item_in;
    MivoEventLoopItem* item_out;
} MivoEventLoopLink;

typedef MivoEventLoopLink* (*MivoEventLoopContractGetLink)(MivoEventLoopObject* object);
typedef bool (*MivoEventLoopContractGetLevel)(MivoEventLoopObject* object, MivoEventLoopEvent event);

typedef struct {
    MivoEventLoopContractGetLink get_link;
    MivoEventLoopContractGetLevel get_level;
} MivoEventLoopContract;

// Queues the link's item for the direction (In or Out) in its loop; cheap and
// safe from interrupts.
void mivo_event_loop_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event);

#ifdef __cplusplus
}
#endif
