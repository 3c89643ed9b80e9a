#include "tools/plixdump/minidump.h"

#include <utility>

#include "glhelper/plixglhelper.h"
#include "lib/base/base.h"
#include "tools/plixdump/minidump_internal.h"
#include "tools/plixdump/text.h"

namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

using Bytes = std::span<const uint8_t>;

bool fits(Bytes block, uint64_t offset, uint64_t length) {
    return offset <= block.size() && length <= block.size() - offset;
}

uint64_t readLittleEndian(Bytes block, size_t offset, size_t width) {
    // Every read comes after the size checks; one that would still leave its block is a fault of
    // this reader, which stops rather than read past the file.
    if (!fits(block, offset, width)) {
        CannotHappen();
    }
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) {
        value = value << 8 | block[offset + i];
    }
    return value;
}

uint16_t read16(Bytes block, size_t offset) {
    return static_cast<uint16_t>(readLittleEndian(block, offset, 2));
}
uint32_t read32(Bytes block, size_t offset) {
    return static_cast<uint32_t>(readLittleEndian(block, offset, 4));
}
uint64_t read64(Bytes block, size_t offset) { return readLittleEndian(block, offset, 8); }

bool fail(std::string *problem, std::string text) {
    *problem = std::move(text);
    return false;
}

std::string bytesAt(uint64_t size, uint64_t offset) {
    return Text_Decimal(size) + " bytes at offset " + Text_Decimal(offset);
}

std::string pastTheEnd(Bytes file) {
    return "ends past the end of the file (" + Text_Decimal(file.size()) + " bytes)";
}

// What a stream reader gets: the whole file (for blocks the stream points to) and the stream.
struct Stream {
    Bytes file;
    Bytes bytes;
    std::string *problem;
};

bool readComment(const Stream &stream, Minidump *dump) {
    std::string_view text(reinterpret_cast<const char *>(stream.bytes.data()), stream.bytes.size());
    dump->comment = text.substr(0, text.find('\0'));
    return true;
}

bool readLogTail(const Stream &stream, Minidump *dump) {
    dump->logTail =
        std::string_view(reinterpret_cast<const char *>(stream.bytes.data()), stream.bytes.size());
    return true;
}

bool readException(const Stream &stream, Minidump *dump) {
    if (stream.bytes.size() < kMinidumpExceptionStreamSize) {
        return fail(stream.problem,
                    "the exception stream has " + Text_Decimal(stream.bytes.size()) +
                        " bytes, fewer than its " + Text_Decimal(kMinidumpExceptionStreamSize) +
                        "-byte record");
    }
    dump->exception = MinidumpException{read32(stream.bytes, kMinidumpExceptionCodeField),
                                        read32(stream.bytes, kMinidumpExceptionThreadField),
                                        read64(stream.bytes, kMinidumpExceptionAddressField)};
    return true;
}

// A list stream: a 32-bit count, then that many records of one size.
bool readListCount(const Stream &stream, const char *what, size_t recordSize, uint32_t *count) {
    if (stream.bytes.size() < kMinidumpCountSize) {
        return fail(stream.problem, std::string("the ") + what + " stream has " +
                                        Text_Decimal(stream.bytes.size()) +
                                        " bytes, too few for its count");
    }
    *count = read32(stream.bytes, 0);
    uint64_t needed = kMinidumpCountSize + static_cast<uint64_t>(*count) * recordSize;
    if (needed > stream.bytes.size()) {
        return fail(stream.problem, std::string("the ") + what + " stream counts " +
                                        Text_Decimal(*count) + " entries in " +
                                        Text_Decimal(needed) + " bytes, but has " +
                                        Text_Decimal(stream.bytes.size()));
    }
    return true;
}

bool readThreadList(const Stream &stream, Minidump *dump) {
    uint32_t count = 0;
    if (!readListCount(stream, "thread list", kMinidumpThreadSize, &count)) {
        return false;
    }
    dump->threadCount = count;
    return true;
}

void appendUtf8(uint32_t codePoint, std::string *text) {
    if (codePoint < 0x80) {
        text->push_back(static_cast<char>(codePoint));
        return;
    }
    int continuationBytes = codePoint < 0x800 ? 1 : codePoint < 0x10000 ? 2 : 3;
    static constexpr uint8_t kLeadBits[] = {0, 0xC0, 0xE0, 0xF0};
    text->push_back(
        static_cast<char>(kLeadBits[continuationBytes] | codePoint >> (6 * continuationBytes)));
    for (int shift = 6 * (continuationBytes - 1); shift >= 0; shift -= 6) {
        text->push_back(static_cast<char>(0x80 | ((codePoint >> shift) & 0x3F)));
    }
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

// UTF-16LE to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf8FromUtf16(Bytes utf16) {
    std::string text;
    size_t units = utf16.size() / 2;
    for (size_t i = 0; i < units; i++) {
        uint32_t unit = read16(utf16, 2 * i);
        uint32_t next = i + 1 < units ? read16(utf16, 2 * i + 2) : 0;
        if (isHighSurrogate(unit) && isLowSurrogate(next)) {
            appendUtf8(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), &text);
            i++;
        } else {
            appendUtf8(isHighSurrogate(unit) || isLowSurrogate(unit) ? kReplacementCharacter : unit,
                       &text);
        }
    }
    return text;
}

// A MINIDUMP_STRING: a byte length, then UTF-16LE (its terminating zero is not needed). Each
// module's name has bytes of its own, so the names together are no longer than the file: names
// that share their bytes could otherwise make a small file fill any memory.
bool readModuleName(const Stream &stream, uint32_t index, uint32_t offset, uint64_t *nameBytes,
                    std::string *name) {
    std::string which = "module #" + Text_Decimal(index) + "'s name";
    if (!fits(stream.file, offset, kMinidumpCountSize)) {
        return fail(stream.problem,
                    which + " (offset " + Text_Decimal(offset) + ") " + pastTheEnd(stream.file));
    }
    uint32_t length = read32(stream.file, offset);
    if (!fits(stream.file, offset + kMinidumpCountSize, length)) {
        return fail(stream.problem, which + " (" + bytesAt(length, offset + kMinidumpCountSize) +
                                        ") " + pastTheEnd(stream.file));
    }
    *nameBytes += length;
    if (*nameBytes > stream.file.size()) {
        return fail(stream.problem, which + " brings the names to " + Text_Decimal(*nameBytes) +
                                        " bytes, more than the file has (" +
                                        Text_Decimal(stream.file.size()) + ")");
    }
    *name = utf8FromUtf16(stream.file.subspan(offset + kMinidumpCountSize, length));
    return true;
}

std::optional<std::array<uint16_t, 4>> readFileVersion(Bytes module) {
    // Signature, structure version, then the file version's high and low halves.
    if (read32(module, kMinidumpFixedFileInfoField) != kMinidumpFixedFileInfoSignature) {
        return std::nullopt;
    }
    uint32_t mostSignificant = read32(module, kMinidumpFixedFileInfoField + 8);
    uint32_t leastSignificant = read32(module, kMinidumpFixedFileInfoField + 12);
    return std::array<uint16_t, 4>{
        static_cast<uint16_t>(mostSignificant >> 16), static_cast<uint16_t>(mostSignificant),
        static_cast<uint16_t>(leastSignificant >> 16), static_cast<uint16_t>(leastSignificant)};
}

bool readModuleList(const Stream &stream, Minidump *dump) {
    uint32_t count = 0;
    if (!readListCount(stream, "module list", kMinidumpModuleSize, &count)) {
        return false;
    }
    std::vector<MinidumpModule> modules(count);
    uint64_t nameBytes = 0;
    for (uint32_t i = 0; i < count; i++) {
        Bytes module =
            stream.bytes.subspan(kMinidumpCountSize + i * kMinidumpModuleSize, kMinidumpModuleSize);
        modules[i].base = read64(module, kMinidumpModuleBaseField);
        modules[i].size = read32(module, kMinidumpModuleSizeField);
        modules[i].fileVersion = readFileVersion(module);
        if (!readModuleName(stream, i, read32(module, kMinidumpModuleNameField), &nameBytes,
                            &modules[i].name)) {
            return false;
        }
    }
    dump->modules = std::move(modules);
    return true;
}

struct StreamReader {
    uint32_t type;
    bool (*read)(const Stream &stream, Minidump *dump);
};

constexpr StreamReader kStreamReaders[] = {
    {kMinidumpThreadListStream, readThreadList}, {kMinidumpModuleListStream, readModuleList},
    {kMinidumpExceptionStream, readException},   {kMinidumpCommentStreamA, readComment},
    {PLIXGLHELPER_DUMP_LOG_STREAM, readLogTail},
};

// The first stream of each type counts; a later one of the same type is only checked to lie inside
// the file, like the streams plixdump does not show.
using ReadersUsed = std::array<bool, std::size(kStreamReaders)>;

bool readStream(const Stream &stream, uint32_t type, ReadersUsed *used, Minidump *dump) {
    for (size_t i = 0; i < std::size(kStreamReaders); i++) {
        if (kStreamReaders[i].type == type && !(*used)[i]) {
            (*used)[i] = true;
            return kStreamReaders[i].read(stream, dump);
        }
    }
    return true;
}

bool checkHeader(Bytes file, std::string *problem) {
    bool hasSignature = fits(file, 0, 4) && read32(file, 0) == kMinidumpSignature;
    if (fits(file, 0, kMinidumpHeaderSize)) {
        return hasSignature || fail(problem, "not a minidump: the file begins with " +
                                                 Text_Hex(read32(file, 0), 8) + ", not \"MDMP\"");
    }
    return fail(problem, std::string(hasSignature ? "truncated" : "not a minidump") + ": " +
                             Text_Decimal(file.size()) + " bytes, less than the " +
                             Text_Decimal(kMinidumpHeaderSize) + "-byte header");
}

bool readDirectory(Bytes file, Minidump *dump, std::string *problem) {
    uint32_t count = read32(file, kMinidumpStreamCountField);
    uint32_t directory = read32(file, kMinidumpDirectoryField);
    uint64_t directorySize = static_cast<uint64_t>(count) * kMinidumpEntrySize;
    if (!fits(file, directory, directorySize)) {
        return fail(problem, "the stream directory (" + bytesAt(directorySize, directory) + ") " +
                                 pastTheEnd(file));
    }
    ReadersUsed used{};
    for (uint32_t i = 0; i < count; i++) {
        Bytes entry = file.subspan(directory + i * kMinidumpEntrySize, kMinidumpEntrySize);
        uint32_t type = read32(entry, 0);
        uint32_t size = read32(entry, kMinidumpEntrySizeField);
        uint32_t offset = read32(entry, kMinidumpEntryOffsetField);
        if (!fits(file, offset, size)) {
            return fail(problem, "stream #" + Text_Decimal(i) + " (type " + Text_Hex(type) + ", " +
                                     bytesAt(size, offset) + ") " + pastTheEnd(file));
        }
        if (!readStream(Stream{file, file.subspan(offset, size), problem}, type, &used, dump)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool Minidump_Parse(std::span<const uint8_t> file, Minidump *dump, std::string *problem) {
    *dump = Minidump{};
    return checkHeader(file, problem) && readDirectory(file, dump, problem);
}

const MinidumpModule *Minidump_ModuleAt(const Minidump &dump, uint64_t address) {
    if (!dump.modules) {
        return nullptr;
    }
    for (const MinidumpModule &module : *dump.modules) {
        if (address >= module.base && address - module.base < module.size) {
            return &module;
        }
    }
    return nullptr;
}
