// Composes minidumps with chosen streams, for the reader's tests and the fuzzer's seeds. Layout:
// the 32-byte header, the directory, then each stream in the order added (a module list followed
// by its names). Every byte belongs to one of them, so each shorter prefix cuts something.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/plixdump/minidump_internal.h"

struct TestModule {
    uint64_t base;
    uint32_t size;
    std::u16string name;
    std::optional<std::array<uint16_t, 4>> fileVersion;
    uint32_t timeDateStamp = 0;
    std::string codeView = "";  // the CodeView record's bytes; none when empty
};

// A CodeView record (RSDS) naming a PDB.
std::string DumpBuilder_CodeView(const std::array<uint8_t, 16> &guid, uint32_t age,
                                 std::string_view pdbName);

class DumpBuilder {
public:
    DumpBuilder &stream(uint32_t type, std::string_view bytes);
    DumpBuilder &comment(std::string_view text);  // as given: add the zero where a test wants it
    DumpBuilder &logTail(std::string_view text);
    DumpBuilder &exception(uint32_t code, uint32_t threadId, uint64_t address);
    // With a 64-bit context (after the stream) whose rax is `rax` and rip is `address`.
    DumpBuilder &exceptionWithContext(uint32_t code, uint32_t threadId, uint64_t address,
                                      uint64_t rax);
    DumpBuilder &backtrace(uint32_t threadId, uint32_t libraryFrames,
                           const std::vector<uint64_t> &frames, uint32_t version = 1);
    DumpBuilder &systemInfo(uint16_t architecture, uint8_t processors, uint32_t major,
                            uint32_t minor, uint32_t build);
    DumpBuilder &miscInfo(uint32_t processId, uint32_t processCreateTime);
    DumpBuilder &threads(uint32_t count);
    DumpBuilder &modules(const std::vector<TestModule> &modules);
    std::vector<uint8_t> build() const;

private:
    // A 32-bit field of `bytes` that is to hold the file offset of a place in `trailer`.
    struct TrailerLink {
        size_t field;
        size_t target;
    };
    struct PendingStream {
        uint32_t type;
        std::vector<uint8_t> bytes;    // what the directory entry covers
        std::vector<uint8_t> trailer;  // written right after it, outside the stream
        std::vector<TrailerLink> links;
    };
    std::vector<PendingStream> streams_;
};

// What was written to `file` (a stream open for update), read from its start; the file is closed.
std::string DumpBuilder_ReadBack(FILE *file);

void DumpBuilder_Put32(std::vector<uint8_t> *bytes, size_t offset, uint32_t value);
uint32_t DumpBuilder_Read32(const std::vector<uint8_t> &bytes, size_t offset);

// The file offset of a directory entry, and of the stream that it locates.
size_t DumpBuilder_EntryOffset(uint32_t index);
size_t DumpBuilder_StreamOffset(const std::vector<uint8_t> &dump, uint32_t index);
