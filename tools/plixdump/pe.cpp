/*
 * Reads the identity of a PE image from its file: time stamp, image size and the CodeView record
 * that names the PDB. Pe_Read opens the file and wraps it in a MinidumpStream, so the minidump
 * block readers and their error reporting serve here too. readHeaders has to succeed first: it
 * checks the signatures and fetches the optional header and section table, from which readIdentity
 * takes its fields. The debug directory is reached through fileOffset, because the header gives
 * its place in memory and not in the file. An image without a debug directory still counts as
 * read.
 */
#include "tools/plixdump/pe.h"

#include "tools/plixdump/file.h"
#include "tools/plixdump/minidump_internal.h"

namespace {

constexpr uint16_t kDosSignature = 0x5A4D;  // "MZ"
constexpr uint32_t kPeSignature = 0x4550;   // "PE\0\0"
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr size_t kDosHeaderSize = 64;
constexpr size_t kPeOffsetField = 0x3C;
constexpr size_t kFileHeaderSize = 24;  // signature and COFF header
constexpr size_t kSectionSize = 40;
constexpr size_t kDebugEntrySize = 28;
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint32_t kDebugDirectory = 6;
// More than any real image has; beyond them the headers are not believed.
constexpr uint32_t kMostSections = 96;
constexpr uint32_t kMostDebugEntries = 16;
constexpr uint32_t kLongestOptionalHeader = 4096;

struct Headers {
    MinidumpBytes optional;
    MinidumpBytes sections;
    uint32_t timeDateStamp;
};

bool readHeaders(const MinidumpStream &file, Headers *headers) {
    MinidumpBytes dos;
    MinidumpBytes coff;
    if (!Minidump_ReadBlock(file, 0, kDosHeaderSize, "the DOS header", &dos)) {
        return false;
    }
    uint32_t peOffset = Minidump_Read32(dos, kPeOffsetField);
    // The "MZ" test comes first, so that an offset taken from some other kind of file is not
    // followed.
    if (Minidump_Read16(dos, 0) != kDosSignature ||
        !Minidump_ReadBlock(file, peOffset, kFileHeaderSize, "the PE header", &coff) ||
        Minidump_Read32(coff, 0) != kPeSignature) {
        return Minidump_Fail(file.problem, "not a PE image");
    }
    uint16_t sections = Minidump_Read16(coff, 6);
    uint16_t optionalSize = Minidump_Read16(coff, 20);
    headers->timeDateStamp = Minidump_Read32(coff, 8);
    // Both limits are tested before the reads whose lengths they set; 96 sections come to 3840
    // bytes at most.
    if (sections > kMostSections || optionalSize > kLongestOptionalHeader) {
        return Minidump_Fail(file.problem, "a PE header beyond belief");
    }
    // Widened first: 0xFFFFFFF0 + 24 would wrap to 8 in 32 bits.
    uint64_t optionalOffset = uint64_t{peOffset} + kFileHeaderSize;
    return Minidump_ReadBlock(file, optionalOffset, optionalSize, "the optional header",
                              &headers->optional) &&
           Minidump_ReadBlock(file, optionalOffset + optionalSize, sections * kSectionSize,
                              "the section table", &headers->sections);
}

// The file offset of an image address, through the section that holds it.
std::optional<uint64_t> fileOffset(const Headers &headers, uint32_t rva) {
    // Steps by whole entries, which holds because readHeaders asks for a multiple of kSectionSize
    // bytes.
    for (size_t at = 0; at < headers.sections.size(); at += kSectionSize) {
        std::span<const uint8_t> section(headers.sections.data() + at, kSectionSize);
        uint32_t start = Minidump_Read32(section, 12);
        // Either size can be the larger: the raw one is padded to the file alignment, the virtual
        // one can include a zero-filled tail.
        uint32_t size = std::max(Minidump_Read32(section, 8), Minidump_Read32(section, 16));
        // Testing the start first keeps the subtraction from wrapping. With start 0x1000 and raw
        // data at 0x400, address 0x1010 gives file offset 0x410.
        if (rva >= start && rva - start < size) {
            return uint64_t{Minidump_Read32(section, 20)} + (rva - start);
        }
    }
    return std::nullopt;
}

// The optional header's fields: SizeOfImage at 56; the data directories at 96 (PE32) or 112
// (PE32+).
bool readIdentity(const MinidumpStream &file, const Headers &headers, PeIdentity *identity) {
    const MinidumpBytes &optional = headers.optional;
    if (optional.size() < 60) {
        return Minidump_Fail(file.problem, "an optional header too short for SizeOfImage");
    }
    identity->timeDateStamp = headers.timeDateStamp;
    identity->sizeOfImage = Minidump_Read32(optional, 56);
    size_t directories = Minidump_Read16(optional, 0) == kPe32PlusMagic ? 112 : 96;
    // A directory entry takes 8 bytes, address then size, so the debug entry is at 144 (PE32) or
    // 160 (PE32+).
    size_t debugField = directories + 8 * kDebugDirectory;
    if (optional.size() < debugField + 8) {
        return true;
    }
    std::optional<uint64_t> debugOffset =
        fileOffset(headers, Minidump_Read32(optional, debugField));
    // Division drops a partial last entry: 90 bytes give 3 entries.
    uint32_t entries = std::min(
        Minidump_Read32(optional, debugField + 4) / uint32_t{kDebugEntrySize}, kMostDebugEntries);
    MinidumpBytes debug;
    if (!debugOffset || !Minidump_ReadBlock(file, *debugOffset, entries * kDebugEntrySize,
                                            "the debug directory", &debug)) {
        return true;
    }
    for (uint32_t i = 0; i < entries; i++) {
        std::span<const uint8_t> entry(debug.data() + i * kDebugEntrySize, kDebugEntrySize);
        if (Minidump_Read32(entry, 12) == kDebugTypeCodeView) {
            // Offset 24 of the entry is already a file offset, so it does not go through
            // fileOffset. The first CodeView entry decides the result.
            MinidumpLocation record{Minidump_Read32(entry, 16), Minidump_Read32(entry, 24)};
            return Minidump_ReadCodeView(file, record, "the CodeView record", &identity->codeView);
        }
    }
    return true;
}

}  // namespace

bool Pe_Read(const std::string &path, PeIdentity *identity, std::string *problem) {
    MinidumpFile file;
    if (!file.open(path.c_str(), problem)) {
        return false;
    }
    MinidumpStream stream{&file, {0, 0}, problem};
    Headers headers;
    return readHeaders(stream, &headers) && readIdentity(stream, headers, identity);
}
