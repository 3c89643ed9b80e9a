#include "lib/umlib/lifecycle.h"

#include <windows.h>
#include <winternl.h>

namespace {

// A ticket gate rather than a lock: its waiters must be able to give up when a panic begins, and
// a bare polled lock would let a caller in a tight loop (a settings thread) starve the others.
struct LifecycleGate {
    SRWLOCK guard;  // held only to take a ticket or to move the turn, never across a caller's run
    CONDITION_VARIABLE turnMoved;
    uint64_t nextTicket;
    uint64_t nowServing;
};

LifecycleGate gate = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, 0, 0};
volatile LONG panicThread;

// How often a waiter looks for a panic begun meanwhile.
constexpr DWORD kPanicCheckMs = 20;

#if defined(_WIN64)
constexpr size_t kPebLoaderLockOffset = 0x110;
#else
constexpr size_t kPebLoaderLockOffset = 0xA0;
#endif

using ShutdownInProgressFn = BOOLEAN(NTAPI *)(void);
ShutdownInProgressFn shutdownInProgress;

// Looked up outside the gate: the look-up takes the loader lock, which a thread waiting at the
// gate may hold.
void findShutdownQuery(void) {
    if (__atomic_load_n(&shutdownInProgress, __ATOMIC_ACQUIRE) != nullptr) {
        return;
    }
    auto query = reinterpret_cast<ShutdownInProgressFn>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    __atomic_store_n(&shutdownInProgress, query, __ATOMIC_RELEASE);
}

bool panicBegun(void) { return __atomic_load_n(&panicThread, __ATOMIC_ACQUIRE) != 0; }

// The loader's critical section, as the process environment block publishes it.
const RTL_CRITICAL_SECTION *loaderLock(void) {
    const char *peb = reinterpret_cast<const char *>(NtCurrentTeb()->ProcessEnvironmentBlock);
    return *reinterpret_cast<RTL_CRITICAL_SECTION *const *>(peb + kPebLoaderLockOffset);
}

}  // namespace

bool Lifecycle_Enter(void) {
    if (panicBegun()) {
        return false;
    }
    findShutdownQuery();
    AcquireSRWLockExclusive(&gate.guard);
    uint64_t ticket = gate.nextTicket++;
    while (gate.nowServing != ticket && !panicBegun()) {
        SleepConditionVariableSRW(&gate.turnMoved, &gate.guard, kPanicCheckMs, 0);
    }
    bool entered = !panicBegun();
    if (!entered && gate.nowServing == ticket) {
        ++gate.nowServing;
    }
    ReleaseSRWLockExclusive(&gate.guard);
    return entered;
}

void Lifecycle_Leave(void) {
    AcquireSRWLockExclusive(&gate.guard);
    ++gate.nowServing;
    ReleaseSRWLockExclusive(&gate.guard);
    WakeAllConditionVariable(&gate.turnMoved);
}

void Lifecycle_BeginPanic(void) {
    InterlockedCompareExchange(&panicThread, static_cast<LONG>(GetCurrentThreadId()), 0);
}

uint32_t Lifecycle_PanicThread(void) {
    return static_cast<uint32_t>(__atomic_load_n(&panicThread, __ATOMIC_ACQUIRE));
}

bool Lifecycle_ThreadHoldsLoaderLock(void) {
    const RTL_CRITICAL_SECTION *lock = loaderLock();
    return lock != nullptr && HandleToULong(__atomic_load_n(
                                  &lock->OwningThread, __ATOMIC_RELAXED)) == GetCurrentThreadId();
}

bool Lifecycle_ProcessExiting(void) {
    ShutdownInProgressFn query = __atomic_load_n(&shutdownInProgress, __ATOMIC_ACQUIRE);
    return query != nullptr && query();
}
