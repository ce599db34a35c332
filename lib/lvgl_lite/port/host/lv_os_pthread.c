/**
 * @file lv_os_pthread.c
 * Host OS layer for tests and tools: POSIX threads. Mutexes are error-checking,
 * so taking the (non-recursive) global lock twice on one thread fails instead
 * of deadlocking. A signal given before the wait is kept, as on the device.
 */
#include "../../src/osal/lv_os.h"
#include <pthread.h>
#include <stdlib.h>

/* Heap record passed to the new thread. It holds the pthread id for join and the callback the
   thread runs. */
typedef struct {
    pthread_t thread;
    void (*callback)(void *);
    void * user_data;
} host_thread_t;

/* Backs one lv_thread_sync_t. The pending flag itself lives in the sync object. */
typedef struct {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
} host_sync_t;

/* pthread entry: runs the library's callback, and the thread ends when that returns. */
static void * thread_entry(void * arg)
{
    host_thread_t * t = arg;
    t->callback(t->user_data);
    return NULL;
}

lv_result_t lv_thread_init(lv_thread_t * thread, const char * name, lv_thread_prio_t prio,
                           void (*callback)(void *), size_t stack_size, void * user_data)
{
    (void)name;
    (void)prio;
    (void)stack_size;
    if(thread == NULL || callback == NULL) return LV_RESULT_INVALID;
    host_thread_t * t = calloc(1, sizeof(*t));
    if(t == NULL) return LV_RESULT_INVALID;
    t->callback = callback;
    t->user_data = user_data;
    /* If pthread_create fails, the record is freed and *thread is left unchanged. */
    if(pthread_create(&t->thread, NULL, thread_entry, t) != 0) {
        free(t);
        return LV_RESULT_INVALID;
    }
    /* The handle is stored only after the thread exists, so lv_thread_delete never finds a record
       without a running thread. */
    thread->handle = t;
    thread->callback = callback;
    thread->user_data = user_data;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t * thread)
{
    if(thread == NULL || thread->handle == NULL) return LV_RESULT_INVALID;
    host_thread_t * t = thread->handle;
    /* the host cannot kill a thread safely: wait for its body to return */
    pthread_join(t->thread, NULL);
    /* The record is freed only after join, when the thread can no longer read it. */
    free(t);
    thread->handle = NULL;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_init(lv_mutex_t * mutex)
{
    if(mutex == NULL) return LV_RESULT_INVALID;
    pthread_mutex_t * m = malloc(sizeof(*m));
    if(m == NULL) return LV_RESULT_INVALID;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    /* Error-checking type: a second lock by the owner returns an error, which becomes
       LV_RESULT_INVALID, and an unlock by a thread that is not the owner fails the same way. */
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    int r = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if(r != 0) {
        free(m);
        return LV_RESULT_INVALID;
    }
    mutex->handle = m;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t * mutex)
{
    if(mutex == NULL || mutex->handle == NULL) return LV_RESULT_INVALID;
    return pthread_mutex_lock(mutex->handle) == 0 ? LV_RESULT_OK : LV_RESULT_INVALID;
}

/* Same blocking lock as lv_mutex_lock. */
lv_result_t lv_mutex_lock_isr(lv_mutex_t * mutex) { return lv_mutex_lock(mutex); }

lv_result_t lv_mutex_unlock(lv_mutex_t * mutex)
{
    if(mutex == NULL || mutex->handle == NULL) return LV_RESULT_INVALID;
    return pthread_mutex_unlock(mutex->handle) == 0 ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t * mutex)
{
    if(mutex == NULL || mutex->handle == NULL) return LV_RESULT_INVALID;
    pthread_mutex_destroy(mutex->handle);
    free(mutex->handle);
    mutex->handle = NULL;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t * sync)
{
    if(sync == NULL) return LV_RESULT_INVALID;
    host_sync_t * s = malloc(sizeof(*s));
    if(s == NULL) return LV_RESULT_INVALID;
    pthread_mutex_init(&s->mutex, NULL);
    pthread_cond_init(&s->cond, NULL);
    sync->handle = s;
    sync->sync_thread = NULL;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t * sync)
{
    if(sync == NULL || sync->handle == NULL) return LV_RESULT_INVALID;
    host_sync_t * s = sync->handle;
    pthread_mutex_lock(&s->mutex);
    sync->sync_thread = (void *)s; /* marks "someone waits" */
    while(!sync->sync_pending) pthread_cond_wait(&s->cond, &s->mutex);
    /* Consumes the signal. Several signals before one wait leave a single pending flag and release
       only that one wait. */
    sync->sync_pending = false;
    sync->sync_thread = NULL;
    pthread_mutex_unlock(&s->mutex);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t * sync)
{
    if(sync == NULL || sync->handle == NULL) return LV_RESULT_INVALID;
    host_sync_t * s = sync->handle;
    pthread_mutex_lock(&s->mutex);
    /* Pending is set under the mutex before signalling, so a waiter that has not yet reached
       pthread_cond_wait sees it in its loop test. */
    sync->sync_pending = true;
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal_isr(lv_thread_sync_t * sync) { return lv_thread_sync_signal(sync); }

lv_result_t lv_thread_sync_delete(lv_thread_sync_t * sync)
{
    if(sync == NULL || sync->handle == NULL) return LV_RESULT_INVALID;
    host_sync_t * s = sync->handle;
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->mutex);
    free(s);
    sync->handle = NULL;
    return LV_RESULT_OK;
}
