/*
 * Drives the dump writer, its rotation and its callback, and compares the files left on disk and
 * the exact log lines with what is expected. The rotation tests seed each file with its own name,
 * so that content shows where a file came from after the renames. Opening is tested apart from
 * writing: WDDMCoreDump alone leaves an empty file, while the last test goes through
 * CoreDump_CoreDump and parses the finished dump. The callback is also called directly with
 * made-up inputs, which needs no dump at all. Tests that change TMP must do so before the dump is
 * opened.
 */
#include <windows.h>

#include <dbghelp.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/diag/backtrace_internal.h"
#include "lib/diag/coredump.h"
#include "tests/support/diagfixture.h"
#include "tests/support/dump_reader.h"

using diagtest::DumpDirectory;
using diagtest::narrow;
using diagtest::readFileW;
using diagtest::writeFileW;

namespace {

using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by its name

// PLIX.dmp for generation -1, PLIX-k.dmp for generation k.
std::wstring generationName(int k) {
    // Generation 0 has -1 as its predecessor, so k - 1 names the source of each rename without a
    // special case: 0 gives PLIX-0.dmp and its source PLIX.dmp.
    return k < 0 ? L"PLIX.dmp" : L"PLIX-" + std::to_wstring(k) + L".dmp";
}

class CoreDumpTest : public DiagLogTest {
protected:
    // Creates the dump directory with one file per generation, each holding its own name.
    void createGenerations(const std::vector<int> &generations) {
        CreateDirectoryW(dumps.dump().c_str(), nullptr);
        for (int k : generations) {
            // The content is the name at creation and a rename does not touch it, so PLIX-1.dmp
            // holding "PLIX-0.dmp" proves that it moved up by one.
            writeFileW(dumps.file(generationName(k)), narrow(generationName(k)));
        }
    }
    std::string pathOf(const std::wstring &name) const { return narrow(dumps.file(name)); }
    // Holds only while TMP is spelled as the fixture spells it; tests that set another path build
    // this line themselves.
    std::string rotatingLine() const {
        return "WDDMCoreDump: Minidump file " + pathOf(L"PLIX.dmp") + " exists. Rotating ...\r\n";
    }
    // Runs WDDMCoreDump and closes what it opened; true when it gave a file.
    static bool openDump() {
        HANDLE file = WDDMCoreDump();
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        // The caller owns the handle. Left open, it would leak and could stand in the way of
        // reading or moving the file later in the test.
        CloseHandle(file);
        return true;
    }

    // Built anew for each test, after the base fixture and destroyed before it.
    DumpDirectory dumps;
};

TEST_F(CoreDumpTest, FirstDumpInAFreshDirectoryCreatesItAndSaysNothingOfRotation) {
    // Without this check a leftover directory would let the test pass although the dump had
    // created nothing.
    ASSERT_EQ(GetFileAttributesW(dumps.dump().c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(openDump());
    EXPECT_EQ(dumps.files(), std::vector<std::wstring>{L"PLIX.dmp"});
    EXPECT_TRUE(loggedMessages().empty());
}

TEST_F(CoreDumpTest, SecondDumpMovesTheFirstToGenerationZero) {
    createGenerations({-1});
    EXPECT_TRUE(openDump());
    // The names are compared in sorted order: '-' comes before '.', so PLIX-0.dmp stands ahead of
    // PLIX.dmp.
    EXPECT_EQ(dumps.files(), (std::vector<std::wstring>{L"PLIX-0.dmp", L"PLIX.dmp"}));
    EXPECT_EQ(readFileW(dumps.file(L"PLIX-0.dmp")), "PLIX.dmp");
    // Opening yields a new, empty file; the old content has gone to generation 0 and nothing has
    // been written yet.
    EXPECT_EQ(readFileW(dumps.file(L"PLIX.dmp")), "");
    EXPECT_EQ(loggedMessages(), std::vector<std::string>{rotatingLine()});
}

struct RotationCase {
    const char *name;
    std::vector<int> present;                // generations before the dump
    std::vector<std::pair<int, int>> after;  // generation -> generation it came from
};

class CoreDumpRotationTest : public CoreDumpTest,
                             public ::testing::WithParamInterface<RotationCase> {};

// A missing generation leaves a hole that moves up with the others. In GapAtThree file 2 becomes
// 3, 4 becomes 5 and 5 becomes 6, so the hole at 3 is afterwards at 4, with no message about it.
TEST_P(CoreDumpRotationTest, GenerationsMoveUpOneAndMissingOnesPassSilently) {
    const RotationCase &rotation = GetParam();
    createGenerations(rotation.present);
    EXPECT_TRUE(openDump());
    // The new dump file is there in every case, so the table leaves it out.
    std::vector<std::wstring> expected{L"PLIX.dmp"};
    for (const auto &[generation, origin] : rotation.after) {
        expected.push_back(generationName(generation));
        EXPECT_EQ(readFileW(dumps.file(generationName(generation))), narrow(generationName(origin)))
            << narrow(generationName(generation));
    }
    // The table runs by generation with PLIX.dmp put first, while files() is compared by position,
    // so the list has to be in name order.
    std::sort(expected.begin(), expected.end());
    // Comparing the whole list also catches a file that should have gone or moved, which the
    // content checks above would not notice.
    EXPECT_EQ(dumps.files(), expected);
    EXPECT_EQ(readFileW(dumps.file(L"PLIX.dmp")), "");
    EXPECT_EQ(loggedMessages(), std::vector<std::string>{rotatingLine()});
}

// With all ten files present the old generation 8 is lost and 7 takes its name, so ten files
// remain, counting the new PLIX.dmp. In OnlyOldGenerations 7 replaces 8 in the same way, and
// PLIX.dmp becomes generation 0 although 1 to 6 are absent.
INSTANTIATE_TEST_SUITE_P(
    Rotation, CoreDumpRotationTest,
    ::testing::Values(
        RotationCase{"AllTenPresentOldestGoes",
                     {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8},
                     {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7}}},
        RotationCase{
            "GapAtThree", {-1, 0, 1, 2, 4, 5}, {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {5, 4}, {6, 5}}},
        RotationCase{"OnlyOldGenerations", {-1, 7, 8}, {{0, -1}, {8, 7}}}),
    testsupport::CaseName());

// When the oldest file cannot go, each rename finds its target still taken: 7 cannot become 8, so
// 6 cannot become 7, and so on down to PLIX.dmp. The dump is then refused rather than written over
// the newest file.
TEST_F(CoreDumpTest, UndeletableOldestGenerationBlocksEveryRenameAndTheDump) {
    std::vector<int> all{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    createGenerations(all);
    // Share mode 0 refuses every other open while this handle lives, including the one needed to
    // delete the file.
    HANDLE held = CreateFileW(dumps.file(L"PLIX-8.dmp").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(openDump());
    // Has to come before the contents are read back, since the handle shuts out readers too.
    CloseHandle(held);

    std::vector<std::string> expected{
        rotatingLine(), " FileRotateWDDM: failed to remove " + pathOf(L"PLIX-8.dmp") + "\r\n"};
    // Renames are tried from the oldest down, which gives nine lines, from PLIX-7.dmp ->
    // PLIX-8.dmp to PLIX.dmp -> PLIX-0.dmp.
    for (int k = 8; k >= 0; k--) {
        expected.push_back(" FileRotateWDDM: failed to rename " + pathOf(generationName(k - 1)) +
                           " -> " + pathOf(generationName(k)) + "\r\n");
    }
    expected.push_back("WDDMCoreDump: Cannot rotate/open minidump file " + pathOf(L"PLIX.dmp") +
                       ".\r\n");
    EXPECT_EQ(loggedMessages(), expected);
    // A failed rotation must lose nothing: all ten files still hold their own names.
    for (int k : all) {
        EXPECT_EQ(readFileW(dumps.file(generationName(k))), narrow(generationName(k)));
    }
}

// Ways of making the dump file impossible, each with the line it must leave.
struct OpenFailureCase {
    const char *name;
    std::function<std::wstring(const DumpDirectory &)>
        arrange;  // sets things up; returns the temp path
    // Called after the dump attempt with what arrange returned, so it can ask the system under the
    // same TMP.
    std::function<std::string(const std::wstring &temp)> line;  // the one line expected
};

class CoreDumpOpenFailureTest : public CoreDumpTest,
                                public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(CoreDumpOpenFailureTest, NoFileAndOneLine) {
    const OpenFailureCase &failure = GetParam();
    // The arrangement changes TMP or the directory and so must precede the dump.
    std::wstring temp = failure.arrange(dumps);
    EXPECT_FALSE(openDump());
    std::vector<std::string> messages = loggedMessages();
    // Stops the test here on any other count, because the next line reads the first element.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], failure.line(temp));
}

INSTANTIATE_TEST_SUITE_P(
    OpenFailure, CoreDumpOpenFailureTest,
    ::testing::Values(
        // Wine answers 0 for a TMP longer than MAX_PATH; Windows answers the length it needs.
        OpenFailureCase{"TemporaryPathLongerThan260",
                        [](const DumpDirectory &) {
                            // 303 units with the drive, well over the 260 of the buffer. The
                            // returned path is empty because the expected line does not name one.
                            DumpDirectory::setTemp(L"C:\\" + std::wstring(300, L't'));
                            return std::wstring();
                        },
                        [](const std::wstring &) {
                            // Asks the same question with a buffer of the same size while TMP is
                            // still set, so the expected text follows the platform instead of a
                            // fixed number.
                            wchar_t probe[260];
                            DWORD length = GetTempPathW(260, probe);
                            return length == 0
                                       ? std::string("WDDMCoreDump: GetTempPath() failed.\r\n")
                                       : "WDDMCoreDump: GetTempPath() needs " +
                                             std::to_string(length) + " characters.\r\n";
                        }},
        OpenFailureCase{"DumpDirectoryDoesNotFit",
                        [](const DumpDirectory &) {
                            // 259 units with the backslash: fits alone, not with PLIX behind it.
                            std::wstring temp = L"C:\\" + std::wstring(255, L'u');
                            DumpDirectory::setTemp(temp);
                            // GetTempPathW ends its answer with a backslash even if TMP has none,
                            // and the message shows the path in that form.
                            return temp + L"\\";
                        },
                        [](const std::wstring &temp) {
                            return "WDDMCoreDump: path too long under " + narrow(temp) + ".\r\n";
                        }},
        OpenFailureCase{"TemporaryDirectoryMissing",
                        [](const DumpDirectory &dumps) {
                            // CreateDirectoryW makes only the last component of a path. With
                            // "missing" absent, PLIX cannot be created below it.
                            std::wstring temp = dumps.temp() + L"missing\\below\\";
                            DumpDirectory::setTemp(temp);
                            return temp;
                        },
                        [](const std::wstring &temp) {
                            return "WDDMCoreDump: CreateDirectory() for " + narrow(temp) +
                                   "PLIX failed.\r\n";
                        }},
        OpenFailureCase{"DumpDirectoryIsAFile",
                        [](const DumpDirectory &dumps) {
                            // The name is taken by a plain file, so the failure is reported for
                            // opening the dump below it and not for creating the directory.
                            writeFileW(dumps.dump(), "not a directory");
                            return dumps.temp();
                        },
                        [](const std::wstring &temp) {
                            return "WDDMCoreDump: Cannot open minidump file " + narrow(temp) +
                                   "PLIX\\PLIX.dmp.\r\n";
                        }}),
    testsupport::CaseName());

// A temporary path of 246 units: PLIX\PLIX.dmp fills the 260 units exactly, the generation names
// would not fit, so the second dump rotates nothing and gives up.
TEST_F(CoreDumpTest, LongestFittingTemporaryPathDumpsButCannotRotate) {
    std::wstring temp = dumps.temp();
    // Pads to 245 units and adds the backslash. The fixture's own path must not be longer than
    // 245, or the subtraction would wrap around.
    temp += std::wstring(245 - temp.size(), L'v') + L"\\";
    ASSERT_EQ(temp.size(), 246u);
    ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
    DumpDirectory::setTemp(temp);
    std::string dumpPath = narrow(temp) + "PLIX\\PLIX.dmp";
    // 246 units plus the 13 of PLIX\PLIX.dmp make 259, and the terminating null fills the 260.
    // PLIX-0.dmp is two units longer and would need 262.
    ASSERT_EQ(dumpPath.size(), 259u);

    EXPECT_TRUE(openDump());
    EXPECT_TRUE(loggedMessages().empty());
    // The file from the first call now exists, so this one has to rotate and cannot form the
    // generation names.
    EXPECT_FALSE(openDump());
    EXPECT_EQ(loggedMessages(),
              (std::vector<std::string>{
                  "WDDMCoreDump: Minidump file " + dumpPath + " exists. Rotating ...\r\n",
                  " FileRotateWDDM: name too long for " + narrow(temp) + "PLIX\\PLIX\r\n",
                  "WDDMCoreDump: Cannot rotate/open minidump file " + dumpPath + ".\r\n"}));
}

// The rotation judges each generation by its final path; a temporary path in short names must
// not make its own files look like links.
TEST_F(CoreDumpTest, TemporaryPathInShortNamesStillRotates) {
    wchar_t shortTemp[MAX_PATH];
    DWORD length = GetShortPathNameW(dumps.temp().c_str(), shortTemp, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    // If the volume gave no different short name, the rest would pass without testing anything.
    ASSERT_NE(std::wstring(shortTemp), dumps.temp());
    DumpDirectory::setTemp(shortTemp);
    // The files are made through the long spelling, while the dump finds the same directory
    // through the short one.
    createGenerations({-1, 0});
    EXPECT_TRUE(openDump());
    EXPECT_EQ(dumps.files(),
              (std::vector<std::wstring>{L"PLIX-0.dmp", L"PLIX-1.dmp", L"PLIX.dmp"}));
    EXPECT_EQ(readFileW(dumps.file(L"PLIX-0.dmp")), "PLIX.dmp");
    EXPECT_EQ(readFileW(dumps.file(L"PLIX-1.dmp")), "PLIX-0.dmp");
    // The log shows the path as TMP spells it, so rotatingLine() with its long form would not
    // match.
    EXPECT_EQ(loggedMessages(),
              std::vector<std::string>{"WDDMCoreDump: Minidump file " + narrow(shortTemp) +
                                       "PLIX\\PLIX.dmp exists. Rotating ...\r\n"});
}

// A count of 2 keeps generations 0 and 1: the old trace-1.log is dropped, trace-0.log takes its
// place and trace.log becomes trace-0.log. No new trace.log appears, as rotation alone creates
// nothing, and trace.dmp stays because its extension differs.
TEST_F(CoreDumpTest, RotationUsesTheGivenBaseExtensionAndCount) {
    CreateDirectoryW(dumps.dump().c_str(), nullptr);
    std::wstring base = dumps.file(L"trace");
    for (const wchar_t *name : {L"trace.log", L"trace-0.log", L"trace-1.log", L"trace.dmp"}) {
        writeFileW(dumps.file(name), narrow(name));
    }
    FileRotateWDDM(base.c_str(), L".log", 2);
    EXPECT_EQ(dumps.files(),
              (std::vector<std::wstring>{L"trace-0.log", L"trace-1.log", L"trace.dmp"}));
    EXPECT_EQ(readFileW(dumps.file(L"trace-0.log")), "trace.log");
    EXPECT_EQ(readFileW(dumps.file(L"trace-1.log")), "trace-0.log");
    // A rotation that succeeds is silent; the "Rotating" line comes from WDDMCoreDump, which is
    // not called here.
    EXPECT_TRUE(loggedMessages().empty());
}

struct CallbackCase {
    const char *name;
    MINIDUMP_CALLBACK_INPUT input;
    std::vector<std::string> lines;
};

MINIDUMP_CALLBACK_INPUT moduleInput() {
    // Static because FullPath keeps only a pointer, and the returned structure is used long after
    // this function has ended.
    static wchar_t path[] = L"C:\\drivers\\gl\\mod.dll";
    MINIDUMP_CALLBACK_INPUT input = {};
    input.CallbackType = ModuleCallback;
    input.Module.FullPath = path;
    input.Module.BaseOfImage = 0x7FF612340000ull;
    input.Module.SizeOfImage = 0x1000;
    input.Module.CheckSum = 0x1234;
    // Seven hex digits, to show that the log pads to eight: 0x05f5e100.
    input.Module.TimeDateStamp = 0x5F5E100;
    // Each half holds two 16-bit numbers, high word first: 0x0001 and 0x000A give 1.10, and 0x0003
    // and 0x0004 below give 3.4, logged as 1.10.3.4.
    input.Module.VersionInfo.dwFileVersionMS = 0x0001000A;
    input.Module.VersionInfo.dwFileVersionLS = 0x00030004;
    return input;
}

// Thread and ThreadEx share a union, so only the member that belongs to the type is filled. Types
// other than ThreadCallback take the ThreadEx branch; for the two silent cases the id is mere
// filler.
MINIDUMP_CALLBACK_INPUT threadInput(ULONG type, ULONG threadId) {
    MINIDUMP_CALLBACK_INPUT input = {};
    input.CallbackType = type;
    (type == ThreadCallback ? input.Thread.ThreadId : input.ThreadEx.ThreadId) = threadId;
    return input;
}

class CoreDumpCallbackTest : public DiagLogTest,
                             public ::testing::WithParamInterface<CallbackCase> {};

// Types without a log line must still return TRUE, and no type may write to the output.
TEST_P(CoreDumpCallbackTest, LogsByTypeAndLeavesTheOutputAlone) {
    MINIDUMP_CALLBACK_INPUT input = GetParam().input;
    MINIDUMP_CALLBACK_OUTPUT output;
    // A pattern that is not zero reveals a write of zeros as well.
    memset(&output, 0xAB, sizeof output);
    EXPECT_TRUE(WDDMCoreDumpCallback(nullptr, &input, &output));
    for (size_t i = 0; i < sizeof output; i++) {
        ASSERT_EQ(reinterpret_cast<unsigned char *>(&output)[i], 0xAB) << "byte " << i;
    }
    EXPECT_EQ(loggedMessages(), GetParam().lines);
}

// The format's literal 0x stands before the conversion's own prefix.
INSTANTIATE_TEST_SUITE_P(
    Callback, CoreDumpCallbackTest,
    ::testing::Values(
        CallbackCase{"Module",
                     moduleInput(),
                     {"WDDMCoreDump: including module base 0x0x7ff612340000 size 0x0x00001000\r\n",
                      "  checksum 0x00001234 timestamp 0x05f5e100\r\n",
                      "  image file C:\\drivers\\gl\\mod.dll\r\n", "  file version 1.10.3.4\r\n"}},
        CallbackCase{"Thread",
                     threadInput(ThreadCallback, 1234),
                     {"WDDMCoreDump: Including thread 1234\r\n"}},
        CallbackCase{"ThreadEx",
                     threadInput(ThreadExCallback, 77),
                     {"WDDMCoreDump: Including threadex 77\r\n"}},
        CallbackCase{"IncludeModule", threadInput(IncludeModuleCallback, 5), {}},
        CallbackCase{"MemoryCallback", threadInput(MemoryCallback, 5), {}}),
    testsupport::CaseName());

// The name of the function that holds an address, through the symbol handler.
std::string functionAt(uint64_t address) {
    // Each failure ends in an empty string, which can never equal the expected function name, so
    // the calling check fails instead of passing by accident.
    const DbgHelpApi *api = dbgHelpApi("FunctionAt");
    // TRUE makes the symbol handler load the modules already in the process; without them no
    // address would resolve.
    if (api == nullptr || !api->SymInitialize(GetCurrentProcess(), nullptr, TRUE)) {
        return "";
    }
    // SYMBOL_INFO ends in a one-character name that runs on past the structure, hence the 256
    // extra bytes. A char array has no alignment of its own, so it is given here.
    alignas(SYMBOL_INFO) char record[sizeof(SYMBOL_INFO) + 256] = {};
    SYMBOL_INFO *symbol = reinterpret_cast<SYMBOL_INFO *>(record);
    // The size of the structure alone; the room for the name is stated separately in MaxNameLen.
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 256;
    DWORD64 displacement = 0;
    std::string name =
        api->SymFromAddr(GetCurrentProcess(), address, &displacement, symbol) ? symbol->Name : "";
    // Ends the session opened above, so that a later SymInitialize for this process can succeed.
    // The name is already copied.
    api->SymCleanup(GetCurrentProcess());
    return name;
}

// Checks one real dump from both sides: the log shows what the callback was offered, and the file
// shows what was stored. The faked exception has to be handled inside CoreDump_CoreDump, since
// control returns here.
TEST_F(CoreDumpTest, DumpCarriesTheMarkerExceptionThisThreadAndItsModules) {
    CoreDump_CoreDump();
    std::vector<std::string> messages = loggedMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "CoreDump_CoreDump: faking exception to get context\r\n");
    std::string threadLine =
        "WDDMCoreDump: Including thread " + std::to_string(GetCurrentThreadId()) + "\r\n";
    // Searched for, not indexed, because other threads and modules may be logged around it.
    EXPECT_NE(std::find(messages.begin(), messages.end(), threadLine), messages.end());
    EXPECT_EQ(messagesStartingWith("WDDMCoreDump: MiniDumpWriteDump() failed").size(), 0u);

    std::string bytes = readFileW(dumps.file(L"PLIX.dmp"));
    DumpView dump(bytes);
    const MINIDUMP_HEADER *header = dump.at<MINIDUMP_HEADER>(0);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->Signature, static_cast<ULONG32>(MINIDUMP_SIGNATURE));
    EXPECT_EQ(header->Flags, 0x1A05u);

    const MINIDUMP_DIRECTORY *exceptionEntry = dump.stream(ExceptionStream);
    ASSERT_NE(exceptionEntry, nullptr);
    // A directory entry gives its stream's place as an offset from the start of the file, which is
    // what the view takes.
    const MINIDUMP_EXCEPTION_STREAM *exception =
        dump.at<MINIDUMP_EXCEPTION_STREAM>(exceptionEntry->Location.Rva);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->ThreadId, GetCurrentThreadId());
    EXPECT_EQ(exception->ExceptionRecord.ExceptionCode, 0xCAFEBABEu);
    EXPECT_EQ(exception->ExceptionRecord.ExceptionFlags, 0u);
    EXPECT_EQ(exception->ExceptionRecord.NumberParameters, 0u);
    // Keeps the copy below from reading past the end of a truncated dump.
    ASSERT_LE(exception->ThreadContext.Rva + sizeof(CONTEXT), bytes.size());
    CONTEXT context;  // the file keeps it only 4-byte aligned
    memcpy(&context, bytes.data() + exception->ThreadContext.Rva, sizeof context);
#if defined(__x86_64__)
    // The saved instruction pointer must lie in the function that raised the exception, not in a
    // helper or in the system code that raises it.
    EXPECT_EQ(functionAt(context.Rip), "CoreDump_CoreDump");
#else
    EXPECT_EQ(functionAt(context.Eip), "CoreDump_CoreDump");
#endif

    // The dump is of the process's own architecture, x86 under WoW64 too.
    const MINIDUMP_DIRECTORY *systemEntry = dump.stream(SystemInfoStream);
    ASSERT_NE(systemEntry, nullptr);
    const MINIDUMP_SYSTEM_INFO *system = dump.at<MINIDUMP_SYSTEM_INFO>(systemEntry->Location.Rva);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->ProcessorArchitecture,
              sizeof(void *) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL);

    const MINIDUMP_DIRECTORY *modulesEntry = dump.stream(ModuleListStream);
    ASSERT_NE(modulesEntry, nullptr);
    const MINIDUMP_MODULE_LIST *modules = dump.at<MINIDUMP_MODULE_LIST>(modulesEntry->Location.Rva);
    ASSERT_NE(modules, nullptr);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    bool found = false;
    for (ULONG32 i = 0; i < modules->NumberOfModules; i++) {
        // The entries follow the count directly, so entry i lies at the offset of Modules plus i
        // times the entry size. Fetching each through the view lets a null stop the loop if the
        // list claims more than the file holds.
        const MINIDUMP_MODULE *module = dump.at<MINIDUMP_MODULE>(
            modulesEntry->Location.Rva + offsetof(MINIDUMP_MODULE_LIST, Modules) +
            i * sizeof(MINIDUMP_MODULE));
        ASSERT_NE(module, nullptr);
        // Windows paths ignore case, and the loader and the dump may spell the same path
        // differently.
        found = found || _wcsicmp(dump.string(module->ModuleNameRva).c_str(), self) == 0;
    }
    EXPECT_TRUE(found) << narrow(self);
    std::string moduleLine = "  image file " + narrow(self) + "\r\n";
    EXPECT_NE(std::find(messages.begin(), messages.end(), moduleLine), messages.end());
}

}  // namespace
