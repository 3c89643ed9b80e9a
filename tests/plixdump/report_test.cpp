// The report: its sections in order, each missing stream said plainly, and the dump's text shown
// without passing control characters to the terminal.
#include "tools/plixdump/report.h"

#include <gtest/gtest.h>

namespace {

using namespace std::literals;

// Builds a module whose timestamp is the same for each caller, so the code ids in the expected
// text differ only by size: 0x6B36F972 with size 0x79000 prints as 6B36F97279000, the timestamp in
// upper case and the size in lower case. Without a version the report shows a dash in that column.
MinidumpModule module(uint64_t base, uint32_t size, std::string name,
                      std::optional<std::array<uint16_t, 4>> version = std::nullopt) {
    return MinidumpModule{.base = base,
                          .size = size,
                          .timeDateStamp = 0x6B36F972,
                          .fileVersion = version,
                          .name = std::move(name)};
}

// Formats frames that the caller has chosen. The analysis holds a pointer to the dump, so the dump
// must outlive it. With the flag false and the symbol list empty, no "symbols of" lines appear in
// the text.
std::string report(const Minidump &dump, std::vector<Frame> frames) {
    DumpAnalysis analysis{&dump, std::move(frames), false, {}, ""};
    return Report_Format(analysis);
}

std::string report(const Minidump &dump) { return report(dump, Frames_Of(dump)); }

// The dump has each stream filled, with values chosen so that each one can be recognised in the
// report. The expected text of the first test depends on these exact numbers, so a change here
// must be carried over there.
Minidump fullDump() {
    Minidump dump;
    // Prints as 2027-01-01T01:28:42Z, 22 seconds after the process start in the misc info below,
    // so the two times on the process line cannot be swapped unnoticed.
    dump.timeDateStamp = 1798766922;
    dump.comment = "Panic: diag child 7\nplixglhelper64 1.0.0.0 build 1001\n";
    dump.exception = MinidumpException{0xCAFEBABE, 264, 0x180001234,
                                       MinidumpRegisters{{"rax", 0x10}, {"rbx", 0}, {"rip", 0xff}}};
    // Version 1, thread 264, two frames in the library's fatal path, then the addresses.
    // 0x180001010 less the module base 0x180000000 gives plixglhelper64.dll+0x1010, while 0x9000
    // lies in no module and prints as @0x9000.
    dump.backtrace = MinidumpBacktrace{1, 264, 2, {0x180001010, 0x180002020, 0x140001234, 0x9000}};
    dump.logTail = "line one\nline two\n";
    // The size equals the 18 bytes of the tail above, so the report prints no "the last of"
    // remark.
    dump.logStream = {18, 1000};
    dump.systemInfo = MinidumpSystemInfo{9, 4, 10, 0, 19045, 2, "Service Pack 1"};
    dump.miscInfo = MinidumpMiscInfo{4242, 1798766900};
    // The third module's version is 23 characters long, wider than its 16-character column. It
    // shows that an overlong version pushes the rest of its row to the right and is neither cut
    // nor joined to the code id.
    dump.modules = std::vector<MinidumpModule>{
        module(0x140000000, 0x79000, "Z:\\bin\\diag_child.exe"),
        module(0x180000000, 0x77000, "Z:\\bin\\plixglhelper64.dll",
               std::array<uint16_t, 4>{1, 0, 0, 0}),
        module(0x7b000000, 0x5e5000, "C:\\windows\\system32\\long.dll",
               std::array<uint16_t, 4>{65535, 65535, 65535, 65535}),
    };
    // The second thread has no stack bytes, and its row must still be listed, with a 0.
    dump.threads = std::vector<MinidumpThread>{{264, 0x11e000, 4096}, {300, 0x21e000, 0}};
    return dump;
}

TEST(ReportFormat, EverySectionInOrder) {
    // The whole text is compared, so the order of sections, the column widths and the line ends
    // are all fixed here.
    EXPECT_EQ(report(fullDump()),
              "comment:\n"
              "Panic: diag child 7\n"
              "plixglhelper64 1.0.0.0 build 1001\n"
              "exception: code 0xcafebabe, thread 264, address 0x180001234 = "
              "plixglhelper64.dll+0x1234\n"
              "registers of thread 264:\n"
              "  rax    0x0000000000000010  rbx    0x0000000000000000  rip    0x00000000000000ff\n"
              "backtrace: thread 264, 4 frames, the first 2 in the library's fatal path\n"
              "  #0  plixglhelper64.dll+0x1010\n"
              "  #1  plixglhelper64.dll+0x2020\n"
              "  #2  diag_child.exe+0x1234\n"
              "  #3  @0x9000\n"
              "log tail: 2 lines, 18 bytes\n"
              "line one\n"
              "line two\n"
              "system: Windows 10.0.19045 Service Pack 1, amd64, 4 processors\n"
              "process 4242, dump written 2027-01-01T01:28:42Z, process started "
              "2027-01-01T01:28:20Z\n"
              "modules: 3 (base, size, file version, code id, name)\n"
              "  0x0000000140000000  0x00079000  -                 6B36F97279000     "
              "Z:\\bin\\diag_child.exe\n"
              "  0x0000000180000000  0x00077000  1.0.0.0           6B36F97277000     "
              "Z:\\bin\\plixglhelper64.dll\n"
              "  0x000000007b000000  0x005e5000  65535.65535.65535.65535  6B36F9725e5000    "
              "C:\\windows\\system32\\long.dll\n"
              "threads: 2 (id, stack start, stack bytes in the dump)\n"
              "  264       0x000000000011e000  4096\n"
              "  300       0x000000000021e000  0\n");
}

TEST(ReportFormat, MissingStreamsAreSaidPlainly) {
    // The header's timestamp is printed even for an empty dump, where 0 becomes the start of 1970.
    // The process number and start time come from the misc info, so that line shrinks to the
    // written time alone.
    EXPECT_EQ(report(Minidump{}),
              "no comment\nno exception\nno backtrace\nno log tail\nno system info\n"
              "dump written 1970-01-01T00:00:00Z\nno module list\nno thread list\n");
}

TEST(ReportFormat, NamedFramesAndTheSymbolSearch) {
    Minidump dump = fullDump();
    std::vector<Frame> frames = Frames_Of(dump);
    // A symbol with a source file prints the function and then file:line. The parameters stay in
    // the report, unlike in the crash signature.
    frames[2].symbol = FrameSymbol{"`anonymous namespace'::panicOnce(int)", "tests/child.cpp", 48};
    // With an empty file name the line ends after the function, and the line number 0 is not
    // printed.
    frames[1].symbol = FrameSymbol{"Panic(char const*, ...)", "", 0};
    DumpAnalysis analysis{&dump, frames, true, {}, ""};
    // An entry points at a module inside the dump's own vector, so that vector must not change
    // while the analysis is in use. An entry carries either the path that was found or the reason
    // why none was, and the report prints whichever is set.
    analysis.symbols = {{&(*dump.modules)[0], "sym/diag_child.exe", ""},
                        {&(*dump.modules)[1], "", "no plixglhelper64.dll with code id X"}};
    std::string text = Report_Format(analysis);
    EXPECT_NE(text.find("  #1  plixglhelper64.dll+0x2020  Panic(char const*, ...)\n"
                        "  #2  diag_child.exe+0x1234  `anonymous namespace'::panicOnce(int)  "
                        "tests/child.cpp:48\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  symbols of diag_child.exe: sym/diag_child.exe\n"
                        "  symbols of plixglhelper64.dll: no plixglhelper64.dll with code id X\n"),
              std::string::npos)
        << text;
}

TEST(ReportFormat, BacktraceOfAnotherVersionIsSaidSo) {
    Minidump dump;
    // The version is the first field. With a 7 there the report prints only the version remark,
    // without a thread or a frame count.
    dump.backtrace = MinidumpBacktrace{7, 1, 0, {}};
    EXPECT_NE(report(dump).find("\nbacktrace: version 7, which this plixdump does not read\n"),
              std::string::npos);
}

TEST(ReportFormat, LongLogSaysHowMuchMoreItHolds) {
    Minidump dump;
    dump.logTail = "tail\n";
    // The stream holds 1073741824 bytes and the tail 5 of them, so 1073741824 - 5 = 1073741819 are
    // reported as not shown.
    dump.logStream = {1073741824, 4096};
    EXPECT_NE(report(dump).find("\nlog tail: 1 line, 5 bytes, the last of 1073741824 "
                                "(1073741819 more not shown; --log gives them all)\ntail\n"),
              std::string::npos);
}

TEST(ReportFormat, ExceptionLine) {
    struct Case {
        const char *what;
        std::optional<std::vector<MinidumpModule>> modules;
        uint64_t address;
        std::string line;
    };
    // The three images do not touch: the first covers 0x10000 to 0x10fff and the next begins at
    // 0x20000. Their names use backslashes, slashes and no folder at all, and only the last part
    // of each is printed.
    const std::vector<MinidumpModule> modules = {
        module(0x10000, 0x1000, "C:\\windows\\system32\\kernelbase.dll"),
        module(0x20000, 0x1000, "/usr/lib/wine/ntdll.so"),
        module(0x30000, 0x1000, "bare.dll"),
    };
    // The addresses test both ends of an image. 0x20000 is a base and gives +0x0, 0x30fff is the
    // last byte of its image and still belongs to it, and 0x11000 is one past the end of the first
    // image and belongs to none.
    const Case cases[] = {
        {"Windows path", modules, 0x10abc,
         "exception: code 0xc0000005, thread 9, address 0x10abc = kernelbase.dll+0xabc"},
        {"path with slashes", modules, 0x20000,
         "exception: code 0xc0000005, thread 9, address 0x20000 = ntdll.so+0x0"},
        {"name without a folder", modules, 0x30fff,
         "exception: code 0xc0000005, thread 9, address 0x30fff = bare.dll+0xfff"},
        {"between images", modules, 0x11000,
         "exception: code 0xc0000005, thread 9, address 0x11000, in no listed module"},
        {"no module list", std::nullopt, 0x10abc,
         "exception: code 0xc0000005, thread 9, address 0x10abc, in no listed module"},
    };
    for (const Case &c : cases) {
        Minidump dump;
        dump.exception = MinidumpException{0xC0000005, 9, c.address, std::nullopt};
        dump.modules = c.modules;
        std::string text = report(dump);
        // The line feeds on both sides make this a match of the whole line, so text added after
        // the offset would fail the case.
        EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << c.what << "\n" << text;
    }
}

// The report's text between its first line and the line that follows the log tail's block.
std::string logBlock(std::string_view stored) {
    Minidump dump;
    dump.logTail = std::string(stored);
    // The stream size is set to the length stored, which keeps the "the last of" remark out of the
    // block.
    dump.logStream = {static_cast<uint32_t>(stored.size()), 0};
    std::string text = report(dump);
    // The block ends where the line for the absent system info begins. The stored text must
    // therefore not contain that phrase, or the block would be cut short.
    size_t start = text.find("log tail");
    return text.substr(start, text.find("no system info") - start);
}

TEST(ReportFormat, TextBlocks) {
    struct Case {
        const char *what;
        std::string_view stored;
        std::string shown;
    };
    // The byte count is that of the stored text, not of what is shown: the escape sequence counts
    // as 9 bytes although its first byte prints as four characters. A last line without a line
    // feed still counts as a line and gets one. Bytes 0x80 to 0x9f are escaped when they stand
    // alone or form a C1 character, but kept inside other characters. The view literal keeps the
    // zero byte, and the split literal stops the hex escape from taking in the digits after it.
    const Case cases[] = {
        {"empty", "", "log tail: 0 lines, 0 bytes\n"},
        {"one byte", "x", "log tail: 1 line, 1 byte\nx\n"},
        {"no final line feed", "a\nb", "log tail: 2 lines, 3 bytes\na\nb\n"},
        {"CR LF and tab kept", "a\r\n\tb\r\n", "log tail: 2 lines, 7 bytes\na\r\n\tb\r\n"},
        {"escape sequence", "\x1b[31mred\n", "log tail: 1 line, 9 bytes\n\\x1b[31mred\n"},
        {"zero and delete", "a\0b\x7f\n"sv, "log tail: 1 line, 5 bytes\na\\x00b\\x7f\n"},
        {"UTF-8 kept", "caf\xc3\xa9\n", "log tail: 1 line, 6 bytes\ncaf\xc3\xa9\n"},
        {"C1 byte alone",
         "a\x9b"
         "31mb\n",
         "log tail: 1 line, 7 bytes\na\\x9b31mb\n"},
        {"C1 character", "a\xc2\x85z\n", "log tail: 1 line, 5 bytes\na\\xc2\\x85z\n"},
        {"C1 bytes inside characters kept", "\xc5\x91\xe2\x80\x9c\xc2\xa0\n",
         "log tail: 1 line, 8 bytes\n\xc5\x91\xe2\x80\x9c\xc2\xa0\n"},
        {"lead byte without its continuation", "\xe2\x80\n",
         "log tail: 1 line, 3 bytes\n\xe2\\x80\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(logBlock(c.stored), c.shown) << c.what;
    }
}

TEST(ReportFormat, CommentAndNamesAreShownLikeTheLog) {
    Minidump dump;
    dump.comment = "Panic: \x1b]0;title\x07";
    // The name holds both a plain escape byte and the two-byte C1 character, so it passes through
    // both rules for control characters.
    dump.modules = std::vector<MinidumpModule>{module(0x1000, 0x1000, "a\x1b\xc2\x9b.dll")};
    std::string text = report(dump);
    EXPECT_NE(text.find("comment:\nPanic: \\x1b]0;title\\x07\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  a\\x1b\\xc2\\x9b.dll\n"), std::string::npos) << text;
    // Searches the entire report, so a raw escape byte in any section fails the test, not just in
    // the two lines checked above.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

}  // namespace
