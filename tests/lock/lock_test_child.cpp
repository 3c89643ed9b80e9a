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

void PrintValue(const char *key, unsigned long long value) { printf("%s %llu\n", key, value); }

void PrintList(const char *key, const std::vector<unsigned long long> &values) {
    printf("%s", key);
    for (unsigned long long value : values) {
        printf(" %llu", value);
    }
    printf("\n");
}

// Flushed: a panic follows, and it ends the process without flushing.
void PrintLogPath() {
    printf("logPath %s\n", logWriterState.logPath);
    fflush(stdout);
}

void PrintLock(ExclLock *lock) {
    PrintValue("lock", (unsigned long long)lock);
    PrintValue("signature", lock->header.signature);
    PrintLogPath();
}

int FreshProcess(const TestChildArgs &) {
    PrintValue("nextSerialBefore", ULock_State()->nextSerialNumber);
    PrintValue("seedBefore", ULock_State()->signatureSeed);
    PrintValue("tickBefore", GetTickCount());
    ExclLock *first = ULock_CreateExclLock("first", 1);
    PrintValue("tickAfter", GetTickCount());
    ExclLock *second = ULock_CreateExclLock("second", 2);
    PrintValue("seed", ULock_State()->signatureSeed);
    PrintValue("serialFirst", first->header.serialNumber);
    PrintValue("serialSecond", second->header.serialNumber);
    PrintValue("signatureFirst", first->header.signature);
    PrintValue("signatureSecond", second->header.signature);
    PrintValue("nextSerialAfter", ULock_State()->nextSerialNumber);
    ULock_DestroyExclLock(second);
    ULock_DestroyExclLock(first);
    return 0;
}

int TickZero(const TestChildArgs &) {
    PrintValue("seedFromZero", ULockSeedSignature(0));
    PrintValue("seedAgain", ULockSeedSignature(77));
    ExclLock *lock = ULock_CreateExclLock("zero", 0);
    PrintValue("signature", lock->header.signature);
    ULock_DestroyExclLock(lock);
    return 0;
}

constexpr int kCreators = 16;

std::vector<unsigned long long> SerialsOf(const std::vector<const LockHeader *> &locks) {
    std::vector<unsigned long long> serials;
    for (const LockHeader *lock : locks) {
        serials.push_back(lock->serialNumber);
    }
    return serials;
}

// Creators race for the registry's lock, the signature seed and the serial numbers.
int ConcurrentCreate(const TestChildArgs &) {
    struct Created {
        RecursiveNativeLock *registryLock;
        ExclLock *lock;
    } created[kCreators] = {};
    LockFixtureThread creators[kCreators];
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (Created &slot : created) {
        LockFixture_StartThread(&creators[&slot - created], [&slot, go] {
            WaitForSingleObject(go, INFINITE);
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
        registryLocks.push_back((unsigned long long)slot.registryLock);
        serials.push_back(slot.lock->header.serialNumber);
        signatures.push_back(slot.lock->header.signature);
    }
    PrintList("registryLocks", registryLocks);
    PrintList("serials", serials);
    PrintList("signatures", signatures);
    PrintValue("publishedRegistryLock", (unsigned long long)ULock_State()->registry.lock);
    PrintList("forward", SerialsOf(LockFixture_RegistryWalk(true, 2 * kCreators)));
    PrintList("backward", SerialsOf(LockFixture_RegistryWalk(false, 2 * kCreators)));
    for (const Created &slot : created) {
        ULock_DestroyExclLock(slot.lock);
    }
    PrintValue("headAfterDestroy", (unsigned long long)ULock_State()->registry.head);
    return 0;
}

ExclLock *CreateLoggedLock() {
    startWriterWithFile();
    return ULock_CreateExclLock("heldLock", 0x1234ABCD);
}

int DestroyHeld(const TestChildArgs &) {
    ExclLock *lock = CreateLoggedLock();
    ULock_EnterExclLock(lock);
    ULock_EnterExclLock(lock);
    PrintLock(lock);
    ULock_DestroyExclLock(lock);
    return 0;
}

int ReleaseUnbalanced(const TestChildArgs &) {
    ExclLock *lock = CreateLoggedLock();
    ULock_EnterExclLock(lock);
    ULock_ExitExclLock(lock);
    PrintLock(lock);
    ULock_ExitExclLock(lock);
    return 0;
}

int ReleaseForeign(const TestChildArgs &) {
    ExclLock *lock = CreateLoggedLock();
    ULock_EnterExclLock(lock);
    PrintLock(lock);
    LockFixtureThread releaser;
    LockFixture_StartThread(&releaser, [lock] { ULock_ExitExclLock(lock); });
    LockFixture_JoinThread(&releaser, INFINITE);
    return 0;
}

// The counter cannot be run to its end by 2^64 creations; start it at the last value instead.
int SerialWrap(const TestChildArgs &) {
    startWriterWithFile();
    const_cast<ULockState *>(ULock_State())->nextSerialNumber = UINT64_MAX;
    ExclLock *last = ULock_CreateExclLock("last", 0);
    PrintValue("serialLast", last->header.serialNumber);
    PrintLogPath();
    ULock_CreateExclLock("oneTooMany", 0);
    return 0;
}

const TestChildScenario kScenarios[] = {
    {"fresh", FreshProcess},
    {"tick-zero", TickZero},
    {"concurrent-create", ConcurrentCreate},
    {"destroy-held", DestroyHeld},
    {"release-unbalanced", ReleaseUnbalanced},
    {"release-foreign", ReleaseForeign},
    {"serial-wrap", SerialWrap},
};

}  // namespace

int main(int argc, char **argv) { return TestChild_Run(kScenarios, argc, argv); }
