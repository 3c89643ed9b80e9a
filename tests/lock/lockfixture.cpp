/*
 * Walks the circular lock registry, formats hexadecimal and runs functions on native threads. A
 * started thread reads its body through the caller's record, so that record must stay in place
 * until a join succeeds.
 */
#include "tests/lock/lockfixture.h"

std::vector<const LockHeader *> LockFixture_RegistryWalk(bool forward, size_t limit) {
    std::vector<const LockHeader *> locks;
    const LockItem *head = ULock_State()->registry.head;
    const LockItem *item = head;
    while (item != nullptr && locks.size() < limit) {
        // The links point at the item inside each header, so its offset is subtracted to reach the
        // header.
        locks.push_back(reinterpret_cast<const LockHeader *>(reinterpret_cast<const char *>(item) -
                                                             offsetof(LockHeader, item)));
        item = forward ? item->next : item->prev;
        // Back at the head, the ring is complete.
        if (item == head) {
            break;
        }
    }
    return locks;
}

std::string LockFixture_Hex(uint64_t value, size_t minimumDigits) {
    std::string digits;
    // Runs at least once, so 0 still gives a digit; 255 with four minimum digits gives 00FF.
    do {
        digits.insert(digits.begin(), "0123456789ABCDEF"[value % 16]);
        value /= 16;
    } while (value != 0);
    if (digits.size() < minimumDigits) {
        digits.insert(0, minimumDigits - digits.size(), '0');
    }
    return digits;
}

static DWORD WINAPI lockFixtureThreadMain(void *parameter) {
    static_cast<LockFixtureThread *>(parameter)->body();
    return 0;
}

void LockFixture_StartThread(LockFixtureThread *thread, std::function<void()> body) {
    // Stored first, as the new thread may run at once.
    thread->body = std::move(body);
    thread->handle = CreateThread(nullptr, 0, lockFixtureThreadMain, thread, 0, &thread->id);
}

bool LockFixture_JoinThread(LockFixtureThread *thread, DWORD timeoutMs) {
    if (WaitForSingleObject(thread->handle, timeoutMs) != WAIT_OBJECT_0) {
        // The handle stays open after a timeout, so the caller can join again.
        return false;
    }
    CloseHandle(thread->handle);
    thread->handle = nullptr;
    return true;
}
