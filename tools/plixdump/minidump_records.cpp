// The platform's streams: the exception with its context, the thread and module lists, the system
// and the process. Every location inside a record is checked against the file before it is used.
#include <algorithm>
#include <utility>

#include "tools/plixdump/minidump_internal.h"
#include "tools/plixdump/text.h"

namespace {

using Bytes = std::span<const uint8_t>;

// One row of a context table: the name shown, where the value starts in the context and how many
// bytes it takes. The rows' order is the order of the output, so it need not follow the offsets. A
// row must end inside the size that readRegisters reads for its table; the furthest ones end at
// 256 of 1232 bytes and at 200 of 716.
struct Register {
    const char *name;
    size_t offset;
    size_t width;
};

// CONTEXT of a 64-bit process: the general registers, then the instruction pointer and flags.
constexpr Register kAmd64Registers[] = {
    {"rax", 0x78, 8}, {"rbx", 0x90, 8}, {"rcx", 0x80, 8},    {"rdx", 0x88, 8}, {"rsi", 0xA8, 8},
    {"rdi", 0xB0, 8}, {"rbp", 0xA0, 8}, {"rsp", 0x98, 8},    {"r8", 0xB8, 8},  {"r9", 0xC0, 8},
    {"r10", 0xC8, 8}, {"r11", 0xD0, 8}, {"r12", 0xD8, 8},    {"r13", 0xE0, 8}, {"r14", 0xE8, 8},
    {"r15", 0xF0, 8}, {"rip", 0xF8, 8}, {"eflags", 0x44, 4},
};

// CONTEXT of a 32-bit process.
constexpr Register kX86Registers[] = {
    {"eax", 0xB0, 4}, {"ebx", 0xA4, 4}, {"ecx", 0xAC, 4}, {"edx", 0xA8, 4}, {"esi", 0xA0, 4},
    {"edi", 0x9C, 4}, {"ebp", 0xB4, 4}, {"esp", 0xC4, 4}, {"eip", 0xB8, 4}, {"eflags", 0xC0, 4},
};

// The size comes first and the offset four bytes later, as in a directory entry. With the
// exception's context at field 160, the size is read at 160 and the offset at 164, which ends
// exactly at the 168-byte stream.
MinidumpLocation locationAt(Bytes record, size_t field) {
    return MinidumpLocation{Minidump_Read32(record, field), Minidump_Read32(record, field + 4)};
}

// A block that a record names must lie inside the file, whether or not plixdump reads it.
bool checkInside(const MinidumpStream &stream, MinidumpLocation location, const std::string &what) {
    uint64_t fileSize = stream.source->size();
    // Compares by subtraction, since a sum of the two 32-bit fields could wrap and pass. The first
    // test keeps the subtraction from going below zero. In a file of 1000 bytes, 200 bytes at
    // offset 900 fail because only 100 are left, while an empty block at offset 1000 passes.
    if (location.offset <= fileSize && location.size <= fileSize - location.offset) {
        return true;
    }
    return Minidump_Fail(stream.problem, what + " (" + Text_Decimal(location.size) +
                                             " bytes at offset " + Text_Decimal(location.offset) +
                                             ") ends past the end of the file (" +
                                             Text_Decimal(fileSize) + " bytes)");
}

// The registers of a context whose size is at least a known processor's; the size says which.
bool readRegisters(const MinidumpStream &stream, MinidumpLocation context, const std::string &what,
                   std::optional<MinidumpRegisters> *registers) {
    if (!checkInside(stream, context, what)) {
        return false;
    }
    std::span<const Register> layout;
    // The larger size is tested first, because a 64-bit context would also pass the 32-bit test.
    // From 1232 bytes on the 64-bit table applies, from 716 to 1231 the 32-bit one, and below 716
    // neither.
    if (context.size >= kMinidumpContextAmd64Size) {
        layout = kAmd64Registers;
    } else if (context.size >= kMinidumpContextX86Size) {
        layout = kX86Registers;
    } else {
        // An unknown context is no failure: the registers stay unset and the rest of the exception
        // is still kept.
        return true;
    }
    MinidumpBytes bytes;
    // Only the known part of the context is read, so a record that claims a huge context costs no
    // more memory than a plain one.
    size_t known =
        layout.data() == kAmd64Registers ? kMinidumpContextAmd64Size : kMinidumpContextX86Size;
    if (!Minidump_ReadBlock(stream, context.offset, known, what, &bytes)) {
        return false;
    }
    MinidumpRegisters values;
    for (const Register &reg : layout) {
        // A four-byte register is widened with zeros, so 0xFFFFFFFF stays 0xFFFFFFFF in the 64-bit
        // value.
        uint64_t value = reg.width == 8 ? Minidump_Read64(bytes, reg.offset)
                                        : Minidump_Read32(bytes, reg.offset);
        values.emplace_back(reg.name, value);
    }
    *registers = std::move(values);
    return true;
}

// A list stream: a 32-bit count, then that many records of one size, the whole read at once.
bool readList(const MinidumpStream &stream, const char *what, size_t recordSize,
              MinidumpBytes *bytes, uint32_t *count) {
    // The checks run in a fixed order: room for the count, then the upper limit, then the read,
    // and only then the count itself. On success the callers may cut `count` records out of
    // `bytes` without checking again.
    uint32_t size = stream.location.size;
    std::string name = std::string("the ") + what + " stream";
    if (size < kMinidumpCountSize) {
        return Minidump_Fail(stream.problem,
                             name + " has " + Text_Decimal(size) + " bytes, too few for its count");
    }
    // Must come before the read, which takes memory for the whole stream at the size the file
    // claims.
    if (size > kMinidumpMostRead) {
        return Minidump_Fail(stream.problem, name + " has " + Text_Decimal(size) +
                                                 " bytes, more than plixdump reads (" +
                                                 Text_Decimal(kMinidumpMostRead) + ")");
    }
    if (!Minidump_ReadBlock(stream, stream.location.offset, size, name, bytes)) {
        return false;
    }
    *count = Minidump_Read32(*bytes, 0);
    // Worked out in 64 bits, since the product can exceed 32: 89478486 threads of 48 bytes make
    // 4294967328, which would wrap to 32 and seem to fit. Two threads need 4 + 96 = 100 bytes.
    uint64_t needed = kMinidumpCountSize + uint64_t{*count} * recordSize;
    // Bytes left over after the last record are accepted; only a stream too short for its count
    // fails.
    if (needed > size) {
        return Minidump_Fail(stream.problem, name + " counts " + Text_Decimal(*count) +
                                                 " entries in " + Text_Decimal(needed) +
                                                 " bytes, but has " + Text_Decimal(size));
    }
    return true;
}

std::optional<std::array<uint16_t, 4>> readFileVersion(Bytes module) {
    // Signature, structure version, then the file version's high and low halves.
    if (Minidump_Read32(module, kMinidumpFixedFileInfoField) != kMinidumpFixedFileInfoSignature) {
        return std::nullopt;
    }
    // Each 32-bit half packs two parts, the upper 16 bits first: 0x00010002 and 0x00030004 give 1,
    // 2, 3, 4.
    uint32_t mostSignificant = Minidump_Read32(module, kMinidumpFixedFileInfoField + 8);
    uint32_t leastSignificant = Minidump_Read32(module, kMinidumpFixedFileInfoField + 12);
    return std::array<uint16_t, 4>{
        static_cast<uint16_t>(mostSignificant >> 16), static_cast<uint16_t>(mostSignificant),
        static_cast<uint16_t>(leastSignificant >> 16), static_cast<uint16_t>(leastSignificant)};
}

}  // namespace

// An RSDS record: signature, GUID, age, then the PDB's name up to its zero. A record of another
// kind, or one too long to be a name, is passed over.
bool Minidump_ReadCodeView(const MinidumpStream &stream, MinidumpLocation location,
                           const std::string &what, std::optional<MinidumpCodeView> *codeView) {
    constexpr uint32_t kLongestRecord = 4096;
    // Comes before the size and kind tests, so a record that would be passed over still fails the
    // parse when it lies outside the file.
    if (!checkInside(stream, location, what)) {
        return false;
    }
    MinidumpBytes bytes;
    // A record of exactly 24 bytes is accepted and gives an empty name.
    if (location.size < kMinidumpCodeViewSize || location.size > kLongestRecord) {
        return true;
    }
    if (!Minidump_ReadBlock(stream, location.offset, location.size, what, &bytes)) {
        return false;
    }
    if (Minidump_Read32(bytes, 0) != kMinidumpCodeViewSignature) {
        return true;
    }
    // The age sits at 20, after the 4-byte signature and the 16 GUID bytes, which are copied in
    // stored order without swapping.
    MinidumpCodeView record{{}, Minidump_Read32(bytes, 20), {}};
    std::copy(bytes.begin() + 4, bytes.begin() + 20, record.guid.begin());
    std::string name(bytes.begin() + kMinidumpCodeViewSize, bytes.end());
    // Without a zero, find gives npos and substr keeps everything to the record's end. A 30-byte
    // record leaves six bytes for the name, so "a.pdb" and its zero fit.
    record.pdbName = name.substr(0, name.find('\0'));
    *codeView = std::move(record);
    return true;
}

namespace {

// `nameBytes` is carried from module to module, so the names are counted together and not one by
// one. On failure `module` may be half filled; the caller then drops the whole list.
bool readModule(const MinidumpStream &stream, Bytes record, uint32_t index, uint64_t *nameBytes,
                MinidumpModule *module) {
    std::string which = "module #" + Text_Decimal(index);
    module->base = Minidump_Read64(record, kMinidumpModuleBaseField);
    module->size = Minidump_Read32(record, kMinidumpModuleSizeField);
    module->checksum = Minidump_Read32(record, kMinidumpModuleChecksumField);
    module->timeDateStamp = Minidump_Read32(record, kMinidumpModuleTimeDateStampField);
    module->fileVersion = readFileVersion(record);
    return Minidump_ReadString(stream, Minidump_Read32(record, kMinidumpModuleNameField),
                               which + "'s name", nameBytes, &module->name) &&
           Minidump_ReadCodeView(stream, locationAt(record, kMinidumpModuleCodeViewField),
                                 which + "'s CodeView record", &module->codeView);
}

}  // namespace

bool Minidump_ReadException(const MinidumpStream &stream, Minidump *dump) {
    // A longer stream is fine: just its first 168 bytes are read.
    if (stream.location.size < kMinidumpExceptionStreamSize) {
        return Minidump_Fail(stream.problem,
                             "the exception stream has " + Text_Decimal(stream.location.size) +
                                 " bytes, fewer than its " +
                                 Text_Decimal(kMinidumpExceptionStreamSize) + "-byte record");
    }
    MinidumpBytes bytes;
    if (!Minidump_ReadBlock(stream, stream.location.offset, kMinidumpExceptionStreamSize,
                            "the exception stream", &bytes)) {
        return false;
    }
    // The values follow the struct's order, code before thread id, though the stream stores the
    // thread id first.
    MinidumpException exception{Minidump_Read32(bytes, kMinidumpExceptionCodeField),
                                Minidump_Read32(bytes, kMinidumpExceptionThreadField),
                                Minidump_Read64(bytes, kMinidumpExceptionAddressField),
                                std::nullopt};
    if (!readRegisters(stream, locationAt(bytes, kMinidumpExceptionContextField),
                       "the exception's context", &exception.registers)) {
        return false;
    }
    // Stored only once the context has been checked too, so a failure leaves dump->exception
    // untouched.
    dump->exception = std::move(exception);
    return true;
}

bool Minidump_ReadThreadList(const MinidumpStream &stream, Minidump *dump) {
    MinidumpBytes bytes;
    uint32_t count = 0;
    if (!readList(stream, "thread list", kMinidumpThreadSize, &bytes, &count)) {
        return false;
    }
    std::vector<MinidumpThread> threads;
    for (uint32_t i = 0; i < count; i++) {
        // Stays inside the block because readList has checked the count against the stream's size.
        // Record 1 starts at 4 + 48 = 52.
        Bytes record =
            Bytes(bytes).subspan(kMinidumpCountSize + i * kMinidumpThreadSize, kMinidumpThreadSize);
        std::string which = "thread #" + Text_Decimal(i);
        // The stack's 8-byte start address comes first, so its size and offset follow at 32 and
        // 36.
        MinidumpLocation stack = locationAt(record, kMinidumpThreadStackField + 8);
        // Neither block is read here; a thread whose stack or context runs past the file fails the
        // whole list.
        if (!checkInside(stream, stack, which + "'s stack") ||
            !checkInside(stream, locationAt(record, kMinidumpThreadContextField),
                         which + "'s context")) {
            return false;
        }
        threads.push_back(MinidumpThread{Minidump_Read32(record, 0),
                                         Minidump_Read64(record, kMinidumpThreadStackField),
                                         stack.size});
    }
    // A count of zero stores an empty list, which differs from the unset value of a dump without
    // this stream.
    dump->threads = std::move(threads);
    return true;
}

bool Minidump_ReadModuleList(const MinidumpStream &stream, Minidump *dump) {
    MinidumpBytes bytes;
    uint32_t count = 0;
    if (!readList(stream, "module list", kMinidumpModuleSize, &bytes, &count)) {
        return false;
    }
    // Sized in one step, which is safe because readList has bounded the count: 16 MiB hold at most
    // 155344 records of 108 bytes.
    std::vector<MinidumpModule> modules(count);
    uint64_t nameBytes = 0;
    for (uint32_t i = 0; i < count; i++) {
        Bytes record =
            Bytes(bytes).subspan(kMinidumpCountSize + i * kMinidumpModuleSize, kMinidumpModuleSize);
        if (!readModule(stream, record, i, &nameBytes, &modules[i])) {
            return false;
        }
    }
    dump->modules = std::move(modules);
    return true;
}

bool Minidump_ReadSystemInfo(const MinidumpStream &stream, Minidump *dump) {
    MinidumpBytes bytes;
    if (stream.location.size < kMinidumpSystemInfoSize) {
        return Minidump_Fail(stream.problem,
                             "the system info stream has " + Text_Decimal(stream.location.size) +
                                 " bytes, fewer than its " + Text_Decimal(kMinidumpSystemInfoSize));
    }
    if (!Minidump_ReadBlock(stream, stream.location.offset, kMinidumpSystemInfoSize,
                            "the system info stream", &bytes)) {
        return false;
    }
    constexpr size_t kVersion = kMinidumpSystemInfoVersionField;
    // The architecture takes two bytes at 0 and the processor count a single byte at 6; the four
    // version fields follow each other at 8, 12, 16 and 20.
    MinidumpSystemInfo info{Minidump_Read16(bytes, 0),
                            bytes[kMinidumpSystemInfoCountField],
                            Minidump_Read32(bytes, kVersion),
                            Minidump_Read32(bytes, kVersion + 4),
                            Minidump_Read32(bytes, kVersion + 8),
                            Minidump_Read32(bytes, kVersion + 12),
                            {}};
    // Offset 0, where the header lies, names no string.
    uint32_t servicePack = Minidump_Read32(bytes, kMinidumpSystemInfoServicePackField);
    uint64_t nameBytes = 0;
    if (servicePack != 0 && !Minidump_ReadString(stream, servicePack, "the service pack's name",
                                                 &nameBytes, &info.servicePack)) {
        return false;
    }
    dump->systemInfo = std::move(info);
    return true;
}

// Its fields count only where its flags say so; a shorter stream says nothing.
bool Minidump_ReadMiscInfo(const MinidumpStream &stream, Minidump *dump) {
    MinidumpBytes bytes;
    // Unlike the other readers, this one takes a short stream as success and stores a record with
    // both fields unset.
    if (stream.location.size < kMinidumpMiscInfoSize) {
        dump->miscInfo = MinidumpMiscInfo{};
        return true;
    }
    if (!Minidump_ReadBlock(stream, stream.location.offset, kMinidumpMiscInfoSize,
                            "the misc info stream", &bytes)) {
        return false;
    }
    // Each flag is tested by itself: 3 gives both fields, 2 gives the creation time without a
    // process id, and 0 leaves both unset, whatever bytes are stored there.
    uint32_t flags = Minidump_Read32(bytes, 4);
    MinidumpMiscInfo info;
    if (flags & kMinidumpMiscProcessId) {
        info.processId = Minidump_Read32(bytes, 8);
    }
    if (flags & kMinidumpMiscProcessTimes) {
        info.processCreateTime = Minidump_Read32(bytes, 12);
    }
    dump->miscInfo = info;
    return true;
}
