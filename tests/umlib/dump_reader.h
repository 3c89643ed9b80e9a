// What the fatal-path suites read back from a minidump of a panicking child: the exception's
// thread and code, the listed threads, and whether the file is whole. A dump cut short (the
// process ended while it was written) has streams or memory that point past its end.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct DumpFacts {
    std::string problem;  // "" when the header, the directory, every stream, every thread's stack
                          // and context and every memory range lie inside the file
    uint32_t exceptionThread = 0;
    uint32_t exceptionCode = 0;
    std::vector<uint32_t> threads;  // ids in the thread list
    uint32_t memoryRanges = 0;      // entries of the memory list
};

// Needs an exception stream, a thread list and a memory list; a missing one is a problem.
DumpFacts Dump_Read(const std::string &bytes);
