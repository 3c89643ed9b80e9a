/*
 * Runs the backtrace printer and its symbol set-up against the real symbol handler and registry,
 * then compares the logged messages. A test first arranges the registry search path, then prints
 * either its own call stack or a list of chosen addresses, and reads back what the log received.
 * The symbol handler belongs to the whole process and backtraceBusy says whether a backtrace owns
 * it, so a test that starts the handler or takes the byte must give it back before the next one
 * runs. Several tests therefore check the release as well as the text.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/diag/backtrace_internal.h"
#include "lib/lock/lock.h"
#include "tests/support/diagfixture.h"
#include "tests/diag/symbolprobe.h"

using diagtest::SearchPathSetting;

namespace {

using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by its name

// The line end directly after the address is what makes this a bare line: a symbol name or an
// error text in between fails the match. The index takes two characters, padded with a space.
const std::regex kBareLine(R"(Backtrace\[[ \d]\d\] rip=)" PLIX_TEST_ADDRESS R"(\r\n)");

// As %p prints it: every digit of the pointer's width.
std::string rip(uint64_t address) {
    // Sixteen digits and the NUL, the most a 64-bit value needs. The width follows the pointer
    // size, so 0x10 gives 0000000000000010 on x64 and 00000010 on x86.
    char text[17];
    snprintf(text, sizeof text, "%0*llX", static_cast<int>(2 * sizeof(void *)),
             static_cast<unsigned long long>(address));
    return text;
}

bool matches(const std::string &message, const std::string &pattern) {
    // The whole message has to match, so text before or after the pattern fails too.
    return std::regex_match(message, std::regex(pattern));
}

// Must stay a function of its own: the test with symbols expects its name in frame 1, right after
// UMDebugBacktrace in frame 0.
__attribute__((noinline)) void callBacktrace() {
    UMDebugBacktrace();
    asm volatile("");  // keeps the call from becoming a jump
}

const DbgHelpApi *api() { return dbgHelpApi("BacktraceTest"); }

// The symbol handler's search path for this process, or "" when it cannot be read.
std::string currentSearchPath() {
    char path[8192] = "";
    // The buffer is twice the 4096 bytes allowed for a combined path, so a path at that limit
    // comes back whole.
    return api()->SymGetSearchPath(GetCurrentProcess(), path, sizeof path) ? path : "";
}

// The path a plain initialisation gives, before anything is added to it.
std::string defaultSearchPath() {
    // With no path given, DbgHelp builds its default from the current directory and the
    // environment. Its length thus differs between machines, and the tests measure it instead of
    // assuming one.
    api()->SymInitialize(GetCurrentProcess(), nullptr, TRUE);
    std::string path = currentSearchPath();
    // Without this the code under test would meet a handler that is already initialised and could
    // not start it itself.
    api()->SymCleanup(GetCurrentProcess());
    return path;
}

class BacktraceTest : public DiagLogTest {
protected:
    void TearDown() override {
        // A test that stops at a failed assertion may leave the byte taken; every later backtrace
        // in the process would then print bare addresses.
        backtraceState.backtraceBusy.store(0);
        DiagLogTest::TearDown();
    }
    SearchPathSetting searchPath;
};

// One way for the registry lookup to fail: arrange puts the registry into that state, and line is
// the message expected before the frames.
struct RegistryFailureCase {
    const char *name;
    void (*arrange)(SearchPathSetting *);
    const char *line;
};

class BacktraceRegistryFailureTest : public BacktraceTest,
                                     public ::testing::WithParamInterface<RegistryFailureCase> {};

TEST_P(BacktraceRegistryFailureTest, LogsWhyAndPrintsBareAddresses) {
    GetParam().arrange(&searchPath);
    callBacktrace();
    std::vector<std::string> messages = loggedMessages();
    // The reason and at least two frames: UMDebugBacktrace and its caller.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], GetParam().line);
    for (size_t i = 1; i < messages.size(); i++) {
        EXPECT_TRUE(std::regex_match(messages[i], kBareLine)) << messages[i];
        char index[8];
        snprintf(index, sizeof index, "[%2d]", static_cast<int>(i - 1));
        // "Backtrace" is 9 characters long, so the four after it are the bracketed index. Message
        // 0 is the reason, hence message 1 must show "[ 0]" and message 11 "[10]".
        EXPECT_EQ(messages[i].substr(9, 4), index);
    }
    // The failing path has to release the handler too.
    EXPECT_EQ(backtraceState.backtraceBusy.load(), 0);
}

// Result 2 is ERROR_FILE_NOT_FOUND, for a missing key and a missing value alike. In the last case
// the query itself succeeds with 0, and only the type, 2 for REG_EXPAND_SZ, gets the value
// refused.
INSTANTIATE_TEST_SUITE_P(
    Registry, BacktraceRegistryFailureTest,
    ::testing::Values(
        RegistryFailureCase{"KeyMissing", [](SearchPathSetting *) {},
                            "UMDebugGetSearchPath: Open failed result = 2.\r\n"},
        // The failed query reports no type: REG_NONE is printed.
        RegistryFailureCase{"ValueMissing",
                            [](SearchPathSetting *setting) { setting->removeValueOnly(); },
                            "UMDebugGetSearchPath: RegQueryValueExA failed = 2 type = 0,\r\n"},
        RegistryFailureCase{
            "NotAString",
            [](SearchPathSetting *setting) { setting->set("Z:\\symbols", REG_EXPAND_SZ); },
            "UMDebugGetSearchPath: RegQueryValueExA failed = 0 type = 2,\r\n"}),
    testsupport::CaseName());

TEST_F(BacktraceTest, WithTheSearchPathFramesResolveThroughThePdb) {
    searchPath.set(diagtest::binDirectory());
    callBacktrace();
    std::vector<std::string> messages = loggedMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_TRUE(matches(messages[0], R"(Backtrace\[ 0\] rip=)" PLIX_TEST_ADDRESS
                                     R"( UMDebugBacktrace\+0x[0-9a-f]+ backtrace\.cpp:\d+\r\n)"))
        << messages[0];
    // The leading .* admits a qualifier before the name, as callBacktrace lives in an unnamed
    // namespace. Offsets and line numbers stay open because they change with the build.
    EXPECT_TRUE(matches(messages[1],
                        R"(Backtrace\[ 1\] rip=)" PLIX_TEST_ADDRESS
                        R"( .*callBacktrace\+0x[0-9a-f]+ backtrace_test\.cpp:\d+\r\n)"))
        << messages[1];
    EXPECT_EQ(backtraceState.backtraceBusy.load(), 0);
}

TEST_F(BacktraceTest, EachFrameTakesTheFormItsSymbolAllows) {
    searchPath.set(diagtest::binDirectory());
    // One address for each form: a symbol with a source line, a symbol without one, and an address
    // so low that no module covers it.
    uint64_t frames[] = {SymbolProbe_RenderFunction(), SymbolProbe_NoLineAddress(), 0x10};
    UMDebugPrintFrames(frames, 3);
    std::vector<std::string> messages = loggedMessages();
    ASSERT_EQ(messages.size(), 3u);
    // Both separators count: d:\work\gl/render.h prints as render.h. msvcrt's %#x prints 0 bare.
    EXPECT_EQ(messages[0], "Backtrace[ 0] rip=" + rip(frames[0]) + " renderProbe+0 render.h:2\r\n");
    EXPECT_EQ(messages[1], "Backtrace[ 1] rip=" + rip(frames[1]) + " symbolProbeTable+0x4\r\n");
    // The error number is left open; only the form of the failure line is checked.
    EXPECT_TRUE(matches(messages[2],
                        R"(Backtrace\[ 2\] rip=)" + rip(0x10) + R"( SymFromAddr failed: \d+\r\n)"))
        << messages[2];
}

// Sixteen digits on x64, eight on x86: every digit of the highest addresses.
TEST_F(BacktraceTest, IndexesTakeTwoCharactersAndAddressesEveryDigitOfAPointer) {
    // The last two digits are zero, so adding an index below 62 changes only those and never
    // carries: frame 61 ends in 3D. No search path is set, which keeps symbols out of the lines.
    constexpr uint64_t kHigh = sizeof(void *) == 8 ? 0xFFFFF80012345600ull : 0xF2345600ull;
    std::vector<uint64_t> frames;
    for (uint64_t i = 0; i < 62; i++) {
        frames.push_back(kHigh + i);
    }
    UMDebugPrintFrames(frames.data(), static_cast<uint32_t>(frames.size()));
    std::vector<std::string> messages = loggedMessages();
    ASSERT_EQ(messages.size(), 63u);  // the registry line and one per frame
    const std::string high = sizeof(void *) == 8 ? "FFFFF800123456" : "F23456";
    // Message 0 is the registry line, so frame i stands in message i + 1. Frames 9 and 10 show the
    // index going from padded to two digits.
    EXPECT_EQ(messages[1], "Backtrace[ 0] rip=" + high + "00\r\n");
    EXPECT_EQ(messages[10], "Backtrace[ 9] rip=" + high + "09\r\n");
    EXPECT_EQ(messages[11], "Backtrace[10] rip=" + high + "0A\r\n");
    EXPECT_EQ(messages[62], "Backtrace[61] rip=" + high + "3D\r\n");
}

// No frames: no frame lines, but the handler is still set up and, when it became ready, released.
TEST_F(BacktraceTest, NoFramesStillInitialisesAndCleansUpWhenReady) {
    searchPath.set(diagtest::binDirectory());
    UMDebugPrintFrames(nullptr, 0);
    EXPECT_TRUE(loggedMessages().empty());
    // SymCleanup fails for a process whose handler is not initialised, so FALSE here proves that
    // the backtrace had already released it.
    EXPECT_FALSE(api()->SymCleanup(GetCurrentProcess())) << "the handler was left initialised";
}

// A set-up that failed after SymInitialize still releases the handler, so that the next backtrace
// of the process can start it again and resolve its frames.
TEST_F(BacktraceTest, FailedSetUpCleansTheHandlerUpForTheNextBacktrace) {
    uint64_t frame = SymbolProbe_RenderFunction();
    // No registry key exists yet, so this set-up fails and the frame comes out bare. The second
    // call differs only in the search path being set.
    UMDebugPrintFrames(&frame, 1);
    EXPECT_FALSE(api()->SymCleanup(GetCurrentProcess())) << "the handler was left initialised";
    searchPath.set(diagtest::binDirectory());
    UMDebugPrintFrames(&frame, 1);
    EXPECT_EQ(loggedMessages(),
              (std::vector<std::string>{
                  "UMDebugGetSearchPath: Open failed result = 2.\r\n",
                  "Backtrace[ 0] rip=" + rip(frame) + "\r\n",
                  "Backtrace[ 0] rip=" + rip(frame) + " renderProbe+0 render.h:2\r\n"}));
}

struct SearchPathCase {
    const char *name;
    std::string
        value;  // "" + fill: the registry text is padded to make the combined path this long
    // Characters of the handler's own path, the semicolon and the registry text, without the NUL.
    // 0 leaves the text unpadded.
    size_t combinedLength;
    bool kept;  // the handler's own path stays
};

class BacktraceSearchPathTest : public BacktraceTest,
                                public ::testing::WithParamInterface<SearchPathCase> {};

TEST_P(BacktraceSearchPathTest, RegistryDirectoriesFollowTheHandlersOwnPath) {
    const SearchPathCase &testCase = GetParam();
    std::string original = defaultSearchPath();
    // The text grows until own path + 1 + text reaches combinedLength. With an own path of 15
    // characters and a target of 4095, it ends up 4079 long.
    std::string value = testCase.value;
    // Padded with directories short enough to be kept.
    for (size_t i = value.size();
         testCase.combinedLength != 0 && i < testCase.combinedLength - original.size() - 1; i++) {
        // A semicolon at each multiple of 260 keeps every directory within MAX_PATH. From "Z:\"
        // the first one fills up to exactly 260 characters and later ones have at most 259, so
        // none is dropped and the length stays as planned.
        value += i % MAX_PATH == 0 ? ';' : 'p';
    }
    searchPath.set(value);
    // Succeeds even when the combined path is too long: the handler then simply keeps its own. It
    // also stays initialised on return, which lets the next line read the path and makes the
    // clean-up after it necessary.
    EXPECT_TRUE(UMDebugInitializeSymbols());
    EXPECT_EQ(currentSearchPath(), testCase.kept ? original : original + ";" + value);
    api()->SymCleanup(GetCurrentProcess());
    std::vector<std::string> messages = loggedMessages();
    if (testCase.kept) {
        ASSERT_EQ(messages.size(), 1u);
        // The message counts the NUL, so a combined length of 4096 is reported as 4097 bytes.
        EXPECT_EQ(messages[0], "UMDebugInitializeSymbols: search path of " +
                                   std::to_string(testCase.combinedLength + 1) +
                                   " bytes too long, keeping the default\r\n");
    } else {
        EXPECT_TRUE(messages.empty());
    }
}

// The buffer holds 4096 bytes with the NUL.
INSTANTIATE_TEST_SUITE_P(
    Combined, BacktraceSearchPathTest,
    ::testing::Values(SearchPathCase{"TwoDirectories", "Z:\\symbols\\a;Z:\\symbols\\b", 0, false},
                      SearchPathCase{"FillsTheBuffer", "Z:\\", 4095, false},
                      SearchPathCase{"OneByteTooLong", "Z:\\", 4096, true}),
    testsupport::CaseName());

// A directory of the length given: "x:\ddd...".
std::string directory(char drive, size_t length) {
    // The drive, colon and backslash take 3 characters, so length must be at least 3, or the
    // subtraction wraps around. Length 10 gives "a:\" and seven d's.
    return std::string(1, drive) + ":\\" + std::string(length - 3, 'd');
}

struct LongDirectoryCase {
    const char *name;
    std::vector<size_t> lengths;  // directories a:, b:, ... of these lengths, in this order
    std::string kept;             // what the registry adds to the handler's own path
};

class BacktraceLongDirectoryTest : public BacktraceTest,
                                   public ::testing::WithParamInterface<LongDirectoryCase> {};

TEST_P(BacktraceLongDirectoryTest, LongerThanMaxPathIsDroppedWithItsLength) {
    const LongDirectoryCase &testCase = GetParam();
    std::string original = defaultSearchPath();
    std::string value;
    std::vector<std::string> expected;
    for (size_t i = 0; i < testCase.lengths.size(); i++) {
        size_t length = testCase.lengths[i];
        // Each directory gets its own drive letter, so the resulting path shows which ones were
        // kept and in what order.
        value += (i == 0 ? "" : ";") + directory(static_cast<char>('a' + i), length);
        // MAX_PATH itself, 260, is still kept; 261 is the first length to be dropped.
        if (length > MAX_PATH) {
            expected.push_back("UMDebugInitializeSymbols: search path directory of " +
                               std::to_string(length) + " characters dropped\r\n");
        }
    }
    searchPath.set(value);
    EXPECT_TRUE(UMDebugInitializeSymbols());
    // The separator is there even if nothing was kept: with all directories dropped, the path is
    // the handler's own followed by a lone semicolon.
    EXPECT_EQ(currentSearchPath(), original + ";" + testCase.kept);
    api()->SymCleanup(GetCurrentProcess());
    EXPECT_EQ(loggedMessages(), expected);
}

// Dropping b: from between a: and c: must leave one semicolon, not two.
INSTANTIATE_TEST_SUITE_P(
    Dropped, BacktraceLongDirectoryTest,
    ::testing::Values(LongDirectoryCase{"MaxPathIsKept", {MAX_PATH}, directory('a', MAX_PATH)},
                      LongDirectoryCase{"BetweenTwoKept",
                                        {10, MAX_PATH + 1, 12},
                                        directory('a', 10) + ";" + directory('c', 12)},
                      LongDirectoryCase{"FirstDropped", {4000 - 20, 10}, directory('b', 10)},
                      LongDirectoryCase{"SeveralDropped",
                                        {300, 20, 1000, 30},
                                        directory('b', 20) + ";" + directory('d', 30)},
                      LongDirectoryCase{"AllDropped", {300, 1000}, ""}),
    testsupport::CaseName());

// A string value in the registry need not be stored with its NUL; withNul selects which way it is
// written.
struct StoredValueCase {
    const char *name;
    std::string text;
    bool withNul;
};

class BacktraceStoredValueTest : public BacktraceTest,
                                 public ::testing::WithParamInterface<StoredValueCase> {};

TEST_P(BacktraceStoredValueTest, ComesBackAsATerminatedString) {
    searchPath.set(GetParam().text, REG_SZ, GetParam().withNul);
    // The text is heap memory that passes to the caller, who releases it with free.
    char *text = UMDebugGetSearchPath();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), GetParam().text);
    free(text);
    EXPECT_TRUE(loggedMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(Stored, BacktraceStoredValueTest,
                         ::testing::Values(StoredValueCase{"WithNul", "Z:\\symbols", true},
                                           StoredValueCase{"WithoutNul",
                                                           "Z:\\symbols\\unterminated", false},
                                           StoredValueCase{"EmptyWithoutNul", "", false}),
                         testsupport::CaseName());

// A backtrace that finds the handler taken prints bare addresses, never touches the handler and
// leaves the byte to its owner.
TEST_F(BacktraceTest, TakenHandlerGivesBareAddressesAndStaysTaken) {
    searchPath.set(diagtest::binDirectory());
    uint64_t frame = SymbolProbe_RenderFunction();
    // Stands in for another backtrace that owns the handler.
    backtraceState.backtraceBusy.store(1);
    UMDebugPrintFrames(&frame, 1);
    // The call must not clear a byte that it did not take itself, or a third backtrace could enter
    // the handler beside its owner.
    EXPECT_EQ(backtraceState.backtraceBusy.load(), 1);
    backtraceState.backtraceBusy.store(0);
    UMDebugPrintFrames(&frame, 1);
    // No registry message comes before the bare line although symbols were wanted: a backtrace
    // that finds the handler taken skips the set-up altogether.
    EXPECT_EQ(loggedMessages(),
              (std::vector<std::string>{
                  "Backtrace[ 0] rip=" + rip(frame) + "\r\n",
                  "Backtrace[ 0] rip=" + rip(frame) + " renderProbe+0 render.h:2\r\n"}));
}

// The owning thread's part. It prints two frames, so the test can see that both resolve once the
// lock is free.
DWORD WINAPI printProbeFrames(void *) {
    uint64_t frames[] = {SymbolProbe_RenderFunction(), SymbolProbe_NoLineAddress()};
    UMDebugPrintFrames(frames, 2);
    return 0;
}

// Thread A owns the handler and waits for the log lock that this thread holds; this thread's own
// backtrace meanwhile goes through with bare addresses instead of waiting for A.
TEST_F(BacktraceTest, TwoThreadsAtOnceOneGetsSymbolsTheOtherBareAddresses) {
    searchPath.set(diagtest::binDirectory());
    // Taken before the thread exists, so that the thread cannot log its first line and finish
    // before this one has printed.
    ULock_EnterExclLock(logWriterState.logLock);
    HANDLE owner = CreateThread(nullptr, 0, printProbeFrames, nullptr, 0, nullptr);
    ASSERT_NE(owner, nullptr);
    // The byte turning 1 is the sign that the other thread owns the handler. The wait is bounded
    // at 10000 sleeps, so a thread that never gets there fails the test instead of hanging it.
    for (int waited = 0; backtraceState.backtraceBusy.load() == 0 && waited < 10000; waited++) {
        Sleep(1);
    }
    ASSERT_EQ(backtraceState.backtraceBusy.load(), 1);
    uint64_t frame = 0x1234;
    // Logs while this thread already holds the log lock, so the lock has to let its owner in
    // again.
    UMDebugPrintFrames(&frame, 1);
    ULock_ExitExclLock(logWriterState.logLock);
    // The messages are read only after the thread has ended; by then both its lines are logged and
    // the byte is released.
    EXPECT_EQ(WaitForSingleObject(owner, 30000), WAIT_OBJECT_0);
    CloseHandle(owner);

    std::vector<std::string> messages = loggedMessages();
    ASSERT_EQ(messages.size(), 3u);
    // The order is fixed, not a matter of timing: this line was written while the lock kept the
    // other thread out.
    EXPECT_EQ(messages[0], "Backtrace[ 0] rip=" + rip(0x1234) + "\r\n");
    EXPECT_EQ(messages[1], "Backtrace[ 0] rip=" + rip(SymbolProbe_RenderFunction()) +
                               " renderProbe+0 render.h:2\r\n");
    EXPECT_EQ(messages[2], "Backtrace[ 1] rip=" + rip(SymbolProbe_NoLineAddress()) +
                               " symbolProbeTable+0x4\r\n");
    EXPECT_EQ(backtraceState.backtraceBusy.load(), 0);
}

}  // namespace
