// What the suites read back from a minidump: its records in place, every read checked against the
// end of the file; and for the fatal-path suites the exception's thread and code, the listed
// threads, and whether the file is whole. A dump cut short (the process ended while it was
// written) has streams or memory that point past its end.
#pragma once

#include <windows.h>

#include <dbghelp.h>
#include <stdint.h>

#include <string>
#include <vector>

class DumpView {
public:
    explicit DumpView(const std::string &bytes) : bytes_(bytes) {}
    const std::string &bytes() const { return bytes_; }
    bool holds(uint64_t rva, uint64_t size) const {
        return rva <= bytes_.size() && size <= bytes_.size() - rva;
    }
    bool holds(const MINIDUMP_LOCATION_DESCRIPTOR &location) const {
        return holds(location.Rva, location.DataSize);
    }
    // The record at rva, or null when it does not lie inside the file.
    template <typename Record>
    const Record *at(uint64_t rva) const {
        return holds(rva, sizeof(Record)) ? reinterpret_cast<const Record *>(bytes_.data() + rva)
                                          : nullptr;
    }
    // The directory entry of the first stream of the type, or null.
    const MINIDUMP_DIRECTORY *stream(ULONG32 type) const;
    // The text of the MINIDUMP_STRING at rva; "" when it does not lie inside the file.
    std::wstring string(uint64_t rva) const;

private:
    const std::string &bytes_;
};

struct DumpFacts {
    std::string problem;  // "" when the header, the directory, every stream, every thread's stack
                          // and context and every memory range lie inside the file
    uint32_t exceptionThread = 0;
    uint32_t exceptionCode = 0;
    std::vector<uint32_t> threads;            // ids in the thread list
    uint32_t memoryRanges = 0;                // entries of the memory list
    uint16_t processorArchitecture = 0xFFFF;  // of the system information: the process's own
};

// Needs an exception stream, a thread list, a memory list and the system information; a missing one
// is a problem.
DumpFacts Dump_Read(const std::string &bytes);
