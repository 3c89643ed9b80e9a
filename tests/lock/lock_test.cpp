// The exclusive lock and the registry inside one process.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/lock/lock.h"
#include "tests/lock/lockfixture.h"

namespace {

// Upper limit for waits that would hang if the lock deadlocked, so that a broken lock fails the
// test instead of stopping the run.
constexpr DWORD kWatchdogMs = 60000;

// Every test leaves the registry as it found it: empty.
class LockTest : public ::testing::Test {
protected:
    // The registry belongs to the process, so a lock left behind by one test would upset the walks
    // of the next. A failure here skips the test body, while the check in TearDown names the test
    // that left the lock.
    void SetUp() override { ASSERT_EQ(ULock_State()->registry.head, nullptr); }
    void TearDown() override { EXPECT_EQ(ULock_State()->registry.head, nullptr); }
};

int32_t countOf(ExclLock *lock) {
    return __atomic_load_n(&lock->nativeLock.count, __ATOMIC_RELAXED);
}

uint32_t ownerOf(ExclLock *lock) {
    return __atomic_load_n(&lock->nativeLock.owner, __ATOMIC_RELAXED);
}

bool otherThreadCanEnter(ExclLock *lock) {
    bool entered = false;
    LockFixtureThread probe;
    LockFixture_StartThread(&probe, [lock, &entered] {
        entered = TryEnterCriticalSection(&lock->nativeLock.critSec);
        if (entered) {
            LeaveCriticalSection(&lock->nativeLock.critSec);
        }
    });
    EXPECT_TRUE(LockFixture_JoinThread(&probe, kWatchdogMs));
    return entered;
}

// Wine's critical section counts its waiters in LockCount: -1 free, 0 held, n held with n waiting.
bool waitForWaiters(ExclLock *lock, LONG waiters) {
    for (DWORD waited = 0; waited < kWatchdogMs; waited += 1) {
        if (__atomic_load_n(&lock->nativeLock.critSec.LockCount, __ATOMIC_RELAXED) >= waiters) {
            return true;
        }
        Sleep(1);
    }
    return false;
}

TEST_F(LockTest, RecursionEntersThePlatformLockOnlyForTheOutermostTake) {
    struct Step {
        bool enter;
        int32_t count;
    };
    const Step steps[] = {{true, 1},  {true, 2},  {true, 3}, {false, 2},
                          {false, 1}, {false, 0}, {true, 1}, {false, 0}};
    ExclLock *lock = ULock_CreateExclLock("recursive", 7);
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << (step.enter ? "enter" : "exit") << " to " << step.count);
        if (step.enter) {
            ULock_EnterExclLock(lock);
        } else {
            ULock_ExitExclLock(lock);
        }
        bool held = step.count > 0;
        EXPECT_EQ(countOf(lock), step.count);
        EXPECT_EQ(ownerOf(lock), held ? GetCurrentThreadId() : kULockNoOwner);
        EXPECT_EQ(lock->nativeLock.critSec.RecursionCount, held ? 1 : 0);
        EXPECT_EQ(otherThreadCanEnter(lock), !held);
    }
    ULock_DestroyExclLock(lock);
}

TEST_F(LockTest, BlockedTakerProceedsAfterTheLastReleaseAndOwnsItOnce) {
    ExclLock *lock = ULock_CreateExclLock("contended", 0);
    ULock_EnterExclLock(lock);
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int32_t countSeen = -1;
    uint32_t ownerSeen = 0;
    LockFixtureThread taker;
    LockFixture_StartThread(&taker, [&] {
        ULock_EnterExclLock(lock);
        countSeen = countOf(lock);
        ownerSeen = ownerOf(lock);
        SetEvent(entered);
        ULock_ExitExclLock(lock);
    });
    ASSERT_TRUE(waitForWaiters(lock, 1)) << "the taker never waited";

    // A recursive take while a thread waits must neither deadlock nor touch the critical section.
    LONG lockCount = lock->nativeLock.critSec.LockCount;
    ULock_EnterExclLock(lock);
    EXPECT_EQ(countOf(lock), 2);
    EXPECT_EQ(lock->nativeLock.critSec.LockCount, lockCount);
    EXPECT_EQ(lock->nativeLock.critSec.RecursionCount, 1);

    ULock_ExitExclLock(lock);
    EXPECT_EQ(WaitForSingleObject(entered, 200), (DWORD)WAIT_TIMEOUT)
        << "taken before the last release";
    ULock_ExitExclLock(lock);
    ASSERT_EQ(WaitForSingleObject(entered, kWatchdogMs), (DWORD)WAIT_OBJECT_0);
    ASSERT_TRUE(LockFixture_JoinThread(&taker, kWatchdogMs));
    EXPECT_EQ(countSeen, 1);
    EXPECT_EQ(ownerSeen, taker.id);
    EXPECT_EQ(countOf(lock), 0);
    EXPECT_EQ(ownerOf(lock), kULockNoOwner);
    CloseHandle(entered);
    ULock_DestroyExclLock(lock);
}

// The fatal path's take: the holder's own take never waits; another thread's hold is waited out
// until the deadline, and then the lock is left to its holder as it was.
TEST_F(LockTest, BoundedTakeWaitsForAnotherHolderOnlyUntilTheDeadline) {
    struct Case {
        const char *name;
        bool heldHere;          // this thread holds it before the take
        int32_t holdElsewhere;  // ms another thread holds it from before the take; -1 never
        uint64_t waitMs;        // deadline after now
        bool taken;
    } cases[] = {
        {"free", false, -1, 0, true},
        {"held here, deadline already past", true, -1, 0, true},
        {"held elsewhere past the deadline", false, 60000, 100, false},
        {"released elsewhere before the deadline", false, 50, 30000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExclLock *lock = ULock_CreateExclLock("bounded", 0);
        HANDLE holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        LockFixtureThread holder{};
        if (c.holdElsewhere >= 0) {
            LockFixture_StartThread(&holder, [&] {
                ULock_EnterExclLock(lock);
                SetEvent(holding);
                WaitForSingleObject(release, static_cast<DWORD>(c.holdElsewhere));
                ULock_ExitExclLock(lock);
            });
            ASSERT_EQ(WaitForSingleObject(holding, kWatchdogMs), (DWORD)WAIT_OBJECT_0);
        }
        if (c.heldHere) {
            ULock_EnterExclLock(lock);
        }
        uint64_t deadline = GetTickCount64() + c.waitMs;
        bool taken = ULock_TryEnterExclLockUntil(lock, deadline);
        EXPECT_EQ(taken, c.taken);
        if (taken) {
            EXPECT_EQ(countOf(lock), c.heldHere ? 2 : 1);
            EXPECT_EQ(ownerOf(lock), GetCurrentThreadId());
            EXPECT_EQ(lock->nativeLock.critSec.RecursionCount, 1);
        } else {
            EXPECT_GE(GetTickCount64(), deadline) << "gave up before the deadline";
            EXPECT_EQ(countOf(lock), 1);
            EXPECT_EQ(ownerOf(lock), holder.id);
        }
        for (int takes = (taken ? 1 : 0) + (c.heldHere ? 1 : 0); takes > 0; --takes) {
            ULock_ExitExclLock(lock);
        }
        SetEvent(release);
        if (c.holdElsewhere >= 0) {
            ASSERT_TRUE(LockFixture_JoinThread(&holder, kWatchdogMs));
        }
        CloseHandle(holding);
        CloseHandle(release);
        ULock_DestroyExclLock(lock);
    }
}

// A bounded take that waits goes before an unbounded take that comes after it. Otherwise Wine's
// critical section hands the lock on release to the thread queued in it, and a poller facing a
// thread that logs line after line would never find the lock free.
TEST_F(LockTest, WaitingBoundedTakeGoesBeforeALaterUnboundedOne) {
    // The order depends on how the threads are scheduled, so a single round could come out right
    // by chance.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ExclLock *lock = ULock_CreateExclLock("urgent", 0);
        ULock_EnterExclLock(lock);
        // Each thread draws its number while it holds the lock, so the numbers give the order of
        // the takes: 0 for the first, 1 for the second. A thread that never got in keeps -1.
        std::atomic<int> takes{0};
        int boundedTake = -1, unboundedTake = -1;
        LockFixtureThread bounded, unbounded;
        LockFixture_StartThread(&bounded, [&] {
            if (ULock_TryEnterExclLockUntil(lock, GetTickCount64() + kWatchdogMs)) {
                boundedTake = takes++;
                ULock_ExitExclLock(lock);
            }
        });
        // The bounded take has to be registered as waiting before the other thread starts, or the
        // two would arrive in no fixed order.
        for (DWORD waited = 0; waited < kWatchdogMs && lock->nativeLock.urgentWaiters == 0;
             ++waited) {
            Sleep(1);
        }
        LockFixture_StartThread(&unbounded, [&] {
            ULock_EnterExclLock(lock);
            unboundedTake = takes++;
            ULock_ExitExclLock(lock);
        });
        Sleep(20);  // the unbounded take is under way
        ULock_ExitExclLock(lock);
        // boundedTake and unboundedTake are plain ints written by the threads, so they are read
        // only after both joins.
        ASSERT_TRUE(LockFixture_JoinThread(&bounded, kWatchdogMs));
        ASSERT_TRUE(LockFixture_JoinThread(&unbounded, kWatchdogMs));
        EXPECT_EQ(boundedTake, 0);
        EXPECT_EQ(unboundedTake, 1);
        ULock_DestroyExclLock(lock);
    }
}

TEST_F(LockTest, CreationFillsTheHeader) {
    char name[] = "header";
    ExclLock *first = ULock_CreateExclLock(name, 0xff000000);
    ExclLock *second = ULock_CreateExclLock(name, 5);
    name[0] = 'H';

    EXPECT_STREQ(first->header.name, "header") << "the name must be a copy";
    EXPECT_EQ(first->header.rank, 0xff000000u);
    EXPECT_EQ(second->header.rank, 5u);
    EXPECT_EQ(first->header.dumpFunc, ULockDumpExclLock);
    EXPECT_EQ(first->header.statsFunc, nullptr);
    EXPECT_EQ(countOf(first), 0);
    EXPECT_EQ(ownerOf(first), kULockNoOwner);

    EXPECT_EQ(second->header.serialNumber, first->header.serialNumber + 1);
    EXPECT_EQ(ULock_State()->nextSerialNumber, second->header.serialNumber + 1);

    uint32_t seed = ULock_State()->signatureSeed;
    ASSERT_NE(seed, 0u);
    EXPECT_EQ(first->header.signature, 0x40000000u | (seed & 0x0FFFFFFF));
    EXPECT_EQ(second->header.signature, first->header.signature);
    EXPECT_EQ(ULockSeedSignature(seed + 1), seed) << "the seed is fixed once set";
    EXPECT_EQ(ULockNewSignature(kULockKindExclusive), first->header.signature);

    ULock_DestroyExclLock(second);
    ULock_DestroyExclLock(first);
}

// Stays a real call with code after it, so that the creation returns into this function.
__attribute__((noinline, disable_tail_calls)) ExclLock *createUnnamedLock() {
    return ULock_CreateExclLock(nullptr, 0);
}

// The address after the direct call (E8 rel32) from caller to callee.
uintptr_t returnAddressOfCall(void *caller, void *callee) {
    DWORD64 imageBase = 0;
    RUNTIME_FUNCTION *function =
        RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(caller), &imageBase, nullptr);
    if (function == nullptr) {
        ADD_FAILURE() << "no unwind entry for the caller";
        return 0;
    }
    const auto *code = reinterpret_cast<const uint8_t *>(imageBase + function->BeginAddress);
    const auto *end = reinterpret_cast<const uint8_t *>(imageBase + function->EndAddress);
    for (const uint8_t *at = code; at + 5 <= end; ++at) {
        int32_t displacement;
        memcpy(&displacement, at + 1, sizeof displacement);
        if (at[0] == 0xE8 && reinterpret_cast<uintptr_t>(at + 5 + displacement) ==
                                 reinterpret_cast<uintptr_t>(callee)) {
            return reinterpret_cast<uintptr_t>(at + 5);
        }
    }
    ADD_FAILURE() << "no call to the callee in the caller";
    return 0;
}

TEST_F(LockTest, UnnamedLockIsNamedAfterTheAddressItsCreationReturnsTo) {
    ExclLock *lock = createUnnamedLock();
    uintptr_t returnAddress = returnAddressOfCall(reinterpret_cast<void *>(createUnnamedLock),
                                                  reinterpret_cast<void *>(ULock_CreateExclLock));
    EXPECT_EQ(std::string(lock->header.name), "X-" + LockFixture_Hex(returnAddress, 1));
    ULock_DestroyExclLock(lock);
}

void expectRegistryHolds(const std::vector<ExclLock *> &locks) {
    std::vector<const LockHeader *> expected;
    for (ExclLock *lock : locks) {
        expected.push_back(&lock->header);
    }
    EXPECT_EQ(LockFixture_RegistryWalk(true, locks.size() + 1), expected) << "following next";
    if (!expected.empty()) {
        std::reverse(expected.begin() + 1, expected.end());
    }
    EXPECT_EQ(LockFixture_RegistryWalk(false, locks.size() + 1), expected) << "following prev";
}

TEST_F(LockTest, RegistryKeepsCreationOrderThroughEveryRemovalOrder) {
    std::vector<int> removal = {0, 1, 2};
    do {
        SCOPED_TRACE(testing::Message() << "removing " << removal[0] << removal[1] << removal[2]);
        std::vector<ExclLock *> created;
        for (const char *name : {"first", "second", "third"}) {
            created.push_back(ULock_CreateExclLock(name, 0));
        }
        expectRegistryHolds(created);
        std::vector<ExclLock *> remaining = created;
        for (int index : removal) {
            ULock_DestroyExclLock(created[index]);
            remaining.erase(std::find(remaining.begin(), remaining.end(), created[index]));
            expectRegistryHolds(remaining);
        }
        EXPECT_EQ(ULock_State()->registry.head, nullptr);
    } while (std::next_permutation(removal.begin(), removal.end()));
}

TEST_F(LockTest, RegistryLockIsCreatedOnceAndLeftFree) {
    ExclLock *lock = ULock_CreateExclLock("registered", 0);
    RecursiveNativeLock *registryLock = ULockRegistryLock();
    ASSERT_NE(registryLock, nullptr);
    EXPECT_EQ(ULock_State()->registry.lock, registryLock);
    EXPECT_EQ(ULockRegistryLock(), registryLock);
    // Registering a lock must have given the registry lock back; if it stayed held, creators in
    // other threads would wait for it.
    EXPECT_EQ(registryLock->count, 0);
    EXPECT_EQ(registryLock->owner, kULockNoOwner);
    ULock_DestroyExclLock(lock);
    EXPECT_EQ(registryLock->count, 0);
}

TEST_F(LockTest, DestroyOfNullChangesNothing) {
    ExclLock *lock = ULock_CreateExclLock("survivor", 0);
    ULock_DestroyExclLock(nullptr);
    expectRegistryHolds({lock});
    ULock_EnterExclLock(lock);
    ULock_ExitExclLock(lock);
    ULock_DestroyExclLock(lock);
}

// Shared by the hammering threads; leaked when the watchdog fires, since they may still run.
struct Hammer {
    ExclLock *lock;
    std::vector<LockFixtureThread> threads;
    // Atomic, so that it notices two threads inside at once even when the lock fails to keep them
    // apart.
    std::atomic<int> inside{0};
    // Plain on purpose: only the lock protects it, so if two threads got in together, lost
    // increments would show in the total.
    int64_t counter = 0;
    std::atomic<int> faults{0};
};

void hammerLock(Hammer *hammer, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        ULock_EnterExclLock(hammer->lock);
        ULock_EnterExclLock(hammer->lock);
        bool alone = hammer->inside.fetch_add(1) == 0;
        bool owned = ownerOf(hammer->lock) == GetCurrentThreadId() && countOf(hammer->lock) == 2;
        hammer->faults += alone && owned ? 0 : 1;
        ++hammer->counter;
        hammer->inside.fetch_sub(1);
        ULock_ExitExclLock(hammer->lock);
        ULock_ExitExclLock(hammer->lock);
    }
}

TEST_F(LockTest, ContendedRecursiveTakesKeepACounterExact) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    auto hammer = std::make_unique<Hammer>();
    hammer->lock = ULock_CreateExclLock("hammered", 0);
    hammer->threads.resize(kThreads);
    for (LockFixtureThread &thread : hammer->threads) {
        LockFixture_StartThread(&thread, [state = hammer.get()] { hammerLock(state, kRounds); });
    }
    for (LockFixtureThread &thread : hammer->threads) {
        if (!LockFixture_JoinThread(&thread, kWatchdogMs)) {
            static_cast<void>(hammer.release());  // the waiting threads still use it
            FAIL() << "deadlock: a thread is still waiting after " << kWatchdogMs << " ms";
        }
    }
    EXPECT_EQ(hammer->counter, (int64_t)kThreads * kRounds);
    EXPECT_EQ(hammer->faults.load(), 0);
    EXPECT_EQ(countOf(hammer->lock), 0);
    EXPECT_EQ(ownerOf(hammer->lock), kULockNoOwner);
    ULock_DestroyExclLock(hammer->lock);
}

}  // namespace
