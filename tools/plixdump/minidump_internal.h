// The minidump format's numbers, for the parser and for the tests that compose and trim dumps.
// All fields are little-endian; offsets are from the start of their record.
#pragma once

#include <stddef.h>
#include <stdint.h>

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
