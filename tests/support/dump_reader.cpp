#include "tests/support/dump_reader.h"

const MINIDUMP_DIRECTORY *DumpView::stream(ULONG32 type) const {
    const auto *header = at<MINIDUMP_HEADER>(0);
    for (ULONG32 i = 0; header != nullptr && i < header->NumberOfStreams; ++i) {
        const auto *entry = at<MINIDUMP_DIRECTORY>(header->StreamDirectoryRva +
                                                   uint64_t{i} * sizeof(MINIDUMP_DIRECTORY));
        if (entry != nullptr && entry->StreamType == type) {
            return entry;
        }
    }
    return nullptr;
}

std::wstring DumpView::string(uint64_t rva) const {
    const auto *text = at<MINIDUMP_STRING>(rva);
    if (text == nullptr || !holds(rva + sizeof(ULONG32), text->Length)) {
        return L"";
    }
    return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

namespace {

std::string readThreads(const DumpView &dump, const MINIDUMP_DIRECTORY &entry, DumpFacts *facts) {
    const auto *list = dump.at<MINIDUMP_THREAD_LIST>(entry.Location.Rva);
    if (list == nullptr) {
        return "thread list outside the file";
    }
    for (ULONG32 i = 0; i < list->NumberOfThreads; ++i) {
        const auto *thread = dump.at<MINIDUMP_THREAD>(entry.Location.Rva + sizeof(ULONG32) +
                                                      uint64_t{i} * sizeof(MINIDUMP_THREAD));
        if (thread == nullptr || !dump.holds(thread->Stack.Memory) ||
            !dump.holds(thread->ThreadContext)) {
            return "thread " + std::to_string(i) + " outside the file";
        }
        facts->threads.push_back(thread->ThreadId);
    }
    return "";
}

std::string readMemory(const DumpView &dump, const MINIDUMP_DIRECTORY &entry, DumpFacts *facts) {
    const auto *list = dump.at<MINIDUMP_MEMORY_LIST>(entry.Location.Rva);
    if (list == nullptr) {
        return "memory list outside the file";
    }
    for (ULONG32 i = 0; i < list->NumberOfMemoryRanges; ++i) {
        const auto *range =
            dump.at<MINIDUMP_MEMORY_DESCRIPTOR>(entry.Location.Rva + sizeof(ULONG32) +
                                                uint64_t{i} * sizeof(MINIDUMP_MEMORY_DESCRIPTOR));
        if (range == nullptr || !dump.holds(range->Memory)) {
            return "memory range " + std::to_string(i) + " outside the file";
        }
    }
    facts->memoryRanges = list->NumberOfMemoryRanges;
    return "";
}

std::string readException(const DumpView &dump, const MINIDUMP_DIRECTORY &entry, DumpFacts *facts) {
    const auto *exception = dump.at<MINIDUMP_EXCEPTION_STREAM>(entry.Location.Rva);
    if (exception == nullptr || !dump.holds(exception->ThreadContext)) {
        return "exception stream outside the file";
    }
    facts->exceptionThread = exception->ThreadId;
    facts->exceptionCode = exception->ExceptionRecord.ExceptionCode;
    return "";
}

std::string readSystemInfo(const DumpView &dump, const MINIDUMP_DIRECTORY &entry,
                           DumpFacts *facts) {
    const auto *system = dump.at<MINIDUMP_SYSTEM_INFO>(entry.Location.Rva);
    if (system == nullptr) {
        return "system information outside the file";
    }
    facts->processorArchitecture = system->ProcessorArchitecture;
    return "";
}

using StreamReader = std::string (*)(const DumpView &, const MINIDUMP_DIRECTORY &, DumpFacts *);

struct RequiredStream {
    ULONG32 type;
    const char *name;
    StreamReader read;
};

const RequiredStream kRequiredStreams[] = {
    {ExceptionStream, "exception stream", readException},
    {ThreadListStream, "thread list", readThreads},
    {MemoryListStream, "memory list", readMemory},
    {SystemInfoStream, "system information", readSystemInfo},
};

std::string readStreams(const DumpView &dump, const MINIDUMP_HEADER &header, DumpFacts *facts) {
    bool found[std::size(kRequiredStreams)] = {};
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        const auto *entry = dump.at<MINIDUMP_DIRECTORY>(header.StreamDirectoryRva +
                                                        uint64_t{i} * sizeof(MINIDUMP_DIRECTORY));
        if (entry == nullptr || !dump.holds(entry->Location)) {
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
    DumpView dump(bytes);
    const auto *header = dump.at<MINIDUMP_HEADER>(0);
    if (header == nullptr || header->Signature != MINIDUMP_SIGNATURE) {
        facts.problem = "not a minidump";
        return facts;
    }
    facts.problem = readStreams(dump, *header, &facts);
    return facts;
}
