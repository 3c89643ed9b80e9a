// The crash signature: the panic text with what varies between processes taken out, the frames
// after the library's own up to the program's start, and the bound on its length.
#include "tools/plixdump/signature.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::literals;

TEST(SignatureText, WhatVariesIsTakenOut) {
    struct Case {
        const char *text;
        const char *signature;
    };
    // A digit run becomes N unless it follows a letter, which keeps x86 and v2. In 16384x8192 the
    // x joins two numbers, so both are replaced. The 0x prefix survives only when hex digits
    // follow it, hence "Nx without digits". A path goes together with the colon after it, and runs
    // of blanks and control characters shrink to one space.
    const Case cases[] = {
        {"diag child 7", "diag child N"},
        {"UploadTexture: 16384x8192 exceeds the device limit",
         "UploadTexture: NxN exceeds the device limit"},
        {"bad handle 0x1F4 in thread 4242", "bad handle 0xN in thread N"},
        {"plixglhelper64 x86 v2", "plixglhelper64 x86 v2"},
        {"version 1.0.0.0, build 1001", "version N.N.N.N, build N"},
        {"cannot open C:\\Users\\bob\\AppData\\x.log: error 5", "cannot open error N"},
        {"in /opt/driver/lib/gl.so at 0xdeadbeef", "in at 0xN"},
        {"tab\there  and\x1b[31m  spaces ", "tab here and [Nm spaces"},
        {"0x without digits", "Nx without digits"},
        {"C1 \xc2\x9b here", "C1 \\xc2\\x9b here"},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Signature_Text(c.text), c.signature) << c.text;
    }
}

// Frames point to these two modules, so they live at namespace scope and outlast each test's frame
// list.
const MinidumpModule kExe{.base = 0x140000000, .size = 0x10000, .name = "C:\\app\\app.exe"};
const MinidumpModule kDll{.base = 0x180000000, .size = 0x10000, .name = "Z:\\plixglhelper64.dll"};

// With a null module the offset is taken as the absolute address, which lets the cases place a
// frame outside every module or at address 0.
Frame unnamed(const MinidumpModule *module, uint64_t offset, bool library = false) {
    return Frame{module == nullptr ? offset : module->base + offset, module, library, std::nullopt};
}

// Leaves the library flag false, even for a frame in kDll, so such a frame is not skipped as one
// of the library's own.
Frame named(const MinidumpModule *module, uint64_t offset, const std::string &function) {
    Frame frame = unnamed(module, offset);
    frame.symbol = FrameSymbol{function, "src/file.cpp", 12};
    return frame;
}

Minidump panicDump(const char *comment) {
    Minidump dump;
    dump.comment = comment;
    return dump;
}

TEST(SignatureOf, FramesAfterTheLibrarysOwnUpToTheStart) {
    struct Case {
        const char *what;
        std::vector<Frame> frames;
        const char *signature;
    };
    // Frames flagged as the library's are skipped, then up to three are joined. The parameter list
    // and a trailing const are dropped, but the leading "(anonymous namespace)" stays although it
    // too is in parentheses. The frame that ends the walk is not printed itself, nor is anything
    // after it: main, BaseThreadInitThunk or address 0. A nonzero address outside every module
    // prints as "?" instead of ending the walk.
    const Case cases[] = {
        {"unnamed frames: module and offset",
         {unnamed(&kDll, 0x10, true), unnamed(&kDll, 0x20, true), unnamed(&kExe, 0x1234),
          unnamed(&kExe, 0x2345)},
         "panic: fault N | app.exe@0x1234 | app.exe@0x2345"},
        {"named frames: the function without parameters, offset or file",
         {unnamed(&kDll, 0x10, true), named(&kExe, 0x30, "ns::draw(int, char const*) const"),
          named(&kExe, 0x40, "(anonymous namespace)::frame()")},
         "panic: fault N | ns::draw | (anonymous namespace)::frame"},
        {"three frames at most",
         {unnamed(&kExe, 1), unnamed(&kExe, 2), unnamed(&kExe, 3), unnamed(&kExe, 4)},
         "panic: fault N | app.exe@0x1 | app.exe@0x2 | app.exe@0x3"},
        {"stops at main",
         {named(&kExe, 1, "render()"), named(&kExe, 2, "main"), named(&kExe, 3, "after")},
         "panic: fault N | render"},
        {"stops at the thread's start",
         {named(&kExe, 1, "worker(void*)"), named(&kDll, 2, "BaseThreadInitThunk")},
         "panic: fault N | worker"},
        {"stops at address 0",
         {unnamed(&kExe, 1), unnamed(nullptr, 0), unnamed(&kExe, 2)},
         "panic: fault N | app.exe@0x1"},
        {"outside every module", {unnamed(nullptr, 0x7000123)}, "panic: fault N | ?"},
        {"no frames", {}, "panic: fault N"},
    };
    // Only the first line of the comment enters the signature: "Panic: fault 12" becomes "panic:
    // fault N" and the banner is left out.
    Minidump dump = panicDump("Panic: fault 12\nbanner\n");
    for (const Case &c : cases) {
        EXPECT_EQ(Signature_Of(dump, c.frames), c.signature) << c.what;
    }
}

// The names come from the dump and the symbols: none of their bytes breaks the line or its tab.
TEST(SignatureOf, NamesStayOnOneLine) {
    struct Case {
        const char *what;
        std::string name;
        const char *part;
    };
    // Control characters act as blanks, and a run of them gives one space, so CR LF or two zeros
    // do not leave a double one. The zeros are appended as single characters because a string
    // built from a plain literal would end at the first of them.
    const Case cases[] = {
        {"line ends", "bad\nname\r\n.dll", "bad name .dll"},
        {"a tab and zeros", "a\tb"s + '\0' + '\0' + "c.dll", "a b c.dll"},
        {"escape and DEL", "\x1b[31mred\x7f.dll", "[31mred .dll"},
        {"blanks", "  two   blanks ", "two blanks"},
        {"C1", "c1\xc2\x85.dll", "c1\\xc2\\x85.dll"},
    };
    Minidump dump = panicDump("Panic: fault\n");
    for (const Case &c : cases) {
        MinidumpModule module{.base = 0x10000, .size = 0x1000, .name = "C:\\app\\" + c.name};
        // The same hostile text is tried by both routes into the signature: here as a module name,
        // where the folder is cut off and the offset added, and below as a function name, where it
        // stands alone.
        EXPECT_EQ(Signature_Of(dump, {unnamed(&module, 0x12)}),
                  "panic: fault | "s + c.part + "@0x12")
            << c.what;
        EXPECT_EQ(Signature_Of(dump, {named(&module, 0x12, c.name)}), "panic: fault | "s + c.part)
            << c.what;
    }
}

// Without a comment the exception code stands in for the panic text, in lower-case hex, and
// without either the result is a fixed phrase. An empty frame list adds no separator.
TEST(SignatureOf, WithoutAPanicText) {
    Minidump dump;
    EXPECT_EQ(Signature_Of(dump, {}), "no panic");
    dump.exception = MinidumpException{0xC0000005, 1, 2, std::nullopt};
    EXPECT_EQ(Signature_Of(dump, {}), "exception 0xc0000005");
}

// 255 bytes at most, cut before a character rather than inside it ("panic: " is 7 bytes).
TEST(SignatureOf, LongestIs255Bytes) {
    // The frame list is empty in these cases, so the panic text alone reaches the limit.
    struct Case {
        size_t letters;  // before two two-byte characters
        std::string signature;
    };
    const std::string e = "\xc3\xa9";
    // With 246 letters the first two-byte character ends at 7 + 246 + 2 = 255 and stays. With 247
    // it would end at 256, so the cut falls back to 254 bytes. With 250 the cut lies among the
    // letters and leaves 255 - 7 = 248 of them. With 240 the total is 7 + 240 + 4 + 4 = 255 and
    // nothing is cut.
    const Case cases[] = {
        {246, "panic: " + std::string(246, 'a') + e},  // the first one ends at byte 255
        {247, "panic: " + std::string(247, 'a')},      // byte 255 would be inside it
        {250, "panic: " + std::string(248, 'a')},
        {240, "panic: " + std::string(240, 'a') + e + e + " end"},  // 255 bytes in all
    };
    for (const Case &c : cases) {
        std::string text = "Panic: " + std::string(c.letters, 'a') + e + e + " end\n";
        std::string signature = Signature_Of(panicDump(text.c_str()), {});
        EXPECT_EQ(signature, c.signature) << c.letters;
        // Ties the literal lengths above to the constant, so a change of the limit has to be made
        // in both places.
        EXPECT_LE(signature.size(), kSignatureLongest);
    }
}

}  // namespace
