// The report: its sections in order, each missing stream said plainly, and the dump's text shown
// without passing control characters to the terminal.
#include "tools/plixdump/report.h"

#include <gtest/gtest.h>

namespace {

using namespace std::literals;

// The text fields are views, which is fine here because string literals live as long as the
// program. The last module has a lower base than the one before it, so the expected table also
// shows that modules keep the order of the list and are not sorted.
Minidump fullDump() {
    Minidump dump;
    dump.comment = "Panic: diag child 7\nplixglhelper64 1.0.0.0 build 1001\n";
    dump.exception = MinidumpException{0xCAFEBABE, 264, 0x180001234};
    dump.logTail = "line one\nline two\n";
    dump.modules = std::vector<MinidumpModule>{
        {0x140000000, 0x79000, std::nullopt, "Z:\\bin\\diag_child.exe"},
        {0x180000000, 0x77000, std::array<uint16_t, 4>{1, 0, 0, 0}, "Z:\\bin\\plixglhelper64.dll"},
        {0x7b000000, 0x5e5000, std::array<uint16_t, 4>{65535, 65535, 65535, 65535},
         "C:\\windows\\system32\\long.dll"},
    };
    dump.threadCount = 4;
    return dump;
}

// 0x180001234 lies 0x1234 into the second image, hence the module and offset on the exception
// line. Bases are padded to 16 digits and sizes to 8. A version wider than its column, like the
// one with four times 65535, pushes the name to the right but keeps two spaces before it.
TEST(ReportFormat, EverySectionInOrder) {
    EXPECT_EQ(Report_Format(fullDump()),
              "comment:\n"
              "Panic: diag child 7\n"
              "plixglhelper64 1.0.0.0 build 1001\n"
              "exception: code 0xcafebabe, thread 264, address 0x180001234 = "
              "plixglhelper64.dll+0x1234\n"
              "log tail: 2 lines, 18 bytes\n"
              "line one\n"
              "line two\n"
              "modules: 3 (base, size, file version, name)\n"
              "  0x0000000140000000  0x00079000  -                 Z:\\bin\\diag_child.exe\n"
              "  0x0000000180000000  0x00077000  1.0.0.0           Z:\\bin\\plixglhelper64.dll\n"
              "  0x000000007b000000  0x005e5000  65535.65535.65535.65535  "
              "C:\\windows\\system32\\long.dll\n"
              "threads: 4\n");
}

// Each of the five sections leaves a line even when its stream is absent, so a reader can tell a
// missing stream from a report that was cut short.
TEST(ReportFormat, MissingStreamsAreSaidPlainly) {
    EXPECT_EQ(Report_Format(Minidump{}),
              "no comment\nno exception\nno log tail\nno module list\nno thread list\n");
}

TEST(ReportFormat, ExceptionLine) {
    struct Case {
        const char *what;
        std::optional<std::vector<MinidumpModule>> modules;
        uint64_t address;
        std::string line;
    };
    // The first two names show that the folder is dropped at a backslash or a slash alike. The
    // images have gaps between them, and 0x11000 is the first address after the first one.
    const std::vector<MinidumpModule> modules = {
        {0x10000, 0x1000, std::nullopt, "C:\\windows\\system32\\kernelbase.dll"},
        {0x20000, 0x1000, std::nullopt, "/usr/lib/wine/ntdll.so"},
        {0x30000, 0x1000, std::nullopt, "bare.dll"},
    };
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
        dump.exception = MinidumpException{0xC0000005, 9, c.address};
        dump.modules = c.modules;
        std::string report = Report_Format(dump);
        // The line feeds on both sides make this match a whole line, so extra text at the end
        // fails. The one in front is there because "no comment" precedes the exception.
        EXPECT_NE(report.find("\n" + c.line + "\n"), std::string::npos) << c.what << "\n" << report;
    }
}

// The report's text between its first line and the line that follows the log tail's block.
std::string logBlock(std::string_view stored) {
    Minidump dump;
    dump.logTail = stored;
    std::string report = Report_Format(dump);
    // The dump has no comment and no modules, so the first "log tail" is the heading and "no
    // module list" is the next section. Stored text that contains the latter phrase would end the
    // block too early.
    size_t start = report.find("log tail");
    return report.substr(start, report.find("no module list") - start);
}

TEST(ReportFormat, TextBlocks) {
    struct Case {
        const char *what;
        std::string_view stored;
        std::string shown;
    };
    // A last line without a line feed counts as a line and is given one, so "a\nb" shows as 2
    // lines although 3 bytes are stored. The byte count is that of the stored text, not the shown
    // one: the escape sequence counts 9 bytes, though its first byte takes four characters on
    // screen. Tab, CR and bytes from 0x80 up pass through.
    const Case cases[] = {
        {"empty", "", "log tail: 0 lines, 0 bytes\n"},
        {"one byte", "x", "log tail: 1 line, 1 byte\nx\n"},
        {"no final line feed", "a\nb", "log tail: 2 lines, 3 bytes\na\nb\n"},
        {"CR LF and tab kept", "a\r\n\tb\r\n", "log tail: 2 lines, 7 bytes\na\r\n\tb\r\n"},
        {"escape sequence", "\x1b[31mred\n", "log tail: 1 line, 9 bytes\n\\x1b[31mred\n"},
        {"zero and delete", "a\0b\x7f\n"sv, "log tail: 1 line, 5 bytes\na\\x00b\\x7f\n"},
        {"UTF-8 kept", "caf\xc3\xa9\n", "log tail: 1 line, 6 bytes\ncaf\xc3\xa9\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(logBlock(c.stored), c.shown) << c.what;
    }
}

TEST(ReportFormat, CommentAndNamesAreShownLikeTheLog) {
    Minidump dump;
    dump.comment = "Panic: \x1b]0;title\x07";
    dump.modules = std::vector<MinidumpModule>{{0x1000, 0x1000, std::nullopt, "a\x1b.dll"}};
    std::string report = Report_Format(dump);
    EXPECT_NE(report.find("comment:\nPanic: \\x1b]0;title\\x07\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  a\\x1b.dll\n"), std::string::npos) << report;
    // Searches the entire report, so a raw escape byte that slipped through in any section fails
    // the test, not only in the two places checked above.
    EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
}

}  // namespace
