/*
 * Checks a minidump's layout and collects a few facts from it. Dump_Read tests the header, then
 * readStreams walks the directory and hands the entries listed in kRequiredStreams to their
 * readers. A reader fills the shared DumpFacts and returns a problem text, where "" means success.
 * The first problem ends the walk, so facts gathered before it remain and the others keep their
 * defaults. Records are reached through DumpBytes, which checks their range first.
 */
#include "tests/umlib/dump_reader.h"

#include <windows.h>

#include <dbghelp.h>

namespace {

// Keeps a reference and hands out pointers into the same buffer, so the string must outlive both
// and stay unchanged.
class DumpBytes {
public:
    explicit DumpBytes(const std::string &bytes) : bytes_(bytes) {}
    bool Holds(uint64_t rva, uint64_t size) const {
        // Subtracting after the first test avoids rva + size, which could wrap. In a file of 100
        // bytes, 20 bytes at 90 fail because only 10 are left, while 0 bytes at 100 pass.
        return rva <= bytes_.size() && size <= bytes_.size() - rva;
    }
    bool Holds(const MINIDUMP_LOCATION_DESCRIPTOR &location) const {
        return Holds(location.Rva, location.DataSize);
    }
    // The record at rva, or null when it does not lie inside the file.
    template <typename Record>
    const Record *At(uint64_t rva) const {
        return Holds(rva, sizeof(Record)) ? reinterpret_cast<const Record *>(bytes_.data() + rva)
                                          : nullptr;
    }

private:
    const std::string &bytes_;
};

std::string readThreads(const DumpBytes &dump, const MINIDUMP_DIRECTORY &entry, DumpFacts *facts) {
    const auto *list = dump.At<MINIDUMP_THREAD_LIST>(entry.Location.Rva);
    if (list == nullptr) {
        return "thread list outside the file";
    }
    for (ULONG32 i = 0; i < list->NumberOfThreads; ++i) {
        // Entries follow the 32-bit count directly. With 48-byte records, entry 2 lies at Rva + 4
        // + 96. The 64-bit index keeps a huge count from wrapping the product, so the walk stops
        // at the first entry outside the file.
        const auto *thread = dump.At<MINIDUMP_THREAD>(entry.Location.Rva + sizeof(ULONG32) +
                                                      uint64_t{i} * sizeof(MINIDUMP_THREAD));
        if (thread == nullptr || !dump.Holds(thread->Stack.Memory) ||
            !dump.Holds(thread->ThreadContext)) {
            return "thread " + std::to_string(i) + " outside the file";
        }
        // Ids are added as the walk goes, so those before a bad thread stay in the result.
        facts->threads.push_back(thread->ThreadId);
    }
    return "";
}

std::string readMemory(const DumpBytes &dump, const MINIDUMP_DIRECTORY &entry, DumpFacts *facts) {
    const auto *list = dump.At<MINIDUMP_MEMORY_LIST>(entry.Location.Rva);
    if (list == nullptr) {
        return "memory list outside the file";
    }
    for (ULONG32 i = 0; i < list->NumberOfMemoryRanges; ++i) {
        // Same layout as the thread list, with 16-byte records: entry 3 lies at Rva + 4 + 48.
        const auto *range =
            dump.At<MINIDUMP_MEMORY_DESCRIPTOR>(entry.Location.Rva + sizeof(ULONG32) +
                                                uint64_t{i} * sizeof(MINIDUMP_MEMORY_DESCRIPTOR));
        if (range == nullptr || !dump.Holds(range->Memory)) {
            return "memory range " + std::to_string(i) + " outside the file";
        }
    }
    // Set only once every range has passed, so it stays 0 when this list has a problem.
    facts->memoryRanges = list->NumberOfMemoryRanges;
    return "";
}

std::string readException(const DumpBytes &dump, const MINIDUMP_DIRECTORY &entry,
                          DumpFacts *facts) {
    const auto *exception = dump.At<MINIDUMP_EXCEPTION_STREAM>(entry.Location.Rva);
    if (exception == nullptr || !dump.Holds(exception->ThreadContext)) {
        return "exception stream outside the file";
    }
    facts->exceptionThread = exception->ThreadId;
    facts->exceptionCode = exception->ExceptionRecord.ExceptionCode;
    return "";
}

using StreamReader = std::string (*)(const DumpBytes &, const MINIDUMP_DIRECTORY &, DumpFacts *);

// One row ties a stream type to its reader and to the name used when it is missing; a new row
// makes another stream required.
struct RequiredStream {
    ULONG32 type;
    const char *name;
    StreamReader read;
};

const RequiredStream kRequiredStreams[] = {
    {ExceptionStream, "exception stream", readException},
    {ThreadListStream, "thread list", readThreads},
    {MemoryListStream, "memory list", readMemory},
};

std::string readStreams(const DumpBytes &dump, const MINIDUMP_HEADER &header, DumpFacts *facts) {
    bool found[std::size(kRequiredStreams)] = {};
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        const auto *entry = dump.At<MINIDUMP_DIRECTORY>(header.StreamDirectoryRva +
                                                        uint64_t{i} * sizeof(MINIDUMP_DIRECTORY));
        // Applies to every stream, including types that no reader handles, so a cut in any of them
        // is found.
        if (entry == nullptr || !dump.Holds(entry->Location)) {
            return "stream " + std::to_string(i) + " outside the file";
        }
        for (size_t k = 0; k < std::size(kRequiredStreams); ++k) {
            if (entry->StreamType != kRequiredStreams[k].type) {
                continue;
            }
            found[k] = true;
            std::string problem = kRequiredStreams[k].read(dump, *entry, facts);
            if (!problem.empty()) {
                return problem;
            }
        }
    }
    // Checked after the walk, because the directory may list streams in any order.
    for (size_t k = 0; k < std::size(kRequiredStreams); ++k) {
        if (!found[k]) {
            return std::string("no ") + kRequiredStreams[k].name;
        }
    }
    return "";
}

}  // namespace

DumpFacts Dump_Read(const std::string &bytes) {
    DumpFacts facts;
    DumpBytes dump(bytes);
    const auto *header = dump.At<MINIDUMP_HEADER>(0);
    // The null test must come first: input shorter than a header, such as an empty string, has no
    // signature to read.
    if (header == nullptr || header->Signature != MINIDUMP_SIGNATURE) {
        facts.problem = "not a minidump";
        return facts;
    }
    facts.problem = readStreams(dump, *header, &facts);
    return facts;
}
