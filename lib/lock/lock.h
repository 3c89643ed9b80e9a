// The ULock family: the recursive exclusive lock and the process-wide registry of live locks.
#pragma once

#include <windows.h>

#include <stdint.h>

#include "lib/base/base.h"

struct LockHeader;
typedef void (*ULockDumpFunc)(LockHeader *lock);
typedef void (*ULockStatsFunc)(LockHeader *lock);

// A registry link; each pointer is the item of the neighbouring lock (its own when alone).
struct LockItem {
    LockItem *prev;
    LockItem *next;
};

struct LockHeader {
    char *name;                // heap copy owned by the lock
    uint32_t signature;        // kind in bits 28-31, signature seed in bits 0-27; 0 once destroyed
    uint32_t rank;             // the creator's; only shown in dumps
    ULockDumpFunc dumpFunc;    // prints the lock's state
    ULockStatsFunc statsFunc;  // statistics are off: always null
    LockItem item;             // registry link
    uint64_t serialNumber;     // 1 for the first lock of the process
};

// count, owner and urgentWaiters are read without critSec, so every access is atomic.
struct RecursiveNativeLock {
    CRITICAL_SECTION critSec;  // entered once per outermost take
    int32_t count;             // takes not yet released; 0 when free
    uint32_t owner;            // thread id of the holder; kULockNoOwner when free
    int32_t urgentWaiters;     // bounded takes waiting for it; other takers let them go first
};

struct ExclLock {
    LockHeader header;
    RecursiveNativeLock nativeLock;
};

struct LockRegistry {
    RecursiveNativeLock *lock;  // null until ULockRegistryLock publishes it; never freed
    LockItem *head;             // oldest registered lock; null when empty; changed under lock
};

// Process-wide state of the family.
struct ULockState {
    uint32_t signatureSeed;     // 0 until the first signature; then fixed by one compare-and-swap
    uint64_t nextSerialNumber;  // starts at 1; advanced by ULockAllocSerialNumber
    LockRegistry registry;      // every live lock
};

inline constexpr uint32_t kULockNoOwner = 0xFFFFFFFF;
inline constexpr uint32_t kULockKindExclusive = 4;
inline constexpr DWORD kULockSpinCount = 0x80000400;

// Never returns null. A null name becomes "X-" and the address the creating call returns to.
ExclLock *ULock_CreateExclLock(const char *name, uint32_t rank);
void ULock_EnterExclLock(ExclLock *lock);
// As ULock_EnterExclLock, but waits only until the tick count (GetTickCount64) reaches deadline.
// Returns false, not holding the lock, when another thread still holds it then; the holder's own
// take is recursive and never waits.
bool ULock_TryEnterExclLockUntil(ExclLock *lock, uint64_t deadline);
// Releases one take. A caller that does not hold the lock is a fatal error.
void ULock_ExitExclLock(ExclLock *lock);
// Null is ignored; a lock held by any thread is a fatal error.
void ULock_DestroyExclLock(ExclLock *lock);
// The thread that holds the lock, or kULockNoOwner when none does; it may change at once.
uint32_t ULock_ExclLockHolder(ExclLock *lock);

void ULockDumpExclLock(LockHeader *lock);
[[noreturn]] void ULockDumpAndPanic(LockHeader *lock, const char *format, ...)
    PLIX_PRINTF_FORMAT(2, 3);

uint64_t ULockAllocSerialNumber(void);
uint32_t ULockNewSignature(uint32_t kind);
// Fixes the signature seed from a tick count (0 becomes 1) unless already fixed; returns the seed.
uint32_t ULockSeedSignature(uint32_t tickCount);

RecursiveNativeLock *ULockRegistryLock(void);
void ULockRegistryAdd(LockHeader *lock);
void ULockRegistryRemove(LockHeader *lock);

// Read-only view of the family's state for diagnostics.
const ULockState *ULock_State(void);
