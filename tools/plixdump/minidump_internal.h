// The minidump format's numbers, for the parser and for the tests that compose and trim dumps; the
// helpers that the parser's files share.
// All fields are little-endian; offsets are from the start of their record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "tools/plixdump/minidump.h"

constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xA793;

// Header: signature, version, stream count, directory offset, check sum, time stamp, flags.
constexpr size_t kMinidumpHeaderSize = 32;
constexpr size_t kMinidumpStreamCountField = 8;
constexpr size_t kMinidumpDirectoryField = 12;

// Directory entry: stream type, then its location (size, offset).
constexpr size_t kMinidumpEntrySize = 12;
constexpr size_t kMinidumpEntrySizeField = 4;
constexpr size_t kMinidumpEntryOffsetField = 8;

constexpr uint32_t kMinidumpThreadListStream = 3;
constexpr uint32_t kMinidumpModuleListStream = 4;
constexpr uint32_t kMinidumpMemoryListStream = 5;
constexpr uint32_t kMinidumpExceptionStream = 6;
constexpr uint32_t kMinidumpSystemInfoStream = 7;
constexpr uint32_t kMinidumpCommentStreamA = 10;

// A list stream is a 32-bit count, then its records.
constexpr size_t kMinidumpCountSize = 4;
constexpr size_t kMinidumpThreadSize = 48;
constexpr size_t kMinidumpModuleSize = 108;

// Exception stream: thread id, alignment, then the exception record.
constexpr size_t kMinidumpExceptionStreamSize = 168;
constexpr size_t kMinidumpExceptionThreadField = 0;
constexpr size_t kMinidumpExceptionCodeField = 8;
constexpr size_t kMinidumpExceptionAddressField = 24;

// Module record: base, image size, check sum, time stamp, name offset, then the file's fixed
// version information.
constexpr size_t kMinidumpModuleBaseField = 0;
constexpr size_t kMinidumpModuleSizeField = 8;
constexpr size_t kMinidumpModuleNameField = 20;
constexpr size_t kMinidumpFixedFileInfoField = 24;
constexpr size_t kMinidumpFixedFileInfoSize = 52;
constexpr uint32_t kMinidumpFixedFileInfoSignature = 0xFEEF04BD;

constexpr uint32_t kMinidumpMiscInfoStream = 15;

// Header's time stamp: when the dump was written, in seconds since 1970.
constexpr size_t kMinidumpTimeDateStampField = 20;

// Exception stream: the thread's context location (size, offset) after the record.
constexpr size_t kMinidumpExceptionContextField = 160;

// Module record: check sum and time stamp (with the image size, the code id), the CodeView record's
// location.
constexpr size_t kMinidumpModuleChecksumField = 12;
constexpr size_t kMinidumpModuleTimeDateStampField = 16;
constexpr size_t kMinidumpModuleCodeViewField = 76;
constexpr uint32_t kMinidumpCodeViewSignature = 0x53445352;  // "RSDS"
constexpr size_t kMinidumpCodeViewSize = 24;                 // signature, GUID, age

// Thread record: id, then at 24 the stack (start, size, offset) and at 40 the context (size,
// offset).
constexpr size_t kMinidumpThreadStackField = 24;
constexpr size_t kMinidumpThreadContextField = 40;

// System info: architecture, level, revision, processor count, product type, then the version
// (major, minor, build, platform) and the service pack name's offset.
constexpr size_t kMinidumpSystemInfoSize = 28;
constexpr size_t kMinidumpSystemInfoCountField = 6;
constexpr size_t kMinidumpSystemInfoVersionField = 8;
constexpr size_t kMinidumpSystemInfoServicePackField = 24;
constexpr uint16_t kMinidumpArchitectureX86 = 0;
constexpr uint16_t kMinidumpArchitectureAmd64 = 9;

// Misc info: size, flags, process id, process creation time.
constexpr size_t kMinidumpMiscInfoSize = 16;
constexpr uint32_t kMinidumpMiscProcessId = 1;
constexpr uint32_t kMinidumpMiscProcessTimes = 2;

// The processor contexts whose registers plixdump shows, by their size.
constexpr size_t kMinidumpContextAmd64Size = 1232;
constexpr size_t kMinidumpContextX86Size = 716;

// For the parser's files: reading the file's blocks with every check, and the streams' readers.

// The most a list or record stream, or the module names together, may take: a real dump's take a
// few KiB.
constexpr uint64_t kMinidumpMostRead = 16 << 20;

using MinidumpBytes = std::vector<uint8_t>;

// What a stream reader gets: the file, the stream's place and the line that names a fault.
struct MinidumpStream {
    MinidumpSource *source;
    MinidumpLocation location;
    std::string *problem;
};

bool Minidump_Fail(std::string *problem, std::string text);

// Reads `length` bytes at `offset` once they are known to lie inside the file; `what` names them
// in the problem otherwise.
bool Minidump_ReadBlock(const MinidumpStream &stream, uint64_t offset, uint64_t length,
                        const std::string &what, MinidumpBytes *bytes);

// Little-endian fields of a block read before; reading outside it cannot happen.
uint16_t Minidump_Read16(std::span<const uint8_t> block, size_t offset);
uint32_t Minidump_Read32(std::span<const uint8_t> block, size_t offset);
uint64_t Minidump_Read64(std::span<const uint8_t> block, size_t offset);

// A MINIDUMP_STRING at `offset` (a byte length, then UTF-16LE) as UTF-8; `taken` counts the bytes
// of the strings read so far, this one included.
bool Minidump_ReadString(const MinidumpStream &stream, uint64_t offset, const std::string &what,
                         uint64_t *taken, std::string *text);

// A CodeView record at `location`, in a dump or a binary; one of another kind leaves `codeView` as
// it is.
bool Minidump_ReadCodeView(const MinidumpStream &stream, MinidumpLocation location,
                           const std::string &what, std::optional<MinidumpCodeView> *codeView);

// The stream readers of minidump_records.cpp.
bool Minidump_ReadException(const MinidumpStream &stream, Minidump *dump);
bool Minidump_ReadThreadList(const MinidumpStream &stream, Minidump *dump);
bool Minidump_ReadModuleList(const MinidumpStream &stream, Minidump *dump);
bool Minidump_ReadSystemInfo(const MinidumpStream &stream, Minidump *dump);
bool Minidump_ReadMiscInfo(const MinidumpStream &stream, Minidump *dump);
