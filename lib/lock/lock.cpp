#include "lib/lock/lock.h"

#include <stdarg.h>
#include <stdlib.h>

#include "lib/string/str.h"
#include "lib/umlib/log.h"
#include "lib/umlib/panic.h"

namespace {

ULockState ulockState = {0, 1, {nullptr, nullptr}};

bool nativeInit(RecursiveNativeLock *native) {
    if (!InitializeCriticalSectionAndSpinCount(&native->critSec, kULockSpinCount) &&
        GetLastError() != 0) {
        return false;
    }
    __atomic_store_n(&native->owner, kULockNoOwner, __ATOMIC_RELAXED);
    __atomic_store_n(&native->count, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&native->urgentWaiters, 0, __ATOMIC_RELAXED);
    return true;
}

// Only the holder can find its own id in owner: a releasing holder resets it before leaving
// critSec, so relaxed reads suffice.
bool nativeHeldBy(RecursiveNativeLock *native, uint32_t threadId) {
    return __atomic_load_n(&native->count, __ATOMIC_RELAXED) > 0 &&
           __atomic_load_n(&native->owner, __ATOMIC_RELAXED) == threadId;
}

// Only the holder ever changes count and owner, so plain atomic loads and stores suffice: no
// locked instruction beyond the critical section's own.
void countTake(RecursiveNativeLock *native, uint32_t self) {
    int32_t count = __atomic_load_n(&native->count, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(&native->count, count, __ATOMIC_RELAXED);
    if (count == 1) {
        __atomic_store_n(&native->owner, self, __ATOMIC_RELAXED);
    }
}

// A bounded take polls, so a holder that took the lock again at once (a thread logging in a loop)
// would leave it free only for moments the poller seldom sees: an unbounded take waits until no
// bounded one does. That is never long: every bounded take ends by its deadline.
void giveWayToUrgentWaiters(RecursiveNativeLock *native) {
    while (__atomic_load_n(&native->urgentWaiters, __ATOMIC_RELAXED) > 0) {
        SwitchToThread();
    }
}

// As the system's own spinning, none on a single processor: the holder cannot run meanwhile.
bool spinningCanPay(void) {
    static DWORD processors;  // 0 until read; threads that race read the same count
    DWORD count = __atomic_load_n(&processors, __ATOMIC_RELAXED);
    if (count == 0) {
        count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        __atomic_store_n(&processors, count, __ATOMIC_RELAXED);
    }
    return count > 1;
}

// The spin count that the critical section was given, kept up while other threads wait too: Wine's
// critical section stops spinning at the second waiter and hands each release to a sleeping one,
// so that under contention every take paid a wake-up (a convoy). Only a free lock is tried, and
// the processor is offered every kSpinsPerYield tries, to a holder that may share it.
bool spinForCriticalSection(RecursiveNativeLock *native) {
    constexpr uint32_t kSpinsPerYield = 64;
    if (!spinningCanPay()) {
        return false;
    }
    for (uint32_t spins = 1; spins <= (kULockSpinCount & 0xffff); ++spins) {
        if (__atomic_load_n(&native->count, __ATOMIC_RELAXED) == 0 &&
            TryEnterCriticalSection(&native->critSec)) {
            return true;
        }
        if (spins % kSpinsPerYield == 0) {
            SwitchToThread();
        } else {
            YieldProcessor();
        }
    }
    return false;
}

void nativeEnter(RecursiveNativeLock *native) {
    uint32_t self = GetCurrentThreadId();
    if (!nativeHeldBy(native, self)) {
        giveWayToUrgentWaiters(native);
        if (!spinForCriticalSection(native)) {
            EnterCriticalSection(&native->critSec);
        }
    }
    countTake(native, self);
}

// A critical section offers no wait with a time limit, so this polls; it yields between tries,
// so that a holder on the same processor can run and release it.
bool enterCriticalSectionUntil(RecursiveNativeLock *native, uint64_t deadline) {
    if (TryEnterCriticalSection(&native->critSec)) {
        return true;
    }
    __atomic_fetch_add(&native->urgentWaiters, 1, __ATOMIC_RELAXED);
    bool entered = false;
    while (!(entered = TryEnterCriticalSection(&native->critSec)) && GetTickCount64() < deadline) {
        SwitchToThread();
    }
    __atomic_fetch_sub(&native->urgentWaiters, 1, __ATOMIC_RELAXED);
    return entered;
}

void nativeExit(RecursiveNativeLock *native) {
    int32_t count = __atomic_load_n(&native->count, __ATOMIC_RELAXED) - 1;
    __atomic_store_n(&native->count, count, __ATOMIC_RELAXED);
    if (count == 0) {
        __atomic_store_n(&native->owner, kULockNoOwner, __ATOMIC_RELAXED);
        LeaveCriticalSection(&native->critSec);
    }
}

// Returns the registry's lock, entered; null when there is none, and the registry stays as it is.
RecursiveNativeLock *registryEnter(void) {
    RecursiveNativeLock *registryLock = ULockRegistryLock();
    if (registryLock != nullptr) {
        nativeEnter(registryLock);
    }
    return registryLock;
}

}  // namespace

const ULockState *ULock_State(void) { return &ulockState; }

uint32_t ULockSeedSignature(uint32_t tickCount) {
    uint32_t unset = 0;
    uint32_t seed = tickCount == 0 ? 1 : tickCount;
    __atomic_compare_exchange_n(&ulockState.signatureSeed, &unset, seed, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return __atomic_load_n(&ulockState.signatureSeed, __ATOMIC_SEQ_CST);
}

uint32_t ULockNewSignature(uint32_t kind) {
    uint32_t seed = __atomic_load_n(&ulockState.signatureSeed, __ATOMIC_SEQ_CST);
    if (seed == 0) {
        seed = ULockSeedSignature(GetTickCount());
    }
    return (kind << 28) | (seed & 0x0FFFFFFF);
}

uint64_t ULockAllocSerialNumber(void) {
    uint64_t serialNumber = __atomic_fetch_add(&ulockState.nextSerialNumber, 1, __ATOMIC_RELAXED);
    if (serialNumber == 0) {
        Panic("%s: too many locks!\n", "ULockAllocSerialNumber");
    }
    return serialNumber;
}

RecursiveNativeLock *ULockRegistryLock(void) {
    RecursiveNativeLock *published = __atomic_load_n(&ulockState.registry.lock, __ATOMIC_ACQUIRE);
    if (published != nullptr) {
        return published;
    }
    RecursiveNativeLock *fresh =
        static_cast<RecursiveNativeLock *>(MallocOrPanic(sizeof(RecursiveNativeLock)));
    if (!nativeInit(fresh)) {
        free(fresh);
        return __atomic_load_n(&ulockState.registry.lock, __ATOMIC_ACQUIRE);
    }
    if (!__atomic_compare_exchange_n(&ulockState.registry.lock, &published, fresh, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        DeleteCriticalSection(&fresh->critSec);
        free(fresh);
        return published;
    }
    return fresh;
}

void ULockRegistryAdd(LockHeader *lock) {
    RecursiveNativeLock *registryLock = registryEnter();
    if (registryLock == nullptr) {
        return;
    }
    LockItem *item = &lock->item;
    LockItem *head = ulockState.registry.head;
    if (head == nullptr) {
        item->prev = item;
        item->next = item;
        ulockState.registry.head = item;
    } else {
        item->prev = head->prev;
        item->next = head;
        head->prev->next = item;
        head->prev = item;
    }
    nativeExit(registryLock);
}

void ULockRegistryRemove(LockHeader *lock) {
    RecursiveNativeLock *registryLock = registryEnter();
    if (registryLock == nullptr) {
        return;
    }
    LockItem *item = &lock->item;
    if (item->next == item) {
        ulockState.registry.head = nullptr;
    } else {
        item->next->prev = item->prev;
        item->prev->next = item->next;
        if (ulockState.registry.head == item) {
            ulockState.registry.head = item->next;
        }
    }
    nativeExit(registryLock);
}

// noinline: the name of an unnamed lock is the address this call returns to.
__attribute__((noinline)) ExclLock *ULock_CreateExclLock(const char *name, uint32_t rank) {
    ExclLock *lock = static_cast<ExclLock *>(CallocOrPanic(1, sizeof(ExclLock)));
    char *lockName = name != nullptr
                         ? StrdupOrPanic(name)
                         : String_FormatAlloc(nullptr, "X-%p", __builtin_return_address(0));
    if (!nativeInit(&lock->nativeLock)) {
        Panic("%s: native lock initialization routine failed\n", "ULock_CreateExclLock");
    }
    lock->header.signature = ULockNewSignature(kULockKindExclusive);
    lock->header.name = lockName;
    lock->header.rank = rank;
    lock->header.serialNumber = ULockAllocSerialNumber();
    lock->header.dumpFunc = ULockDumpExclLock;
    lock->header.statsFunc = nullptr;
    ULockRegistryAdd(&lock->header);
    return lock;
}

void ULock_EnterExclLock(ExclLock *lock) { nativeEnter(&lock->nativeLock); }

bool ULock_TryEnterExclLockUntil(ExclLock *lock, uint64_t deadline) {
    RecursiveNativeLock *native = &lock->nativeLock;
    uint32_t self = GetCurrentThreadId();
    if (!nativeHeldBy(native, self) && !enterCriticalSectionUntil(native, deadline)) {
        return false;
    }
    countTake(native, self);
    return true;
}

// An unchecked release by a non-holder would leave a critical section it does not own and
// hand the lock to two threads at once.
void ULock_ExitExclLock(ExclLock *lock) {
    if (!nativeHeldBy(&lock->nativeLock, GetCurrentThreadId())) {
        ULockDumpAndPanic(&lock->header,
                          "%s: Release of an exclusive lock not held by the caller\n",
                          "ULock_ExitExclLock");
    }
    nativeExit(&lock->nativeLock);
}

void ULock_DestroyExclLock(ExclLock *lock) {
    if (lock == nullptr) {
        return;
    }
    if (__atomic_load_n(&lock->nativeLock.count, __ATOMIC_RELAXED) > 0) {
        ULockDumpAndPanic(&lock->header, "%s: Destroy of an acquired exclusive lock\n",
                          "ULock_DestroyExclLock");
    }
    DeleteCriticalSection(&lock->nativeLock.critSec);
    ULockRegistryRemove(&lock->header);
    lock->header.signature = 0;
    free(lock->header.name);
    lock->header.name = nullptr;
    free(lock);
}

uint32_t ULock_ExclLockHolder(ExclLock *lock) {
    RecursiveNativeLock *native = &lock->nativeLock;
    return __atomic_load_n(&native->count, __ATOMIC_RELAXED) > 0
               ? __atomic_load_n(&native->owner, __ATOMIC_RELAXED)
               : kULockNoOwner;
}

void ULockDumpExclLock(LockHeader *header) {
    ExclLock *lock = reinterpret_cast<ExclLock *>(header);
    LogWriter_Printf("%s: Exclusive lock @ %p\n", "ULockDumpExclLock", static_cast<void *>(lock));
    LogWriter_Printf("\tsignature 0x%X\n", header->signature);
    LogWriter_Printf("\tname %s\n", header->name);
    LogWriter_Printf("\trank 0x%X\n", header->rank);
    LogWriter_Printf("\tserial number %I64u\n", header->serialNumber);
    LogWriter_Printf("\tlock count %d\n",
                     __atomic_load_n(&lock->nativeLock.count, __ATOMIC_RELAXED));
    LogWriter_Printf("\taddress of owner data %p\n", static_cast<void *>(&lock->nativeLock.owner));
}

void ULockDumpAndPanic(LockHeader *lock, const char *format, ...) {
    LogWriter_EnterFatalPath();  // the dump is already the panic's
    lock->dumpFunc(lock);
    // Panic takes no va_list: the message is formatted first, on the heap, so no length cuts it.
    va_list args;
    va_start(args, format);
    char *text = String_FormatAllocVChecked(nullptr, format, args);
    va_end(args);
    Panic("%s", text);
}
