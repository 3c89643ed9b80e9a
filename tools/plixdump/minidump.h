// A minidump read into what plixdump shows: the header's time, the comment, the exception with the
// panicking thread's registers, the library's log tail and backtrace, the system, the process, the
// module list and the threads. Portable code: every structure is read field by field in
// little-endian order, and every size and offset is checked against the file before it is read.
// Only the header, the directory and the blocks that the shown streams name are read, each of them
// bounded, so the memory taken does not grow with the file.
#pragma once

#include <stdint.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Where the parser reads: a file it seeks in, or bytes in memory.
class MinidumpSource {
public:
    virtual ~MinidumpSource() = default;
    virtual uint64_t size() const = 0;
    // Reads `length` bytes at `offset`, which the caller has checked to lie inside size(); false
    // when the bytes cannot be had.
    virtual bool read(uint64_t offset, size_t length, uint8_t *into) = 0;
};

class MinidumpMemory : public MinidumpSource {
public:
    explicit MinidumpMemory(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    bool read(uint64_t offset, size_t length, uint8_t *into) override;

private:
    std::span<const uint8_t> bytes_;
};

// The most of a text stream that is read: the product's log tail capacity.
constexpr size_t kMinidumpTextShown = 64 * 1024;

// A block of the file: its size and offset.
struct MinidumpLocation {
    uint32_t size;
    uint32_t offset;
};

// Register names and values, in the order a debugger shows them.
using MinidumpRegisters = std::vector<std::pair<std::string, uint64_t>>;

struct MinidumpException {
    uint32_t code;
    uint32_t threadId;
    uint64_t address;
    std::optional<MinidumpRegisters> registers;  // none when the context is of no known size
};

// The module's CodeView record (RSDS): what names its PDB.
struct MinidumpCodeView {
    std::array<uint8_t, 16> guid;  // as stored
    uint32_t age;
    std::string pdbName;  // as stored, up to its zero
};

struct MinidumpModule {
    uint64_t base;
    uint32_t size;
    uint32_t checksum;
    uint32_t timeDateStamp;
    std::optional<std::array<uint16_t, 4>> fileVersion;  // none without a version resource
    std::string name;                                    // UTF-8
    std::optional<MinidumpCodeView> codeView;            // Wine writes none
};

struct MinidumpThread {
    uint32_t id;
    uint64_t stackStart;
    uint32_t stackSize;
};

struct MinidumpSystemInfo {
    uint16_t processorArchitecture;
    uint8_t processorCount;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    std::string servicePack;  // UTF-8; empty when the dump names none
};

struct MinidumpMiscInfo {
    std::optional<uint32_t> processId;
    std::optional<uint32_t> processCreateTime;  // seconds since 1970
};

// PLIXGLHELPER_DUMP_BACKTRACE_STREAM; a version this reader does not know has no frames.
struct MinidumpBacktrace {
    uint32_t version;
    uint32_t threadId;
    uint32_t libraryFrames;  // at most frames.size()
    std::vector<uint64_t> frames;
};

struct Minidump {
    uint32_t timeDateStamp = 0;          // the header's: when the dump was written
    std::optional<std::string> comment;  // CommentStreamA's first 64 KiB, up to its first zero
    std::optional<MinidumpException> exception;
    std::optional<std::string> logTail;   // the last 64 KiB of PLIXGLHELPER_DUMP_LOG_STREAM
    MinidumpLocation logStream = {0, 0};  // all of it, for a copy byte for byte
    std::optional<MinidumpBacktrace> backtrace;
    std::optional<MinidumpSystemInfo> systemInfo;
    std::optional<MinidumpMiscInfo> miscInfo;
    std::optional<std::vector<MinidumpModule>> modules;
    std::optional<std::vector<MinidumpThread>> threads;
};

// Reads the dump from `source`. On failure answers false and sets `problem` to one line naming
// what is wrong; a stream the reader does not show is still checked to lie inside the file.
bool Minidump_Parse(MinidumpSource &source, Minidump *dump, std::string *problem);
bool Minidump_Parse(std::span<const uint8_t> file, Minidump *dump, std::string *problem);

// The module whose image holds `address`, or null.
const MinidumpModule *Minidump_ModuleAt(const Minidump &dump, uint64_t address);

// "amd64", "x86", "arm64", ..., as the public stack walkers name the architectures.
std::string Minidump_ArchitectureName(uint16_t architecture);

// "1.0.0.0", or "-" without a version resource.
std::string Minidump_FileVersionText(const MinidumpModule &module);
