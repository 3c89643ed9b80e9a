// Child program of the lock suites: each scenario runs in a fresh process, prints what the parent
// checks as "key value" lines, and either exits 0 or ends in a panic.
#include <windows.h>

#include <stdio.h>

#include <vector>

#include "glhelper/plixglhelper.h"
#include "lib/lock/lock.h"
#include "lib/umlib/log.h"
#include "tests/lock/lockfixture.h"
#include "tests/support/logstart.h"
#include "tests/support/test_child.h"

namespace {

void printValue(const char *key, unsigned long long value) { printf("%s %llu\n", key, value); }

void printList(const char *key, const std::vector<unsigned long long> &values) {
    printf("%s", key);
    for (unsigned long long value : values) {
        printf(" %llu", value);
    }
    printf("\n");
}

// Flushed: a panic follows, and it ends the process without flushing.
void printLogPath() {
    printf("logPath %s\n", logWriterState.logPath);
    fflush(stdout);
}

// The log path goes last because its flush also pushes out the two buffered lines before it.
void printLock(ExclLock *lock) {
    printValue("lock", reinterpret_cast<uintptr_t>(lock));
    printValue("signature", lock->header.signature);
    printLogPath();
}

// Reads the state before any lock exists, then creates two locks and prints what changed. The two
// tick readings bracket only the first creation, so a seed taken from the tick count there lies
// between them, barring a wrap of the counter.
int freshProcess(const TestChildArgs &) {
    printValue("nextSerialBefore", ULock_State()->nextSerialNumber);
    printValue("seedBefore", ULock_State()->signatureSeed);
    printValue("tickBefore", GetTickCount());
    ExclLock *first = ULock_CreateExclLock("first", 1);
    printValue("tickAfter", GetTickCount());
    ExclLock *second = ULock_CreateExclLock("second", 2);
    printValue("seed", ULock_State()->signatureSeed);
    printValue("serialFirst", first->header.serialNumber);
    printValue("serialSecond", second->header.serialNumber);
    printValue("signatureFirst", first->header.signature);
    printValue("signatureSecond", second->header.signature);
    printValue("nextSerialAfter", ULock_State()->nextSerialNumber);
    ULock_DestroyExclLock(second);
    ULock_DestroyExclLock(first);
    return 0;
}

// Seeds by hand before the first lock is created: once from tick 0, then from 77, printing both
// results so the parent can see whether the second call changes the seed. The lock's signature
// then comes from a process seeded this way.
int tickZero(const TestChildArgs &) {
    printValue("seedFromZero", ULockSeedSignature(0));
    printValue("seedAgain", ULockSeedSignature(77));
    ExclLock *lock = ULock_CreateExclLock("zero", 0);
    printValue("signature", lock->header.signature);
    ULock_DestroyExclLock(lock);
    return 0;
}

constexpr int kCreators = 16;

// Keeps the order of the walk, so that lists taken in both directions can be compared.
std::vector<unsigned long long> serialsOf(const std::vector<const LockHeader *> &locks) {
    std::vector<unsigned long long> serials;
    for (const LockHeader *lock : locks) {
        serials.push_back(lock->serialNumber);
    }
    return serials;
}

// Creators race for the registry's lock, the signature seed and the serial numbers.
int concurrentCreate(const TestChildArgs &) {
    // Each thread writes only its own slot, and the main thread reads the slots after joining all
    // of them, so they need no lock.
    struct Created {
        RecursiveNativeLock *registryLock;
        ExclLock *lock;
    } created[kCreators] = {};
    LockFixtureThread creators[kCreators];
    // Manual reset: one SetEvent releases every waiting creator, and a thread that reaches the
    // wait later passes straight through.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (Created &slot : created) {
        LockFixture_StartThread(&creators[&slot - created], [&slot, go] {
            WaitForSingleObject(go, INFINITE);
            // Fetched before the creation, so that the threads also race for the first use of the
            // registry's lock.
            slot.registryLock = ULockRegistryLock();
            slot.lock = ULock_CreateExclLock(nullptr, 0);
        });
    }
    SetEvent(go);
    for (LockFixtureThread &creator : creators) {
        LockFixture_JoinThread(&creator, INFINITE);
    }
    std::vector<unsigned long long> registryLocks, serials, signatures;
    for (const Created &slot : created) {
        registryLocks.push_back(reinterpret_cast<uintptr_t>(slot.registryLock));
        serials.push_back(slot.lock->header.serialNumber);
        signatures.push_back(slot.lock->header.signature);
    }
    printList("registryLocks", registryLocks);
    printList("serials", serials);
    printList("signatures", signatures);
    printValue("publishedRegistryLock", reinterpret_cast<uintptr_t>(ULock_State()->registry.lock));
    // The limit of 32 is twice the 16 locks, so surplus or repeated entries show up in the output
    // and a broken link cannot make the walk endless. Both walks start at the head: for a ring A,
    // B, C they give A B C and A C B.
    printList("forward", serialsOf(LockFixture_RegistryWalk(true, 2 * kCreators)));
    printList("backward", serialsOf(LockFixture_RegistryWalk(false, 2 * kCreators)));
    for (const Created &slot : created) {
        ULock_DestroyExclLock(slot.lock);
    }
    // Prints 0 if the registry is empty again.
    printValue("headAfterDestroy", reinterpret_cast<uintptr_t>(ULock_State()->registry.head));
    return 0;
}

ExclLock *createLoggedLock() {
    startWriterWithFile();
    return ULock_CreateExclLock("heldLock", 0x1234ABCD);
}

// Enters twice on one thread and never exits, so the lock is destroyed with two entries
// outstanding. The return is reached only if the destroy call comes back, and exit code 0 then
// tells the parent that no panic happened.
int destroyHeld(const TestChildArgs &) {
    ExclLock *lock = createLoggedLock();
    ULock_EnterExclLock(lock);
    ULock_EnterExclLock(lock);
    printLock(lock);
    ULock_DestroyExclLock(lock);
    return 0;
}

// The first exit balances the only enter; the second has none to match. Printing sits between them
// because nothing can be printed after a panic.
int releaseUnbalanced(const TestChildArgs &) {
    ExclLock *lock = createLoggedLock();
    ULock_EnterExclLock(lock);
    ULock_ExitExclLock(lock);
    printLock(lock);
    ULock_ExitExclLock(lock);
    return 0;
}

// The main thread enters and a second thread exits. The main thread still holds the lock while it
// waits in the join, so the releaser is never the owner.
int releaseForeign(const TestChildArgs &) {
    ExclLock *lock = createLoggedLock();
    ULock_EnterExclLock(lock);
    printLock(lock);
    LockFixtureThread releaser;
    LockFixture_StartThread(&releaser, [lock] { ULock_ExitExclLock(lock); });
    LockFixture_JoinThread(&releaser, INFINITE);
    return 0;
}

// The counter cannot be run to its end by 2^64 creations; start it at the last value instead.
int serialWrap(const TestChildArgs &) {
    startWriterWithFile();
    // State is handed out as const, hence the cast. The counter now stands at
    // 18446744073709551615, and adding one would wrap it to 0.
    const_cast<ULockState *>(ULock_State())->nextSerialNumber = UINT64_MAX;
    ExclLock *last = ULock_CreateExclLock("last", 0);
    printValue("serialLast", last->header.serialNumber);
    // Must come before the second creation, which may panic; the flush also saves the serialLast
    // line.
    printLogPath();
    ULock_CreateExclLock("oneTooMany", 0);
    return 0;
}

// Scenarios cannot share a process: tick-zero sets the seed and serial-wrap moves the serial
// counter to its end, which would spoil the values another scenario prints.
const TestChildScenario kScenarios[] = {
    {"fresh", freshProcess},
    {"tick-zero", tickZero},
    {"concurrent-create", concurrentCreate},
    {"destroy-held", destroyHeld},
    {"release-unbalanced", releaseUnbalanced},
    {"release-foreign", releaseForeign},
    {"serial-wrap", serialWrap},
};

}  // namespace

int main(int argc, char **argv) { return TestChild_Run(kScenarios, argc, argv); }
