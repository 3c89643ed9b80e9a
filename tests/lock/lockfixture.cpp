#include "tests/lock/lockfixture.h"

std::vector<const LockHeader *> LockFixture_RegistryWalk(bool forward, size_t limit)
{
    std::vector<const LockHeader *> locks;
    const LockItem *head = ULock_State()->registry.head;
    const LockItem *item = head;
    while (item != nullptr && locks.size() < limit) {
        locks.push_back((const LockHeader *)((const char *)item - offsetof(LockHeader, item)));
        item = forward ? item->next : item->prev;
        if (item == head) {
            break;
        }
    }
    return locks;
}

static DWORD WINAPI LockFixtureThreadMain(void *parameter)
{
    ((LockFixtureThread *)parameter)->body();
    return 0;
}

void LockFixture_StartThread(LockFixtureThread *thread, std::function<void()> body)
{
    thread->body = std::move(body);
    thread->handle = CreateThread(nullptr, 0, LockFixtureThreadMain, thread, 0, &thread->id);
}

bool LockFixture_JoinThread(LockFixtureThread *thread, DWORD timeoutMs)
{
    if (WaitForSingleObject(thread->handle, timeoutMs) != WAIT_OBJECT_0) {
        return false;
    }
    CloseHandle(thread->handle);
    thread->handle = nullptr;
    return true;
}
