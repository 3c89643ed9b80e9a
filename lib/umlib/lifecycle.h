// The library's place in the process's life: the gate that start, stop and the settings call pass
// one at a time, the first panic, the loader's lock and the process's exit.
#pragma once

#include <stdint.h>

// Lets one caller through at a time, in the order they came. Returns false, not entered, once a
// panic has begun (at once, or within a few tens of milliseconds for a caller already waiting):
// the panicking thread may hold the gate for good, and a waiter may hold the loader lock that the
// dump needs.
bool Lifecycle_Enter(void);
void Lifecycle_Leave(void);

// Marks the calling thread's panic as the process's first, unless one began before. Never undone.
void Lifecycle_BeginPanic(void);
// The thread of the first panic; 0 while none has begun.
uint32_t Lifecycle_PanicThread(void);

// True while the calling thread holds the loader's lock (inside a DllMain, or a module load).
bool Lifecycle_ThreadHoldsLoaderLock(void);
// True once the process has begun to exit: the system has ended every other thread, wherever it
// was, and the modules' detach code is running. Known after the first Lifecycle_Enter.
bool Lifecycle_ProcessExiting(void);
