// Planted fault: thread-local data cannot be gathered into the firmware RAM.
thread_local int planted_per_thread = 3;

int planted_thread_local() {
    return ++planted_per_thread;
}
