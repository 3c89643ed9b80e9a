// The parser on dumps composed for each case: what it reads from each stream, and one line naming
// the problem for every way a file can fail to be a whole minidump.
#include "tools/plixdump/minidump.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "glhelper/plixglhelper.h"
#include "tests/plixdump/dump_builder.h"

namespace {

using namespace std::literals;

// The parse of a copy of exactly the file's size, so that a read past its end is one that ASan
// sees; the copy lives as long as the views into it.
struct Parsed {
    // Declared before dump, so it is destroyed after it: members go in reverse order, and the
    // views in dump are gone before the bytes they point into.
    std::unique_ptr<uint8_t[]> bytes;
    bool ok;
    Minidump dump;
    // Has its text when ok is false. The tests stream it into their assertion on ok, so an
    // unexpected refusal shows its reason.
    std::string problem;
};

// Returning or moving a Parsed hands over the pointer to the heap block, not the block itself, so
// the views that Minidump_Parse stored in dump stay valid. An empty file works too: it becomes an
// array of length zero and an empty span.
Parsed parse(const std::vector<uint8_t> &file) {
    Parsed parsed = {};
    parsed.bytes = std::make_unique<uint8_t[]>(file.size());
    std::copy(file.begin(), file.end(), parsed.bytes.get());
    parsed.ok = Minidump_Parse(std::span<const uint8_t>(parsed.bytes.get(), file.size()),
                               &parsed.dump, &parsed.problem);
    return parsed;
}

// One module without a file version and one with it, so both outcomes are covered. The lengths of
// these names also fix the numbers in kDamages: the names begin at offset 264, after 44 bytes of
// header and directory and a 220-byte list, and the file ends at 392. A changed path changes those
// expected lines.
const std::vector<TestModule> kTwoModules = {
    {0x140000000, 0x79000, u"Z:\\build\\bin\\diag_child.exe", std::nullopt},
    {0x180000000, 0x77000, u"Z:\\build\\bin\\plixglhelper64.dll",
     std::array<uint16_t, 4>{1, 0, 0, 0}},
};

// The sv suffix on the comment carries its closing zero into the file, and the parsed comment must
// come back without it. Thread 264 raised the exception but is not in the list, where the third
// thread has id 102: the parser does not demand that the two agree.
TEST(MinidumpParse, ReadsEachStreamItShows) {
    std::vector<uint8_t> file = DumpBuilder()
                                    .comment("Panic: boom\nbanner\n\0"sv)
                                    .exception(0xCAFEBABE, 264, 0x180001234)
                                    .logTail("line 1\nline 2\n")
                                    .modules(kTwoModules)
                                    .threads(3)
                                    .build();
    Parsed parsed = parse(file);
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    EXPECT_EQ(parsed.dump.comment, "Panic: boom\nbanner\n");
    ASSERT_TRUE(parsed.dump.exception);
    EXPECT_EQ(parsed.dump.exception->code, 0xCAFEBABEu);
    EXPECT_EQ(parsed.dump.exception->threadId, 264u);
    EXPECT_EQ(parsed.dump.exception->address, 0x180001234u);
    EXPECT_EQ(parsed.dump.logTail, "line 1\nline 2\n");
    ASSERT_TRUE(parsed.dump.modules);
    ASSERT_EQ(parsed.dump.modules->size(), 2u);
    const MinidumpModule &product = (*parsed.dump.modules)[1];
    EXPECT_EQ(product.base, 0x180000000u);
    EXPECT_EQ(product.size, 0x77000u);
    EXPECT_EQ(product.name, "Z:\\build\\bin\\plixglhelper64.dll");
    EXPECT_EQ(product.fileVersion, (std::array<uint16_t, 4>{1, 0, 0, 0}));
    EXPECT_EQ((*parsed.dump.modules)[0].fileVersion, std::nullopt);
    ASSERT_TRUE(parsed.dump.threads);
    ASSERT_EQ(parsed.dump.threads->size(), 3u);
    EXPECT_EQ((*parsed.dump.threads)[2].id, 102u);
}

// Sixteen different bytes, compared in their stored order: a parser that swapped or reordered any
// of them would fail the comparison with codeView->guid.
const std::array<uint8_t, 16> kGuid = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                       1,    2,    3,    4,    5,    6,    7,    8};

// Covers the parts that the simpler dump leaves out: registers, backtrace, system, process and a
// module's CodeView record. The values differ from one another, so a field read from its
// neighbour's place shows up as a wrong number.
TEST(MinidumpParse, ReadsTheFramesTheSystemAndTheProcess) {
    std::vector<uint8_t> file =
        DumpBuilder()
            .exceptionWithContext(0xCAFEBABE, 264, 0x180001234, 0x5A5A)
            .backtrace(264, 2, {0x180001000, 0x180002000, 0x140001000})
            .systemInfo(kMinidumpArchitectureAmd64, 4, 10, 0, 19045)
            .miscInfo(4242, 1700000000)
            .modules({{0x180000000, 0x77000, u"plixglhelper64.dll", std::nullopt, 0x6B36F972,
                       DumpBuilder_CodeView(kGuid, 3, "C:\\sym\\plixglhelper64.pdb")}})
            .build();
    // The time stamp lies in the file's header, not in a stream, so it is patched into the
    // finished bytes. This has to come before parse, which works on its own copy.
    DumpBuilder_Put32(&file, kMinidumpTimeDateStampField, 1800000000);
    Parsed parsed = parse(file);
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    EXPECT_EQ(parsed.dump.timeDateStamp, 1800000000u);
    ASSERT_TRUE(parsed.dump.exception && parsed.dump.exception->registers);
    const MinidumpRegisters &registers = *parsed.dump.exception->registers;
    // The list of registers starts with rax, which holds the last argument of
    // exceptionWithContext. The instruction pointer is looked up by name instead, wherever it
    // stands, and must equal the exception's address.
    EXPECT_EQ(registers.front(), (std::pair<std::string, uint64_t>{"rax", 0x5A5A}));
    EXPECT_NE(std::find(registers.begin(), registers.end(),
                        std::pair<std::string, uint64_t>{"rip", 0x180001234}),
              registers.end());
    ASSERT_TRUE(parsed.dump.backtrace);
    EXPECT_EQ(parsed.dump.backtrace->threadId, 264u);
    EXPECT_EQ(parsed.dump.backtrace->libraryFrames, 2u);
    EXPECT_EQ(parsed.dump.backtrace->frames,
              (std::vector<uint64_t>{0x180001000, 0x180002000, 0x140001000}));
    ASSERT_TRUE(parsed.dump.systemInfo);
    EXPECT_EQ(parsed.dump.systemInfo->processorCount, 4u);
    EXPECT_EQ(parsed.dump.systemInfo->buildNumber, 19045u);
    ASSERT_TRUE(parsed.dump.miscInfo);
    EXPECT_EQ(parsed.dump.miscInfo->processId, 4242u);
    EXPECT_EQ(parsed.dump.miscInfo->processCreateTime, 1700000000u);
    const MinidumpModule &module = parsed.dump.modules->at(0);
    EXPECT_EQ(module.timeDateStamp, 0x6B36F972u);
    ASSERT_TRUE(module.codeView);
    EXPECT_EQ(module.codeView->guid, kGuid);
    EXPECT_EQ(module.codeView->age, 3u);
    EXPECT_EQ(module.codeView->pdbName, "C:\\sym\\plixglhelper64.pdb");
}

// The last argument is the version. An unfamiliar version is not damage: the parse succeeds and
// keeps the number, but the three stored values are not taken for frames, since their layout is
// known for the other version alone.
TEST(MinidumpParse, BacktraceOfAnotherVersionHasNoFrames) {
    Parsed parsed = parse(DumpBuilder().backtrace(7, 2, {1, 2, 3}, 2).build());
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    ASSERT_TRUE(parsed.dump.backtrace);
    EXPECT_EQ(parsed.dump.backtrace->version, 2u);
    EXPECT_TRUE(parsed.dump.backtrace->frames.empty());
}

// The stream claims 5 library frames but holds 2 frames, so the count is cut to 2. Code that skips
// the library frames from the start of the list then stops at its end at the latest, with nothing
// left, instead of running past it.
TEST(MinidumpParse, LibraryFramesAreNeverMoreThanTheFrames) {
    Parsed parsed = parse(DumpBuilder().backtrace(7, 5, {1, 2}).build());
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    EXPECT_EQ(parsed.dump.backtrace->libraryFrames, 2u);
}

// A log stream longer than the product's tail capacity: its last 64 KiB are read, and its whole
// place is kept for --log.
TEST(MinidumpParse, LongLogStreamIsReadFromItsEnd) {
    // The first line is 11 bytes and the run of x fills the shown size exactly, so the text read
    // must begin right after the line feed. With 65536 bytes shown, the stream has 65547: one byte
    // too many or too few at the start would show.
    std::string stored = "first line\n" + std::string(kMinidumpTextShown, 'x');
    Parsed parsed = parse(DumpBuilder().logTail(stored).build());
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    EXPECT_EQ(parsed.dump.logTail, std::string(kMinidumpTextShown, 'x'));
    EXPECT_EQ(parsed.dump.logStream.size, stored.size());
}

// The optionals must stay unset rather than hold empty values, since a missing stream and an empty
// one are different findings: a comment stream of zero bytes gives a comment that is present and
// empty.
TEST(MinidumpParse, StreamsItDoesNotShowAreLeftAlone) {
    // A stream of a type plixdump does not know and an empty directory: nothing to show, nothing
    // wrong.
    for (const DumpBuilder &builder :
         {DumpBuilder(), DumpBuilder().stream(22, std::string(56, '\x01'))}) {
        Parsed parsed = parse(builder.build());
        ASSERT_TRUE(parsed.ok) << parsed.problem;
        EXPECT_FALSE(parsed.dump.comment);
        EXPECT_FALSE(parsed.dump.exception);
        EXPECT_FALSE(parsed.dump.logTail);
        EXPECT_FALSE(parsed.dump.modules);
        EXPECT_FALSE(parsed.dump.threads);
        EXPECT_FALSE(parsed.dump.backtrace);
    }
}

// Zeros after the text, one or several, are dropped, and so is whatever follows the first zero:
// "\0after" gives an empty comment. The cases with zeros need sv, because a plain literal turned
// into a string_view would end at the first zero and never put it into the file.
TEST(MinidumpParse, CommentEndsAtItsFirstZero) {
    struct Case {
        std::string_view stored;
        std::string_view shown;
    };
    const Case cases[] = {
        {"Panic: x", "Panic: x"},
        {"Panic: x\0"sv, "Panic: x"},
        {"Panic: x\0\0\0"sv, "Panic: x"},
        {"\0after"sv, ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> file = DumpBuilder().comment(c.stored).build();
        Parsed parsed = parse(file);
        ASSERT_TRUE(parsed.ok) << parsed.problem;
        EXPECT_EQ(parsed.dump.comment, c.shown) << "stored " << c.stored.size() << " bytes";
    }
}

// Unlike the comment, the log does not end at a zero. The carriage return, the zero, the byte 0xff
// and the missing last line feed must all come through, because --log promises the stored bytes.
TEST(MinidumpParse, LogTailIsKeptByteForByte) {
    const std::string_view stored = "a\r\nb\0c\xff\n no final line feed"sv;
    std::vector<uint8_t> file = DumpBuilder().logTail(stored).build();
    Parsed parsed = parse(file);
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    EXPECT_EQ(parsed.dump.logTail, stored);
}

// Two types are doubled, a text stream and a list, so the rule is checked for both: the later
// stream neither replaces the first nor adds to it. The thread count stays 1, not 5 or 6.
TEST(MinidumpParse, FirstStreamOfATypeCounts) {
    std::vector<uint8_t> file =
        DumpBuilder().logTail("first\n").logTail("second\n").threads(1).threads(5).build();
    Parsed parsed = parse(file);
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    EXPECT_EQ(parsed.dump.logTail, "first\n");
    EXPECT_EQ(parsed.dump.threads->size(), 1u);
}

// A pair is joined into one code point: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, four bytes in UTF-8. A surrogate without its partner becomes U+FFFD and takes nothing
// else with it, so the x beside it survives. A high surrogate at the end must not make the decoder
// look for a partner past the name.
TEST(MinidumpParse, ModuleNamesBecomeUtf8) {
    struct Case {
        const char *what;
        std::u16string utf16;
        std::string utf8;
    };
    const Case cases[] = {
        {"ASCII path", u"C:\\windows\\system32\\ntdll.dll", "C:\\windows\\system32\\ntdll.dll"},
        {"two-byte form", u"caf\u00e9.dll", "caf\xc3\xa9.dll"},
        {"three-byte form", u"\u20ac.dll", "\xe2\x82\xac.dll"},
        {"surrogate pair", u"\U0001F600.dll", "\xf0\x9f\x98\x80.dll"},
        {"high surrogate alone", std::u16string{0xD83D, u'x'}, "\xef\xbf\xbdx"},
        {"low surrogate alone", std::u16string{0xDE00, u'x'}, "\xef\xbf\xbdx"},
        {"high surrogate last", std::u16string{u'x', 0xD83D}, "x\xef\xbf\xbd"},
        {"empty", u"", ""},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> file = DumpBuilder().modules({{0x1000, 0x1000, c.utf16, {}}}).build();
        Parsed parsed = parse(file);
        ASSERT_TRUE(parsed.ok) << c.what << ": " << parsed.problem;
        EXPECT_EQ((*parsed.dump.modules)[0].name, c.utf8) << c.what;
    }
}

// The name "ab" takes 4 bytes of UTF-16. With its length set to 3, one whole unit is left and half
// of another, which must be dropped, not completed with the byte that follows.
TEST(MinidumpParse, OddNameLengthLeavesTheLastByte) {
    std::vector<uint8_t> file = DumpBuilder().modules({{0x1000, 0x1000, u"ab", {}}}).build();
    size_t record = DumpBuilder_StreamOffset(file, 0) + kMinidumpCountSize;
    // The module's name field holds a file offset, and at that offset stands the length in bytes,
    // ahead of the characters. So the field is read first, and the length is then patched where it
    // points.
    uint32_t name = DumpBuilder_Read32(file, record + kMinidumpModuleNameField);
    DumpBuilder_Put32(&file, name, 3);
    Parsed parsed = parse(file);
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    EXPECT_EQ((*parsed.dump.modules)[0].name, "a");
}

// An image covers its base up to, but not including, base + size: 0x10FFF is still low.dll and
// 0x11000 already next.dll. A size of zero covers nothing, not even its base. The top image ends
// at 2^64, where base + size wraps to 0, so a plain comparison with the end would miss its last
// byte.
TEST(MinidumpModuleAt, AddressInsideAnImageOnly) {
    Minidump dump;
    dump.modules = std::vector<MinidumpModule>{
        {.base = 0x10000, .size = 0x1000, .name = "low.dll"},
        {.base = 0x11000, .size = 0x2000, .name = "next.dll"},
        {.base = 0x20000, .size = 0, .name = "empty.dll"},
        {.base = 0xFFFFFFFFFFFFF000, .size = 0x1000, .name = "top.dll"},
    };
    struct Case {
        uint64_t address;
        const char *module;  // null: none
    };
    const Case cases[] = {
        {0xFFFF, nullptr},     {0x10000, "low.dll"},
        {0x10FFF, "low.dll"},  {0x11000, "next.dll"},
        {0x12FFF, "next.dll"}, {0x13000, nullptr},
        {0x20000, nullptr},    {0xFFFFFFFFFFFFFFFF, "top.dll"},
    };
    for (const Case &c : cases) {
        const MinidumpModule *module = Minidump_ModuleAt(dump, c.address);
        // EXPECT_STREQ takes two null pointers as equal and a null and a string as different, so
        // the cases without a module need no branch of their own.
        EXPECT_STREQ(module ? module->name.c_str() : nullptr, c.module) << std::hex << c.address;
    }
    // A dump without a module list differs from one whose list has no match, but the answer is the
    // same null.
    EXPECT_EQ(Minidump_ModuleAt(Minidump{}, 0x10000), nullptr);
}

// One way to damage a dump, and the start of the line that must name it.
struct Damage {
    const char *what;
    // A function rather than the bytes, so each file is built when its turn comes. Some of them
    // exceed 16 MiB and would otherwise all be in memory from program start to end.
    std::function<std::vector<uint8_t>()> file;
    // Compared as a prefix. Some cases stop early, for instance at "ends past", where the rest of
    // the line would only repeat numbers that other cases check in full.
    std::string problem;
};

// Changes one 32-bit field in the directory entry of stream `index` and leaves the stream's own
// bytes alone, so that the entry and the file disagree.
std::vector<uint8_t> withEntryField(std::vector<uint8_t> file, uint32_t index, size_t field,
                                    uint32_t value) {
    DumpBuilder_Put32(&file, DumpBuilder_EntryOffset(index) + field, value);
    return file;
}

// The count is the first field of a list stream. The entry's size stays as it was, so the count
// claims records that the stream does not have.
std::vector<uint8_t> withListCount(std::vector<uint8_t> file, uint32_t count) {
    DumpBuilder_Put32(&file, DumpBuilder_StreamOffset(file, 0), count);
    return file;
}

// Hands `change` the position of the module's name field. That field holds the offset of the name,
// so `change` can redirect the name by writing there, or damage the name itself by reading the
// field and following it. For module 1 the record begins at 44 + 4 + 108 = 156.
std::vector<uint8_t> withModuleName(
    std::vector<uint8_t> file, uint32_t module,
    const std::function<void(std::vector<uint8_t> *, size_t)> &change) {
    size_t record =
        DumpBuilder_StreamOffset(file, 0) + kMinidumpCountSize + module * kMinidumpModuleSize;
    change(&file, record + kMinidumpModuleNameField);
    return file;
}

std::vector<uint8_t> bytesOf(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// 52 bytes: a 32-byte header, one 12-byte directory entry and 8 bytes of text at offset 44. The
// expected lines below count on these numbers.
std::vector<uint8_t> oneComment() { return DumpBuilder().comment("Panic: x").build(); }

std::vector<uint8_t> twoModules() { return DumpBuilder().modules(kTwoModules).build(); }

// A 32-bit field of the first stream, at `field` from its start.
std::vector<uint8_t> withStreamField(std::vector<uint8_t> file, size_t field, uint32_t value) {
    DumpBuilder_Put32(&file, DumpBuilder_StreamOffset(file, 0) + field, value);
    return file;
}

// 96 bytes: the stream at offset 44 has a 4-byte count and one 48-byte record.
std::vector<uint8_t> oneThread() { return DumpBuilder().threads(1).build(); }

const Damage kDamages[] = {
    {"empty file", [] { return std::vector<uint8_t>(); },
     "not a minidump: 0 bytes, less than the 32-byte header"},
    {"signature and less than a header", [] { return bytesOf("MDMP\x93\xa7\0\0\1\0"sv); },
     "truncated: 10 bytes, less than the 32-byte header"},
    {"another format", [] { return bytesOf(std::string("PK\3\4") + std::string(60, 'z')); },
     "not a minidump: the file begins with 0x04034b50, not \"MDMP\""},
    {"directory past the end",
     [] {
         std::vector<uint8_t> file = oneComment();
         DumpBuilder_Put32(&file, kMinidumpDirectoryField, 4096);
         return file;
     },
     "the stream directory (12 bytes at offset 4096) ends past the end of the file (52 bytes)"},
    {"stream count beyond any file",
     [] {
         // The size of the directory must be worked out in 64 bits. In 32 bits, 0xFFFFFFFF * 12
         // would wrap to 4294967284, and adding the offset 32 would wrap again to 20, which seems
         // to lie inside the file.
         std::vector<uint8_t> file = oneComment();
         DumpBuilder_Put32(&file, kMinidumpStreamCountField, 0xFFFFFFFF);
         return file;
     },
     "the stream directory (51539607540 bytes at offset 32)"},
    {"stream offset past the end",
     [] { return withEntryField(oneComment(), 0, kMinidumpEntryOffsetField, 53); },
     "stream #0 (type 0xa, 8 bytes at offset 53) ends past the end of the file (52 bytes)"},
    {"stream one byte too long",
     [] { return withEntryField(oneComment(), 0, kMinidumpEntrySizeField, 9); },
     "stream #0 (type 0xa, 9 bytes at offset 44) ends past"},
    {"stream wrapping 32 bits",
     [] {
         // 0xFFFFFFF0 + 0x20 is 16 in 32 bits, well inside the 52 bytes. Only a sum in 64 bits
         // shows that the stream ends outside.
         return withEntryField(
             withEntryField(oneComment(), 0, kMinidumpEntryOffsetField, 0xFFFFFFF0), 0,
             kMinidumpEntrySizeField, 0x20);
     },
     "stream #0 (type 0xa, 32 bytes at offset 4294967280) ends past"},
    {"unshown stream outside",
     [] {
         // The bounds are checked for a stream whatever its type, so damage to one that the report
         // does not show is still refused.
         return withEntryField(DumpBuilder().stream(5, "abcd").build(), 0, kMinidumpEntrySizeField,
                               400);
     },
     "stream #0 (type 0x5, 400 bytes at offset 44) ends past"},
    {"short exception stream",
     [] {
         return withEntryField(DumpBuilder().exception(1, 2, 3).build(), 0, kMinidumpEntrySizeField,
                               167);
     },
     "the exception stream has 167 bytes, fewer than its 168-byte record"},
    {"module list without its count",
     [] { return withEntryField(twoModules(), 0, kMinidumpEntrySizeField, 3); },
     "the module list stream has 3 bytes, too few for its count"},
    {"more modules than the stream holds", [] { return withListCount(twoModules(), 3); },
     "the module list stream counts 3 entries in 328 bytes, but has 220"},
    {"module count beyond any file", [] { return withListCount(twoModules(), 0xFFFFFFFF); },
     "the module list stream counts 4294967295 entries in 463856467864 bytes"},
    {"more threads than the stream holds",
     [] { return withListCount(DumpBuilder().threads(2).build(), 3); },
     "the thread list stream counts 3 entries in 148 bytes, but has 100"},
    {"module name outside",
     [] {
         return withModuleName(twoModules(), 1, [](std::vector<uint8_t> *file, size_t field) {
             // The offset 389 is inside the file, but the 4-byte length that must stand there
             // would end at 393, one byte past the end.
             DumpBuilder_Put32(file, field, static_cast<uint32_t>(file->size() - 3));
         });
     },
     "module #1's name (offset 389) ends past the end of the file (392 bytes)"},
    {"module name longer than the file",
     [] {
         return withModuleName(twoModules(), 0, [](std::vector<uint8_t> *file, size_t field) {
             // Follows the field to the name at 264 and replaces its length. The characters begin
             // 4 bytes later, hence the 268 in the message.
             DumpBuilder_Put32(file, DumpBuilder_Read32(*file, field), 0xFFFFFFFE);
         });
     },
     "module #0's name (4294967294 bytes at offset 268) ends past"},
    {"module names sharing their bytes",
     [] {
         // Both names at the first record, whose base's low half (300) is then their length.
         std::vector<uint8_t> file = twoModules();
         // The first record is at 48, so a name there has its 300 bytes from 52 to 352 and fits in
         // the file. Each name passes alone, and it is their sum, 600, that exceeds 392. Without a
         // limit on the sum, a small file with many modules could make the parser produce far more
         // text than it holds.
         size_t firstRecord = DumpBuilder_StreamOffset(file, 0) + kMinidumpCountSize;
         DumpBuilder_Put32(&file, firstRecord, 300);
         for (uint32_t module = 0; module < 2; module++) {
             DumpBuilder_Put32(
                 &file, firstRecord + module * kMinidumpModuleSize + kMinidumpModuleNameField,
                 static_cast<uint32_t>(firstRecord));
         }
         return file;
     },
     "module #1's name brings the names to 600 bytes, more than the file has (392)"},
    {"thread's stack outside",
     [] {
         // The added 8 skips the stack's start address and reaches its size. The offset remains 0,
         // so the range from 0 to 256 is compared with a 96-byte file.
         return withStreamField(oneThread(), kMinidumpCountSize + kMinidumpThreadStackField + 8,
                                0x100);
     },
     "thread #0's stack (256 bytes at offset 0) ends past the end of the file (96 bytes)"},
    {"thread's context outside",
     [] {
         // The size is left at 0 and only the offset is changed: an empty range must still lie
         // within the file.
         return withStreamField(oneThread(), kMinidumpCountSize + kMinidumpThreadContextField + 4,
                                0xFFFFFFFF);
     },
     "thread #0's context (0 bytes at offset 4294967295) ends past"},
    {"exception's context outside",
     [] {
         std::vector<uint8_t> file = DumpBuilder().exceptionWithContext(1, 2, 3, 4).build();
         return withStreamField(file, kMinidumpExceptionContextField, 0x10000);
     },
     "the exception's context (65536 bytes at offset"},
    {"more frames than the backtrace holds",
     [] {
         // The frame count is at byte 8 of the stream. Three frames need 16 + 3 * 8 = 40 bytes,
         // and the stream has 32.
         return withStreamField(DumpBuilder().backtrace(1, 0, {1, 2}).build(), 8, 3);
     },
     "the backtrace stream counts 3 frames in 40 bytes, but has 32"},
    {"backtrace without its header",
     [] { return DumpBuilder().stream(PLIXGLHELPER_DUMP_BACKTRACE_STREAM, "abc").build(); },
     "the backtrace stream has 3 bytes, fewer than its 16-byte header"},
    {"more frames than plixdump reads",
     [] {
         // The backtrace's entry stretched over the unread stream after it.
         std::vector<uint8_t> file =
             DumpBuilder()
                 .backtrace(1, 0, {})
                 .stream(kMinidumpMemoryListStream, std::string(kMinidumpMostRead, '\0'))
                 .build();
         // Room for 2097152 frames, so the count of 2097151 fits the stream and the file. What
         // refuses it is the limit alone: 16 + 2097150 * 8 is exactly 16777216 bytes, and one more
         // frame goes over.
         DumpBuilder_Put32(&file, DumpBuilder_EntryOffset(0) + kMinidumpEntrySizeField,
                           16 + kMinidumpMostRead);
         return withStreamField(file, 8, 2097151);
     },
     "the backtrace stream counts 2097151 frames, more than plixdump reads (2097150)"},
    {"list stream larger than plixdump reads",
     [] {
         // One byte over the limit. The stream lies wholly inside the file, so the bounds check
         // has nothing to object to and the size limit has to catch it.
         return DumpBuilder()
             .stream(kMinidumpThreadListStream, std::string(kMinidumpMostRead + 1, '\0'))
             .build();
     },
     "the thread list stream has 16777217 bytes, more than plixdump reads (16777216)"},
};

TEST(MinidumpParse, DamageIsNamedInOneLine) {
    for (const Damage &damage : kDamages) {
        Parsed parsed = parse(damage.file());
        EXPECT_FALSE(parsed.ok) << damage.what;
        EXPECT_EQ(parsed.problem.substr(0, damage.problem.size()), damage.problem) << damage.what;
        // The command prints the problem as one line of its own, so a line feed inside it would
        // break that form.
        EXPECT_EQ(parsed.problem.find('\n'), std::string::npos) << damage.what;
    }
}

// The last stream added is the log, so the file's last byte belongs to something the parser
// checks, and even a cut of one byte must be noticed. A stream that a cut could shorten without a
// refusal would make this fail at that size.
TEST(MinidumpParse, EveryShorterPrefixIsRefused) {
    std::vector<uint8_t> file = DumpBuilder()
                                    .comment("Panic: x")
                                    .exception(0xCAFEBABE, 7, 0x1234)
                                    .modules(kTwoModules)
                                    .threads(2)
                                    .logTail("last line\n")
                                    .build();
    // The whole file must pass first. Otherwise the refusals below could come from a fault in the
    // composed dump instead of from the cut.
    ASSERT_TRUE(parse(file).ok);
    for (size_t size = 0; size < file.size(); size++) {
        Parsed parsed = parse(std::vector<uint8_t>(file.begin(), file.begin() + size));
        EXPECT_FALSE(parsed.ok) << size << " of " << file.size() << " bytes";
        EXPECT_FALSE(parsed.problem.empty()) << size;
    }
}

}  // namespace
