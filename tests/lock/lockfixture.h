// Helpers shared by the lock suites and their child program.
#pragma once

#include <windows.h>

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/lock/lock.h"

// The registered locks from the head, following next (forward) or prev links, at most limit.
std::vector<const LockHeader *> LockFixture_RegistryWalk(bool forward, size_t limit);

// Upper-case hexadecimal digits without prefix, zero-padded to at least minimumDigits.
std::string LockFixture_Hex(uint64_t value, size_t minimumDigits);

// A thread that runs a function; join it before the record goes away.
struct LockFixtureThread {
    std::function<void()> body;
    HANDLE handle;
    DWORD id;
};
void LockFixture_StartThread(LockFixtureThread *thread, std::function<void()> body);
// Waits at most timeoutMs; true when the thread has ended.
bool LockFixture_JoinThread(LockFixtureThread *thread, DWORD timeoutMs);
