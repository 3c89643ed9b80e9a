/*
 * Composes a minidump in memory in two phases. The chained methods encode a record as
 * little-endian bytes and queue it in streams_, when its place in the file is not yet known; a
 * field that must hold a file offset stays zero and is noted as a link into the trailer. build()
 * then lays out header, directory and streams, and turns the links into offsets. The order of the
 * calls is the order of the directory entries, so it decides the index that
 * DumpBuilder_EntryOffset and DumpBuilder_StreamOffset take.
 */
#include "tests/plixdump/dump_builder.h"

#include "glhelper/plixglhelper.h"

namespace {

// Emits the low `width` bytes, lowest first: 0x10000 with width 4 becomes 00 00 01 00. Width may
// be at most 8, as a shift by 64 bits is undefined.
void appendLittleEndian(std::vector<uint8_t> *bytes, uint64_t value, int width) {
    for (int i = 0; i < width; i++) {
        bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void append32(std::vector<uint8_t> *bytes, uint32_t value) { appendLittleEndian(bytes, value, 4); }
void append64(std::vector<uint8_t> *bytes, uint64_t value) { appendLittleEndian(bytes, value, 8); }

// Callers pass a record's full size minus what they have written, so the fields must not outgrow
// the record: the unsigned difference would wrap to a huge count.
void appendZeros(std::vector<uint8_t> *bytes, size_t count) {
    bytes->resize(bytes->size() + count);
}

// A MINIDUMP_STRING: byte length, UTF-16LE, a terminating zero.
void appendMinidumpString(std::vector<uint8_t> *bytes, const std::u16string &text) {
    // The length leaves out the terminating zero: "ab" stores 4, then four bytes of text and two
    // of zero, 10 bytes in all.
    append32(bytes, static_cast<uint32_t>(2 * text.size()));
    for (char16_t unit : text) {
        appendLittleEndian(bytes, unit, 2);
    }
    appendLittleEndian(bytes, 0, 2);
}

// Both branches append exactly kMinidumpFixedFileInfoSize bytes, so the module fields that follow
// keep their place whether or not there is a version.
void appendFixedFileInfo(std::vector<uint8_t> *record,
                         const std::optional<std::array<uint16_t, 4>> &version) {
    if (!version) {
        appendZeros(record, kMinidumpFixedFileInfoSize);
        return;
    }
    const std::array<uint16_t, 4> &parts = *version;
    append32(record, kMinidumpFixedFileInfoSignature);
    append32(record, 0x10000);
    // Two 16-bit parts share a field, the more significant one in the high half: {1, 2, 3, 4}
    // gives 0x00010002 and then 0x00030004.
    append32(record, static_cast<uint32_t>(parts[0]) << 16 | parts[1]);
    append32(record, static_cast<uint32_t>(parts[2]) << 16 | parts[3]);
    appendZeros(record, kMinidumpFixedFileInfoSize - 16);
}

}  // namespace

DumpBuilder &DumpBuilder::stream(uint32_t type, std::string_view bytes) {
    // A repeated type is not merged or refused; it gets a directory entry of its own.
    streams_.push_back({type, std::vector<uint8_t>(bytes.begin(), bytes.end()), {}, {}});
    return *this;
}

DumpBuilder &DumpBuilder::comment(std::string_view text) {
    return stream(kMinidumpCommentStreamA, text);
}

DumpBuilder &DumpBuilder::logTail(std::string_view text) {
    return stream(PLIXGLHELPER_DUMP_LOG_STREAM, text);
}

DumpBuilder &DumpBuilder::exception(uint32_t code, uint32_t threadId, uint64_t address) {
    PendingStream pending{kMinidumpExceptionStream, {}, {}, {}};
    append32(&pending.bytes, threadId);
    append32(&pending.bytes, 0);
    append32(&pending.bytes, code);
    append32(&pending.bytes, 0);  // flags
    append64(&pending.bytes, 0);  // nested record
    append64(&pending.bytes, address);
    // The zeros cover the exception parameters and the context's size and offset, so the record
    // names no context unless exceptionWithContext fills those in.
    appendZeros(&pending.bytes, kMinidumpExceptionStreamSize - pending.bytes.size());
    streams_.push_back(std::move(pending));
    return *this;
}

DumpBuilder &DumpBuilder::exceptionWithContext(uint32_t code, uint32_t threadId, uint64_t address,
                                               uint64_t rax) {
    // exception() has just queued its stream, so back() is that one. The reference holds only
    // until streams_ grows again.
    exception(code, threadId, address);
    PendingStream &pending = streams_.back();
    std::vector<uint8_t> context(kMinidumpContextAmd64Size);
    for (int i = 0; i < 8; i++) {
        // In the AMD64 CONTEXT, Rax lies at 0x78 and Rip at 0xF8; the rest, the context flags
        // included, stays zero.
        context[0x78 + i] = static_cast<uint8_t>(rax >> (8 * i));
        context[0xF8 + i] = static_cast<uint8_t>(address >> (8 * i));
    }
    DumpBuilder_Put32(&pending.bytes, kMinidumpExceptionContextField,
                      static_cast<uint32_t>(context.size()));
    // The size was known and is written above; the offset, four bytes further on, has to wait for
    // build(). Target 0 is the start of the trailer, which holds nothing but the context.
    pending.links.push_back({kMinidumpExceptionContextField + 4, 0});
    pending.trailer = std::move(context);
    return *this;
}

DumpBuilder &DumpBuilder::backtrace(uint32_t threadId, uint32_t libraryFrames,
                                    const std::vector<uint64_t> &frames, uint32_t version) {
    PendingStream pending{PLIXGLHELPER_DUMP_BACKTRACE_STREAM, {}, {}, {}};
    append32(&pending.bytes, version);
    append32(&pending.bytes, threadId);
    // The count comes from the vector, while libraryFrames is stored unchecked, so a test can make
    // the two disagree. Three frames give 16 + 24 = 40 bytes.
    append32(&pending.bytes, static_cast<uint32_t>(frames.size()));
    append32(&pending.bytes, libraryFrames);
    for (uint64_t frame : frames) {
        append64(&pending.bytes, frame);
    }
    streams_.push_back(std::move(pending));
    return *this;
}

DumpBuilder &DumpBuilder::systemInfo(uint16_t architecture, uint8_t processors, uint32_t major,
                                     uint32_t minor, uint32_t build) {
    PendingStream pending{kMinidumpSystemInfoStream, {}, {}, {}};
    appendLittleEndian(&pending.bytes, architecture, 2);
    appendLittleEndian(&pending.bytes, 6, 2);  // level
    appendLittleEndian(&pending.bytes, 0, 2);  // revision
    pending.bytes.push_back(processors);
    pending.bytes.push_back(1);  // workstation
    append32(&pending.bytes, major);
    append32(&pending.bytes, minor);
    append32(&pending.bytes, build);
    append32(&pending.bytes, 2);  // Windows NT
    append32(&pending.bytes, 0);  // no service pack name
    // The fields so far take 28 bytes; the other 28, with the suite mask and the processor
    // details, are zero.
    appendZeros(&pending.bytes, 56 - pending.bytes.size());
    streams_.push_back(std::move(pending));
    return *this;
}

DumpBuilder &DumpBuilder::miscInfo(uint32_t processId, uint32_t processCreateTime) {
    PendingStream pending{kMinidumpMiscInfoStream, {}, {}, {}};
    // The record starts with its own size: six 32-bit fields, 24 bytes. The last two, user and
    // kernel time, are zero.
    append32(&pending.bytes, 24);
    append32(&pending.bytes, kMinidumpMiscProcessId | kMinidumpMiscProcessTimes);
    append32(&pending.bytes, processId);
    append32(&pending.bytes, processCreateTime);
    append32(&pending.bytes, 0);
    append32(&pending.bytes, 0);
    streams_.push_back(std::move(pending));
    return *this;
}

DumpBuilder &DumpBuilder::threads(uint32_t count) {
    PendingStream pending{kMinidumpThreadListStream, {}, {}, {}};
    append32(&pending.bytes, count);
    for (uint32_t i = 0; i < count; i++) {
        // Thread ids count up from 100, so three threads are 100, 101 and 102; the rest of each
        // record is zero.
        append32(&pending.bytes, 100 + i);
        appendZeros(&pending.bytes, kMinidumpThreadSize - 4);
    }
    streams_.push_back(std::move(pending));
    return *this;
}

DumpBuilder &DumpBuilder::modules(const std::vector<TestModule> &modules) {
    PendingStream pending{kMinidumpModuleListStream, {}, {}, {}};
    append32(&pending.bytes, static_cast<uint32_t>(modules.size()));
    for (const TestModule &module : modules) {
        size_t record = pending.bytes.size();
        append64(&pending.bytes, module.base);
        append32(&pending.bytes, module.size);
        append32(&pending.bytes, 0);  // checksum
        append32(&pending.bytes, module.timeDateStamp);
        // Must run before the name is appended, while the trailer's size is still the place where
        // the name will start. The zero appended next is the field that build() overwrites.
        pending.links.push_back({record + kMinidumpModuleNameField, pending.trailer.size()});
        append32(&pending.bytes, 0);
        appendFixedFileInfo(&pending.bytes, module.fileVersion);
        append32(&pending.bytes, static_cast<uint32_t>(module.codeView.size()));
        appendZeros(&pending.bytes, record + kMinidumpModuleSize - pending.bytes.size());
        appendMinidumpString(&pending.trailer, module.name);
        if (!module.codeView.empty()) {
            // The trailer now ends after this module's name. For a first module "a.dll" that is 4
            // + 10 + 2 = 16, so its CodeView record starts at 16. Without a record there is no
            // link, and size and offset both stay zero.
            pending.links.push_back(
                {record + kMinidumpModuleCodeViewField + 4, pending.trailer.size()});
            pending.trailer.insert(pending.trailer.end(), module.codeView.begin(),
                                   module.codeView.end());
        }
    }
    streams_.push_back(std::move(pending));
    return *this;
}

std::vector<uint8_t> DumpBuilder::build() const {
    std::vector<uint8_t> dump;
    append32(&dump, kMinidumpSignature);
    append32(&dump, kMinidumpVersion);
    append32(&dump, static_cast<uint32_t>(streams_.size()));
    append32(&dump, kMinidumpHeaderSize);
    appendZeros(&dump, kMinidumpHeaderSize - dump.size());
    // Reserves the whole directory first, since Put32 overwrites bytes and never adds them.
    appendZeros(&dump, streams_.size() * kMinidumpEntrySize);
    for (size_t i = 0; i < streams_.size(); i++) {
        const PendingStream &pending = streams_[i];
        auto offset = static_cast<uint32_t>(dump.size());
        size_t entry = DumpBuilder_EntryOffset(static_cast<uint32_t>(i));
        DumpBuilder_Put32(&dump, entry, pending.type);
        // The size leaves out the trailer, which is reached only through the links.
        DumpBuilder_Put32(&dump, entry + kMinidumpEntrySizeField,
                          static_cast<uint32_t>(pending.bytes.size()));
        DumpBuilder_Put32(&dump, entry + kMinidumpEntryOffsetField, offset);
        dump.insert(dump.end(), pending.bytes.begin(), pending.bytes.end());
        dump.insert(dump.end(), pending.trailer.begin(), pending.trailer.end());
        for (const TrailerLink &link : pending.links) {
            // Link fields count from the stream's start and targets from the trailer's: a stream
            // at 100 with 40 bytes and target 16 stores 156.
            DumpBuilder_Put32(&dump, offset + link.field,
                              static_cast<uint32_t>(offset + pending.bytes.size() + link.target));
        }
    }
    return dump;
}

std::string DumpBuilder_CodeView(const std::array<uint8_t, 16> &guid, uint32_t age,
                                 std::string_view pdbName) {
    std::vector<uint8_t> record;
    append32(&record, kMinidumpCodeViewSignature);
    record.insert(record.end(), guid.begin(), guid.end());
    append32(&record, age);
    record.insert(record.end(), pdbName.begin(), pdbName.end());
    record.push_back(0);
    return std::string(record.begin(), record.end());
}

std::string DumpBuilder_ReadBack(FILE *file) {
    std::string text;
    // Going from writing to reading on an update stream needs a repositioning call between them,
    // which this is.
    rewind(file);
    char chunk[4096];
    size_t count = 0;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, count);
    }
    fclose(file);
    return text;
}

// Uses at(), so a field reaching past the end throws std::out_of_range instead of growing the
// vector.
void DumpBuilder_Put32(std::vector<uint8_t> *bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        bytes->at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t DumpBuilder_Read32(const std::vector<uint8_t> &bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--) {
        value = value << 8 | bytes.at(offset + i);
    }
    return value;
}

size_t DumpBuilder_EntryOffset(uint32_t index) {
    return kMinidumpHeaderSize + index * kMinidumpEntrySize;
}

// The index must be below the number of streams: stream bytes follow the directory directly and
// would be read as an entry.
size_t DumpBuilder_StreamOffset(const std::vector<uint8_t> &dump, uint32_t index) {
    return DumpBuilder_Read32(dump, DumpBuilder_EntryOffset(index) + kMinidumpEntryOffsetField);
}
