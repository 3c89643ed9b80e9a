// The header, the directory and the streams of text and frames; the records of the platform's
// streams are read in minidump_records.cpp.
#include "tools/plixdump/minidump.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "glhelper/plixglhelper.h"
#include "lib/base/base.h"
#include "tools/plixdump/minidump_internal.h"
#include "tools/plixdump/text.h"

namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

using Bytes = std::span<const uint8_t>;

bool fits(uint64_t total, uint64_t offset, uint64_t length) {
    return offset <= total && length <= total - offset;
}

uint64_t readLittleEndian(Bytes block, size_t offset, size_t width) {
    // Every read comes after the size checks; one that would still leave its block is a fault of
    // this reader, which stops rather than read past the block.
    if (!fits(block.size(), offset, width)) {
        CannotHappen();
    }
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) {
        value = value << 8 | block[offset + i];
    }
    return value;
}

std::string bytesAt(uint64_t size, uint64_t offset) {
    return Text_Decimal(size) + " bytes at offset " + Text_Decimal(offset);
}

std::string pastTheEnd(uint64_t fileSize) {
    return "ends past the end of the file (" + Text_Decimal(fileSize) + " bytes)";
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
        uint32_t unit = Minidump_Read16(utf16, 2 * i);
        uint32_t next = i + 1 < units ? Minidump_Read16(utf16, 2 * i + 2) : 0;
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

std::string textOf(const MinidumpBytes &bytes) {
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// The comment's first 64 KiB, up to its first zero.
bool readComment(const MinidumpStream &stream, Minidump *dump) {
    MinidumpBytes bytes;
    uint32_t shown = std::min<uint32_t>(stream.location.size, kMinidumpTextShown);
    if (!Minidump_ReadBlock(stream, stream.location.offset, shown, "the comment", &bytes)) {
        return false;
    }
    std::string text = textOf(bytes);
    dump->comment = text.substr(0, text.find('\0'));
    return true;
}

// The log stream's last 64 KiB; the command copies the whole stream for --log.
bool readLogTail(const MinidumpStream &stream, Minidump *dump) {
    MinidumpBytes bytes;
    uint32_t shown = std::min<uint32_t>(stream.location.size, kMinidumpTextShown);
    uint64_t start = stream.location.offset + (stream.location.size - shown);
    if (!Minidump_ReadBlock(stream, start, shown, "the log tail", &bytes)) {
        return false;
    }
    dump->logTail = textOf(bytes);
    dump->logStream = stream.location;
    return true;
}

// The header (version, thread, frame count, library frames), then the frames.
bool readBacktrace(const MinidumpStream &stream, Minidump *dump) {
    constexpr size_t kHeaderSize = offsetof(PlixGlHelperDumpBacktrace, frames);
    MinidumpBytes header;
    if (stream.location.size < kHeaderSize) {
        return Minidump_Fail(stream.problem, "the backtrace stream has " +
                                                 Text_Decimal(stream.location.size) +
                                                 " bytes, fewer than its 16-byte header");
    }
    if (!Minidump_ReadBlock(stream, stream.location.offset, kHeaderSize, "the backtrace",
                            &header)) {
        return false;
    }
    MinidumpBacktrace backtrace{Minidump_Read32(header, 0), Minidump_Read32(header, 4), 0, {}};
    if (backtrace.version != PLIXGLHELPER_DUMP_BACKTRACE_VERSION) {
        dump->backtrace = std::move(backtrace);
        return true;
    }
    uint32_t count = Minidump_Read32(header, 8);
    uint64_t needed = kHeaderSize + uint64_t{8} * count;
    if (needed > stream.location.size) {
        return Minidump_Fail(stream.problem, "the backtrace stream counts " + Text_Decimal(count) +
                                                 " frames in " + Text_Decimal(needed) +
                                                 " bytes, but has " +
                                                 Text_Decimal(stream.location.size));
    }
    if (needed > kMinidumpMostRead) {
        return Minidump_Fail(stream.problem,
                             "the backtrace stream counts " + Text_Decimal(count) +
                                 " frames, more than plixdump reads (" +
                                 Text_Decimal((kMinidumpMostRead - kHeaderSize) / 8) + ")");
    }
    MinidumpBytes frames;
    if (!Minidump_ReadBlock(stream, stream.location.offset + kHeaderSize, needed - kHeaderSize,
                            "the backtrace's frames", &frames)) {
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        backtrace.frames.push_back(Minidump_Read64(frames, 8 * size_t{i}));
    }
    backtrace.libraryFrames = std::min(Minidump_Read32(header, 12), count);
    dump->backtrace = std::move(backtrace);
    return true;
}

struct StreamReader {
    uint32_t type;
    bool (*read)(const MinidumpStream &stream, Minidump *dump);
};

constexpr StreamReader kStreamReaders[] = {
    {kMinidumpThreadListStream, Minidump_ReadThreadList},
    {kMinidumpModuleListStream, Minidump_ReadModuleList},
    {kMinidumpExceptionStream, Minidump_ReadException},
    {kMinidumpSystemInfoStream, Minidump_ReadSystemInfo},
    {kMinidumpMiscInfoStream, Minidump_ReadMiscInfo},
    {kMinidumpCommentStreamA, readComment},
    {PLIXGLHELPER_DUMP_LOG_STREAM, readLogTail},
    {PLIXGLHELPER_DUMP_BACKTRACE_STREAM, readBacktrace},
};

// The first stream of each type counts; a later one of the same type is only checked to lie inside
// the file, like the streams plixdump does not show.
using ReadersUsed = std::array<bool, std::size(kStreamReaders)>;

const StreamReader *readerFor(uint32_t type, ReadersUsed *used) {
    for (size_t i = 0; i < std::size(kStreamReaders); i++) {
        if (kStreamReaders[i].type == type && !(*used)[i]) {
            (*used)[i] = true;
            return &kStreamReaders[i];
        }
    }
    return nullptr;
}

bool readHeader(MinidumpSource &source, MinidumpBytes *header, std::string *problem) {
    uint64_t size = source.size();
    MinidumpStream whole{&source, {0, 0}, problem};
    if (size < kMinidumpHeaderSize) {
        MinidumpBytes start;
        bool hasSignature = size >= 4 && Minidump_ReadBlock(whole, 0, 4, "the signature", &start) &&
                            Minidump_Read32(start, 0) == kMinidumpSignature;
        return Minidump_Fail(problem, std::string(hasSignature ? "truncated" : "not a minidump") +
                                          ": " + Text_Decimal(size) + " bytes, less than the " +
                                          Text_Decimal(kMinidumpHeaderSize) + "-byte header");
    }
    if (!Minidump_ReadBlock(whole, 0, kMinidumpHeaderSize, "the header", header)) {
        return false;
    }
    return Minidump_Read32(*header, 0) == kMinidumpSignature ||
           Minidump_Fail(problem, "not a minidump: the file begins with " +
                                      Text_Hex(Minidump_Read32(*header, 0), 8) + ", not \"MDMP\"");
}

bool readDirectory(MinidumpSource &source, const MinidumpBytes &header, Minidump *dump,
                   std::string *problem) {
    uint32_t count = Minidump_Read32(header, kMinidumpStreamCountField);
    uint32_t directoryOffset = Minidump_Read32(header, kMinidumpDirectoryField);
    uint64_t directorySize = uint64_t{count} * kMinidumpEntrySize;
    MinidumpBytes directory;
    if (!Minidump_ReadBlock(MinidumpStream{&source, {0, 0}, problem}, directoryOffset,
                            directorySize, "the stream directory", &directory)) {
        return false;
    }
    ReadersUsed used{};
    for (uint32_t i = 0; i < count; i++) {
        Bytes entry = Bytes(directory).subspan(i * kMinidumpEntrySize, kMinidumpEntrySize);
        uint32_t type = Minidump_Read32(entry, 0);
        MinidumpLocation location{Minidump_Read32(entry, kMinidumpEntrySizeField),
                                  Minidump_Read32(entry, kMinidumpEntryOffsetField)};
        if (!fits(source.size(), location.offset, location.size)) {
            return Minidump_Fail(problem, "stream #" + Text_Decimal(i) + " (type " +
                                              Text_Hex(type) + ", " +
                                              bytesAt(location.size, location.offset) + ") " +
                                              pastTheEnd(source.size()));
        }
        const StreamReader *reader = readerFor(type, &used);
        if (reader != nullptr && !reader->read(MinidumpStream{&source, location, problem}, dump)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool MinidumpMemory::read(uint64_t offset, size_t length, uint8_t *into) {
    if (length != 0) {
        memcpy(into, bytes_.data() + offset, length);
    }
    return true;
}

bool Minidump_Fail(std::string *problem, std::string text) {
    *problem = std::move(text);
    return false;
}

bool Minidump_ReadBlock(const MinidumpStream &stream, uint64_t offset, uint64_t length,
                        const std::string &what, MinidumpBytes *bytes) {
    uint64_t fileSize = stream.source->size();
    if (!fits(fileSize, offset, length)) {
        return Minidump_Fail(stream.problem,
                             what + " (" + bytesAt(length, offset) + ") " + pastTheEnd(fileSize));
    }
    bytes->resize(length);
    return stream.source->read(offset, length, bytes->data()) ||
           Minidump_Fail(stream.problem,
                         "cannot read " + what + " (" + bytesAt(length, offset) + ")");
}

uint16_t Minidump_Read16(std::span<const uint8_t> block, size_t offset) {
    return static_cast<uint16_t>(readLittleEndian(block, offset, 2));
}

uint32_t Minidump_Read32(std::span<const uint8_t> block, size_t offset) {
    return static_cast<uint32_t>(readLittleEndian(block, offset, 4));
}

uint64_t Minidump_Read64(std::span<const uint8_t> block, size_t offset) {
    return readLittleEndian(block, offset, 8);
}

// Each string has bytes of its own, and together they take no more than the file has nor more than
// plixdump reads: strings that share their bytes cannot make a small file fill any memory.
bool Minidump_ReadString(const MinidumpStream &stream, uint64_t offset, const std::string &what,
                         uint64_t *taken, std::string *text) {
    uint64_t fileSize = stream.source->size();
    MinidumpBytes length;
    if (!fits(fileSize, offset, kMinidumpCountSize)) {
        return Minidump_Fail(stream.problem, what + " (offset " + Text_Decimal(offset) + ") " +
                                                 pastTheEnd(fileSize));
    }
    if (!Minidump_ReadBlock(stream, offset, kMinidumpCountSize, what, &length)) {
        return false;
    }
    uint32_t bytes = Minidump_Read32(length, 0);
    if (!fits(fileSize, offset + kMinidumpCountSize, bytes)) {
        return Minidump_Fail(stream.problem, what + " (" +
                                                 bytesAt(bytes, offset + kMinidumpCountSize) +
                                                 ") " + pastTheEnd(fileSize));
    }
    *taken += bytes;
    uint64_t most = std::min(fileSize, kMinidumpMostRead);
    if (*taken > most) {
        return Minidump_Fail(stream.problem,
                             what + " brings the names to " + Text_Decimal(*taken) +
                                 " bytes, more than " +
                                 (most == fileSize ? "the file has (" : "plixdump reads (") +
                                 Text_Decimal(most) + ")");
    }
    MinidumpBytes utf16;
    if (!Minidump_ReadBlock(stream, offset + kMinidumpCountSize, bytes, what, &utf16)) {
        return false;
    }
    *text = utf8FromUtf16(utf16);
    return true;
}

bool Minidump_Parse(MinidumpSource &source, Minidump *dump, std::string *problem) {
    *dump = Minidump{};
    MinidumpBytes header;
    if (!readHeader(source, &header, problem) || !readDirectory(source, header, dump, problem)) {
        return false;
    }
    dump->timeDateStamp = Minidump_Read32(header, kMinidumpTimeDateStampField);
    return true;
}

bool Minidump_Parse(std::span<const uint8_t> file, Minidump *dump, std::string *problem) {
    MinidumpMemory memory(file);
    return Minidump_Parse(memory, dump, problem);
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

std::string Minidump_ArchitectureName(uint16_t architecture) {
    static const char *const kNames[] = {"x86",           "mips",    "alpha",   "ppc",  "shx",
                                         "arm",           "ia64",    "alpha64", "msil", "amd64",
                                         "ia32-on-win64", "neutral", "arm64"};
    return architecture < std::size(kNames) ? kNames[architecture]
                                            : "architecture " + Text_Decimal(architecture);
}

std::string Minidump_FileVersionText(const MinidumpModule &module) {
    if (!module.fileVersion) {
        return "-";
    }
    const std::array<uint16_t, 4> &parts = *module.fileVersion;
    return Text_Decimal(parts[0]) + "." + Text_Decimal(parts[1]) + "." + Text_Decimal(parts[2]) +
           "." + Text_Decimal(parts[3]);
}
