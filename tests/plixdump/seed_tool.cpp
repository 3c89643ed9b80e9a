// Makes the seeds of fuzz_dump (tests/plixdump/make_seeds.sh runs it):
//   seed_tool trim IN OUT   a real dump without the memory it carries, small enough to commit
//   seed_tool compose DIR   dumps with every stream plixdump reads, each field chosen
//
// The trim cuts the bytes from the memory list stream to the end of the last range it lists:
//
//   [header, directory, streams, names, contexts][memory list][ranges ...][later streams]
//   [header, directory, streams, names, contexts]                         [later streams]
//
// Every location past the cut moves back by its length; a thread's stack, which is one of the
// ranges, becomes empty; the memory list's entry becomes an unused one. The streams of other types
// must lie before the cut, as they do in the dumps that the platform's writer makes.
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/plixdump/dump_builder.h"

namespace {

using namespace std::literals;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMemoryRangeSize = 16;

struct Cut {
    uint32_t begin;
    uint32_t end;
};

// Where a location (size field, then offset field) or a lone offset field of the dump is.
struct Reference {
    size_t offsetField;
    bool hasSize;
    bool mayBeDropped;  // a thread's stack: emptied when it lies in the cut
};

bool fail(const std::string &problem) {
    fprintf(stderr, "seed_tool: %s\n", problem.c_str());
    return false;
}

uint32_t entryField(const Bytes &dump, uint32_t index, size_t field) {
    return DumpBuilder_Read32(dump, DumpBuilder_EntryOffset(index) + field);
}

bool findCut(const Bytes &dump, uint32_t streams, Cut *cut) {
    for (uint32_t i = 0; i < streams; i++) {
        if (entryField(dump, i, 0) != kMinidumpMemoryListStream) {
            continue;
        }
        uint32_t list = entryField(dump, i, kMinidumpEntryOffsetField);
        cut->begin = list;
        cut->end = list + entryField(dump, i, kMinidumpEntrySizeField);
        uint32_t ranges = DumpBuilder_Read32(dump, list);
        for (uint32_t r = 0; r < ranges; r++) {
            size_t location = list + kMinidumpCountSize + r * kMemoryRangeSize + 8;
            cut->end = std::max(cut->end, DumpBuilder_Read32(dump, location + 4) +
                                              DumpBuilder_Read32(dump, location));
        }
        return true;
    }
    return fail("no memory list stream");
}

// The locations inside the streams this tool knows; those of other types it leaves as they are.
void addStreamReferences(const Bytes &dump, uint32_t type, uint32_t stream,
                         std::vector<Reference> *references) {
    if (type == kMinidumpThreadListStream) {
        for (uint32_t t = 0; t < DumpBuilder_Read32(dump, stream); t++) {
            size_t thread = stream + kMinidumpCountSize + t * kMinidumpThreadSize;
            references->push_back({thread + 36, true, true});   // stack memory
            references->push_back({thread + 44, true, false});  // context
        }
    } else if (type == kMinidumpModuleListStream) {
        for (uint32_t m = 0; m < DumpBuilder_Read32(dump, stream); m++) {
            size_t module = stream + kMinidumpCountSize + m * kMinidumpModuleSize;
            references->push_back({module + kMinidumpModuleNameField, false, false});
            references->push_back({module + 80, true, false});  // CodeView record
            references->push_back({module + 88, true, false});  // miscellaneous record
        }
    } else if (type == kMinidumpExceptionStream) {
        references->push_back({stream + 164, true, false});  // context
    } else if (type == kMinidumpSystemInfoStream) {
        references->push_back({stream + 24, false, false});  // service pack name
    }
}

bool moveReference(Bytes *dump, const Reference &reference, Cut cut) {
    uint32_t offset = DumpBuilder_Read32(*dump, reference.offsetField);
    uint32_t size = reference.hasSize ? DumpBuilder_Read32(*dump, reference.offsetField - 4) : 0;
    bool inCut = offset < cut.end && (size == 0 ? offset >= cut.begin : offset + size > cut.begin);
    if (offset >= cut.end) {
        DumpBuilder_Put32(dump, reference.offsetField, offset - (cut.end - cut.begin));
    } else if (inCut) {
        if (!reference.mayBeDropped) {
            return fail("a block at offset " + std::to_string(offset) + " lies in the cut");
        }
        DumpBuilder_Put32(dump, reference.offsetField - 4, 0);
        DumpBuilder_Put32(dump, reference.offsetField, 0);
    }
    return true;
}

bool trim(Bytes *dump) {
    uint32_t streams = DumpBuilder_Read32(*dump, kMinidumpStreamCountField);
    Cut cut{};
    if (!findCut(*dump, streams, &cut) || cut.end > dump->size()) {
        return false;
    }
    std::vector<Reference> references;
    for (uint32_t i = 0; i < streams; i++) {
        size_t entry = DumpBuilder_EntryOffset(i);
        uint32_t type = entryField(*dump, i, 0);
        if (type == kMinidumpMemoryListStream) {
            DumpBuilder_Put32(dump, entry, 0);
            DumpBuilder_Put32(dump, entry + kMinidumpEntrySizeField, 0);
            DumpBuilder_Put32(dump, entry + kMinidumpEntryOffsetField, 0);
            continue;
        }
        references.push_back({entry + kMinidumpEntryOffsetField, true, false});
        addStreamReferences(*dump, type, entryField(*dump, i, kMinidumpEntryOffsetField),
                            &references);
    }
    for (const Reference &reference : references) {
        if (!moveReference(dump, reference, cut)) {
            return false;
        }
    }
    dump->erase(dump->begin() + cut.begin, dump->begin() + cut.end);
    return true;
}

bool readFile(const char *path, Bytes *bytes) {
    std::ifstream file(path, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return (file.good() || file.eof()) && bytes->size() >= kMinidumpHeaderSize
               ? true
               : fail(std::string("cannot read ") + path);
}

bool writeFile(const std::string &path, const Bytes &bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return file.good() || fail("cannot write " + path);
}

const std::vector<TestModule> kModules = {
    {0x140000000, 0x79000, u"C:\\drivers\\app.exe", std::nullopt},
    {0x180000000, 0x77000, u"C:\\drivers\\plixglhelper64.dll", std::array<uint16_t, 4>{1, 0, 0, 0}},
    {0x170000000, 0x361000, u"C:\\windows\\system32\\ntdll.dll",
     std::array<uint16_t, 4>{6, 1, 7601, 24059}},
};

constexpr const char *kLogLines =
    "2025-03-02T09:05:03.0007|app| Thread ID: 1234 |driver line 1\n"
    "2025-03-02T09:05:03.0008|app| Thread ID: 1234 |Panic: out of memory\n";

// Names whose bytes a line must not hold as they are: line ends, a tab, a zero, a C1 character.
const std::vector<TestModule> kHostileModules = {
    {0x140000000, 0x79000, u"C:\\drivers\\app\n\tname.exe"s, std::nullopt},
    {0x180000000, 0x77000, u"C:\\drivers\\plix\r\n\u0000\u0085.dll"s, std::nullopt},
};

Bytes fullDump(const std::vector<TestModule> &modules) {
    return DumpBuilder()
        .comment("Panic: out of memory\nplixglhelper64 1.0.0.0 build 1001\n")
        .exceptionWithContext(0xCAFEBABE, 1234, 0x180001234, 0x5A)
        .backtrace(1234, 2, {0x180001010, 0x180002020, 0x140001030, 0x170001040, 0})
        .logTail(kLogLines)
        .systemInfo(kMinidumpArchitectureAmd64, 2, 10, 0, 19045)
        .miscInfo(1240, 1798766900)
        .modules(modules)
        .threads(3)
        .build();
}

bool compose(const std::string &folder) {
    Bytes logOnly = DumpBuilder().logTail(kLogLines).build();
    return writeFile(folder + "/composed-all-streams.dmp", fullDump(kModules)) &&
           writeFile(folder + "/composed-log-only.dmp", logOnly) &&
           writeFile(folder + "/composed-hostile-names.dmp", fullDump(kHostileModules));
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    Bytes dump;
    if (mode == "trim" && argc == 4) {
        return readFile(argv[2], &dump) && trim(&dump) && writeFile(argv[3], dump) ? 0 : 1;
    }
    if (mode == "compose" && argc == 3) {
        return compose(argv[2]) ? 0 : 1;
    }
    fprintf(stderr, "usage: seed_tool trim IN OUT | seed_tool compose DIR\n");
    return 2;
}
