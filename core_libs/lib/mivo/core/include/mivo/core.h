// The core runtime in one include.
#pragma once

#include <mivo/core/base.h>
#include <mivo/core/check.h>
#include <mivo/core/critical.h>
#include <mivo/core/event_flag.h>
#include <mivo/core/event_loop.h>
#include <mivo/core/event_loop_timer.h>
#include <mivo/core/kernel.h>
#include <mivo/core/log.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/memmgr_heap.h>
#include <mivo/core/message_queue.h>
#include <mivo/core/mivo_string.h>
#include <mivo/core/mutex.h>
#include <mivo/core/pubsub.h>
#include <mivo/core/record.h>
#include <mivo/core/semaphore.h>
#include <mivo/core/stream_buffer.h>
#include <mivo/core/thread.h>
#include <mivo/core/timer.h>

#ifdef __cplusplus
extern "C" {
#endif

// Core start-up: threads (the scrub queue), logging, then the record registry.
void mivo_init(void);
// Starts the kernel scheduler; returns only if the kernel dies.
void mivo_run(void);
// The "Init" thread's life after start-up: reaps finished threads forever.
void mivo_background(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
