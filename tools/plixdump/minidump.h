// A minidump read into what plixdump shows: the comment, the exception, the library's log tail, the
// module list and the number of threads. Portable code: every structure is read field by field in
// little-endian order, and every size is checked against the file before it is read.
#pragma once

#include <stdint.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct MinidumpException {
    uint32_t code;
    uint32_t threadId;
    uint64_t address;
};

struct MinidumpModule {
    uint64_t base;
    uint32_t size;
    std::optional<std::array<uint16_t, 4>> fileVersion;  // none without a version resource
    std::string name;                                    // UTF-8
};

// The views point into the bytes given to Minidump_Parse and live as long as they do.
struct Minidump {
    std::optional<std::string_view> comment;  // CommentStreamA, without its terminating zeros
    std::optional<MinidumpException> exception;
    std::optional<std::string_view> logTail;  // PLIXGLHELPER_DUMP_LOG_STREAM, as stored
    std::optional<std::vector<MinidumpModule>> modules;
    std::optional<uint32_t> threadCount;
};

// Reads `file`. On failure answers false and sets `problem` to one line naming what is wrong; a
// stream the reader does not show is still checked to lie inside the file.
bool Minidump_Parse(std::span<const uint8_t> file, Minidump *dump, std::string *problem);

// The module whose image holds `address`, or null.
const MinidumpModule *Minidump_ModuleAt(const Minidump &dump, uint64_t address);
