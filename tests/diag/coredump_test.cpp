#include <windows.h>

#include <dbghelp.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/diag/backtrace.h"
#include "lib/diag/coredump.h"
#include "tests/support/diagfixture.h"
#include "tests/support/dump_reader.h"

using diagtest::DumpDirectory;
using diagtest::Narrow;
using diagtest::ReadFileW;
using diagtest::WriteFileW;

namespace {

using diagtest::PrintTo;

// PLIX.dmp for generation -1, PLIX-k.dmp for generation k.
std::wstring Generation(int k) {
    return k < 0 ? L"PLIX.dmp" : L"PLIX-" + std::to_wstring(k) + L".dmp";
}

class CoreDumpTest : public DiagLogTest {
protected:
    // Creates the dump directory with one file per generation, each holding its own name.
    void CreateGenerations(const std::vector<int> &generations) {
        CreateDirectoryW(dumps.Dump().c_str(), nullptr);
        for (int k : generations) {
            WriteFileW(dumps.File(Generation(k)), Narrow(Generation(k)));
        }
    }
    std::string PathOf(const std::wstring &name) const { return Narrow(dumps.File(name)); }
    std::string RotatingLine() const {
        return "WDDMCoreDump: Minidump file " + PathOf(L"PLIX.dmp") + " exists. Rotating ...\r\n";
    }
    // Runs WDDMCoreDump and closes what it opened; true when it gave a file.
    static bool OpenDump() {
        HANDLE file = WDDMCoreDump();
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        CloseHandle(file);
        return true;
    }

    DumpDirectory dumps;
};

TEST_F(CoreDumpTest, FirstDumpInAFreshDirectoryCreatesItAndSaysNothingOfRotation) {
    ASSERT_EQ(GetFileAttributesW(dumps.Dump().c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(OpenDump());
    EXPECT_EQ(dumps.Files(), std::vector<std::wstring>{L"PLIX.dmp"});
    EXPECT_TRUE(Messages().empty());
}

TEST_F(CoreDumpTest, SecondDumpMovesTheFirstToGenerationZero) {
    CreateGenerations({-1});
    EXPECT_TRUE(OpenDump());
    EXPECT_EQ(dumps.Files(), (std::vector<std::wstring>{L"PLIX-0.dmp", L"PLIX.dmp"}));
    EXPECT_EQ(ReadFileW(dumps.File(L"PLIX-0.dmp")), "PLIX.dmp");
    EXPECT_EQ(ReadFileW(dumps.File(L"PLIX.dmp")), "");
    EXPECT_EQ(Messages(), std::vector<std::string>{RotatingLine()});
}

struct RotationCase {
    const char *name;
    std::vector<int> present;                // generations before the dump
    std::vector<std::pair<int, int>> after;  // generation -> generation it came from
};

class CoreDumpRotationTest : public CoreDumpTest,
                             public ::testing::WithParamInterface<RotationCase> {};

TEST_P(CoreDumpRotationTest, GenerationsMoveUpOneAndMissingOnesPassSilently) {
    const RotationCase &rotation = GetParam();
    CreateGenerations(rotation.present);
    EXPECT_TRUE(OpenDump());
    std::vector<std::wstring> expected{L"PLIX.dmp"};
    for (const auto &[generation, origin] : rotation.after) {
        expected.push_back(Generation(generation));
        EXPECT_EQ(ReadFileW(dumps.File(Generation(generation))), Narrow(Generation(origin)))
            << Narrow(Generation(generation));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dumps.Files(), expected);
    EXPECT_EQ(ReadFileW(dumps.File(L"PLIX.dmp")), "");
    EXPECT_EQ(Messages(), std::vector<std::string>{RotatingLine()});
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, CoreDumpRotationTest,
    ::testing::Values(
        RotationCase{"AllTenPresentOldestGoes",
                     {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8},
                     {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7}}},
        RotationCase{
            "GapAtThree", {-1, 0, 1, 2, 4, 5}, {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {5, 4}, {6, 5}}},
        RotationCase{"OnlyOldGenerations", {-1, 7, 8}, {{0, -1}, {8, 7}}}),
    [](const ::testing::TestParamInfo<RotationCase> &info) {
        return std::string(info.param.name);
    });

TEST_F(CoreDumpTest, UndeletableOldestGenerationBlocksEveryRenameAndTheDump) {
    std::vector<int> all{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    CreateGenerations(all);
    HANDLE held = CreateFileW(dumps.File(L"PLIX-8.dmp").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(OpenDump());
    CloseHandle(held);

    std::vector<std::string> expected{
        RotatingLine(), " FileRotateWDDM: failed to remove " + PathOf(L"PLIX-8.dmp") + "\r\n"};
    for (int k = 8; k >= 0; k--) {
        expected.push_back(" FileRotateWDDM: failed to rename " + PathOf(Generation(k - 1)) +
                           " -> " + PathOf(Generation(k)) + "\r\n");
    }
    expected.push_back("WDDMCoreDump: Cannot rotate/open minidump file " + PathOf(L"PLIX.dmp") +
                       ".\r\n");
    EXPECT_EQ(Messages(), expected);
    for (int k : all) {
        EXPECT_EQ(ReadFileW(dumps.File(Generation(k))), Narrow(Generation(k)));
    }
}

// Ways of making the dump file impossible, each with the line it must leave.
struct OpenFailureCase {
    const char *name;
    std::function<std::wstring(const DumpDirectory &)>
        arrange;  // sets things up; returns the temp path
    std::function<std::string(const std::wstring &temp)> line;  // the one line expected
};

class CoreDumpOpenFailureTest : public CoreDumpTest,
                                public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(CoreDumpOpenFailureTest, NoFileAndOneLine) {
    const OpenFailureCase &failure = GetParam();
    std::wstring temp = failure.arrange(dumps);
    EXPECT_FALSE(OpenDump());
    std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], failure.line(temp));
}

INSTANTIATE_TEST_SUITE_P(
    OpenFailure, CoreDumpOpenFailureTest,
    ::testing::Values(
        // Wine answers 0 for a TMP longer than MAX_PATH; Windows answers the length it needs.
        OpenFailureCase{"TemporaryPathLongerThan260",
                        [](const DumpDirectory &) {
                            DumpDirectory::SetTemp(L"C:\\" + std::wstring(300, L't'));
                            return std::wstring();
                        },
                        [](const std::wstring &) {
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
                            DumpDirectory::SetTemp(temp);
                            return temp + L"\\";
                        },
                        [](const std::wstring &temp) {
                            return "WDDMCoreDump: path too long under " + Narrow(temp) + ".\r\n";
                        }},
        OpenFailureCase{"TemporaryDirectoryMissing",
                        [](const DumpDirectory &dumps) {
                            std::wstring temp = dumps.Temp() + L"missing\\below\\";
                            DumpDirectory::SetTemp(temp);
                            return temp;
                        },
                        [](const std::wstring &temp) {
                            return "WDDMCoreDump: CreateDirectory() for " + Narrow(temp) +
                                   "PLIX failed.\r\n";
                        }},
        OpenFailureCase{"DumpDirectoryIsAFile",
                        [](const DumpDirectory &dumps) {
                            WriteFileW(dumps.Dump(), "not a directory");
                            return dumps.Temp();
                        },
                        [](const std::wstring &temp) {
                            return "WDDMCoreDump: Cannot open minidump file " + Narrow(temp) +
                                   "PLIX\\PLIX.dmp.\r\n";
                        }}),
    [](const ::testing::TestParamInfo<OpenFailureCase> &info) {
        return std::string(info.param.name);
    });

// A temporary path of 246 units: PLIX\PLIX.dmp fills the 260 units exactly, the generation names
// would not fit, so the second dump rotates nothing and gives up.
TEST_F(CoreDumpTest, LongestFittingTemporaryPathDumpsButCannotRotate) {
    std::wstring temp = dumps.Temp();
    temp += std::wstring(245 - temp.size(), L'v') + L"\\";
    ASSERT_EQ(temp.size(), 246u);
    ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
    DumpDirectory::SetTemp(temp);
    std::string dumpPath = Narrow(temp) + "PLIX\\PLIX.dmp";
    ASSERT_EQ(dumpPath.size(), 259u);

    EXPECT_TRUE(OpenDump());
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(OpenDump());
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{
                  "WDDMCoreDump: Minidump file " + dumpPath + " exists. Rotating ...\r\n",
                  " FileRotateWDDM: name too long for " + Narrow(temp) + "PLIX\\PLIX\r\n",
                  "WDDMCoreDump: Cannot rotate/open minidump file " + dumpPath + ".\r\n"}));
}

// The rotation judges each generation by its final path; a temporary path in short names must
// not make its own files look like links.
TEST_F(CoreDumpTest, TemporaryPathInShortNamesStillRotates) {
    wchar_t shortTemp[MAX_PATH];
    DWORD length = GetShortPathNameW(dumps.Temp().c_str(), shortTemp, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    ASSERT_NE(std::wstring(shortTemp), dumps.Temp());
    DumpDirectory::SetTemp(shortTemp);
    CreateGenerations({-1, 0});
    EXPECT_TRUE(OpenDump());
    EXPECT_EQ(dumps.Files(),
              (std::vector<std::wstring>{L"PLIX-0.dmp", L"PLIX-1.dmp", L"PLIX.dmp"}));
    EXPECT_EQ(ReadFileW(dumps.File(L"PLIX-0.dmp")), "PLIX.dmp");
    EXPECT_EQ(ReadFileW(dumps.File(L"PLIX-1.dmp")), "PLIX-0.dmp");
    EXPECT_EQ(Messages(),
              std::vector<std::string>{"WDDMCoreDump: Minidump file " + Narrow(shortTemp) +
                                       "PLIX\\PLIX.dmp exists. Rotating ...\r\n"});
}

TEST_F(CoreDumpTest, RotationUsesTheGivenBaseExtensionAndCount) {
    CreateDirectoryW(dumps.Dump().c_str(), nullptr);
    std::wstring base = dumps.File(L"trace");
    for (const wchar_t *name : {L"trace.log", L"trace-0.log", L"trace-1.log", L"trace.dmp"}) {
        WriteFileW(dumps.File(name), Narrow(name));
    }
    FileRotateWDDM(base.c_str(), L".log", 2);
    EXPECT_EQ(dumps.Files(),
              (std::vector<std::wstring>{L"trace-0.log", L"trace-1.log", L"trace.dmp"}));
    EXPECT_EQ(ReadFileW(dumps.File(L"trace-0.log")), "trace.log");
    EXPECT_EQ(ReadFileW(dumps.File(L"trace-1.log")), "trace-0.log");
    EXPECT_TRUE(Messages().empty());
}

struct CallbackCase {
    const char *name;
    MINIDUMP_CALLBACK_INPUT input;
    std::vector<std::string> lines;
};

MINIDUMP_CALLBACK_INPUT ModuleInput() {
    static wchar_t path[] = L"C:\\drivers\\gl\\mod.dll";
    MINIDUMP_CALLBACK_INPUT input = {};
    input.CallbackType = ModuleCallback;
    input.Module.FullPath = path;
    input.Module.BaseOfImage = 0x7FF612340000ull;
    input.Module.SizeOfImage = 0x1000;
    input.Module.CheckSum = 0x1234;
    input.Module.TimeDateStamp = 0x5F5E100;
    input.Module.VersionInfo.dwFileVersionMS = 0x0001000A;
    input.Module.VersionInfo.dwFileVersionLS = 0x00030004;
    return input;
}

MINIDUMP_CALLBACK_INPUT ThreadInput(ULONG type, ULONG threadId) {
    MINIDUMP_CALLBACK_INPUT input = {};
    input.CallbackType = type;
    (type == ThreadCallback ? input.Thread.ThreadId : input.ThreadEx.ThreadId) = threadId;
    return input;
}

class CoreDumpCallbackTest : public DiagLogTest,
                             public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CoreDumpCallbackTest, LogsByTypeAndLeavesTheOutputAlone) {
    MINIDUMP_CALLBACK_INPUT input = GetParam().input;
    MINIDUMP_CALLBACK_OUTPUT output;
    memset(&output, 0xAB, sizeof output);
    EXPECT_TRUE(WDDMCoreDumpCallback(nullptr, &input, &output));
    for (size_t i = 0; i < sizeof output; i++) {
        ASSERT_EQ(reinterpret_cast<unsigned char *>(&output)[i], 0xAB) << "byte " << i;
    }
    EXPECT_EQ(Messages(), GetParam().lines);
}

// The format's literal 0x stands before the conversion's own prefix.
INSTANTIATE_TEST_SUITE_P(
    Callback, CoreDumpCallbackTest,
    ::testing::Values(
        CallbackCase{"Module",
                     ModuleInput(),
                     {"WDDMCoreDump: including module base 0x0x7ff612340000 size 0x0x00001000\r\n",
                      "  checksum 0x00001234 timestamp 0x05f5e100\r\n",
                      "  image file C:\\drivers\\gl\\mod.dll\r\n", "  file version 1.10.3.4\r\n"}},
        CallbackCase{"Thread",
                     ThreadInput(ThreadCallback, 1234),
                     {"WDDMCoreDump: Including thread 1234\r\n"}},
        CallbackCase{"ThreadEx",
                     ThreadInput(ThreadExCallback, 77),
                     {"WDDMCoreDump: Including threadex 77\r\n"}},
        CallbackCase{"IncludeModule", ThreadInput(IncludeModuleCallback, 5), {}},
        CallbackCase{"MemoryCallback", ThreadInput(MemoryCallback, 5), {}}),
    [](const ::testing::TestParamInfo<CallbackCase> &info) {
        return std::string(info.param.name);
    });

// The name of the function that holds an address, through the symbol handler.
std::string FunctionAt(uint64_t address) {
    const DbgHelpApi *api = UMDebugGetDbgHelp("FunctionAt");
    if (api == nullptr || !api->SymInitialize(GetCurrentProcess(), nullptr, TRUE)) {
        return "";
    }
    alignas(SYMBOL_INFO) char record[sizeof(SYMBOL_INFO) + 256] = {};
    SYMBOL_INFO *symbol = reinterpret_cast<SYMBOL_INFO *>(record);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 256;
    DWORD64 displacement = 0;
    std::string name =
        api->SymFromAddr(GetCurrentProcess(), address, &displacement, symbol) ? symbol->Name : "";
    api->SymCleanup(GetCurrentProcess());
    return name;
}

TEST_F(CoreDumpTest, DumpCarriesTheMarkerExceptionThisThreadAndItsModules) {
    CoreDump_CoreDump();
    std::vector<std::string> messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "CoreDump_CoreDump: faking exception to get context\r\n");
    std::string threadLine =
        "WDDMCoreDump: Including thread " + std::to_string(GetCurrentThreadId()) + "\r\n";
    EXPECT_NE(std::find(messages.begin(), messages.end(), threadLine), messages.end());
    EXPECT_EQ(MessagesStartingWith("WDDMCoreDump: MiniDumpWriteDump() failed").size(), 0u);

    std::string bytes = ReadFileW(dumps.File(L"PLIX.dmp"));
    DumpView dump(bytes);
    const MINIDUMP_HEADER *header = dump.At<MINIDUMP_HEADER>(0);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->Signature, static_cast<ULONG32>(MINIDUMP_SIGNATURE));
    EXPECT_EQ(header->Flags, 0x1A05u);

    const MINIDUMP_DIRECTORY *exceptionEntry = dump.Stream(ExceptionStream);
    ASSERT_NE(exceptionEntry, nullptr);
    const MINIDUMP_EXCEPTION_STREAM *exception =
        dump.At<MINIDUMP_EXCEPTION_STREAM>(exceptionEntry->Location.Rva);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->ThreadId, GetCurrentThreadId());
    EXPECT_EQ(exception->ExceptionRecord.ExceptionCode, 0xCAFEBABEu);
    EXPECT_EQ(exception->ExceptionRecord.ExceptionFlags, 0u);
    EXPECT_EQ(exception->ExceptionRecord.NumberParameters, 0u);
    ASSERT_LE(exception->ThreadContext.Rva + sizeof(CONTEXT), bytes.size());
    CONTEXT context;  // the file keeps it only 4-byte aligned
    memcpy(&context, bytes.data() + exception->ThreadContext.Rva, sizeof context);
#if defined(__x86_64__)
    EXPECT_EQ(FunctionAt(context.Rip), "CoreDump_CoreDump");
#else
    EXPECT_EQ(FunctionAt(context.Eip), "CoreDump_CoreDump");
#endif

    // The dump is of the process's own architecture, x86 under WoW64 too.
    const MINIDUMP_DIRECTORY *systemEntry = dump.Stream(SystemInfoStream);
    ASSERT_NE(systemEntry, nullptr);
    const MINIDUMP_SYSTEM_INFO *system = dump.At<MINIDUMP_SYSTEM_INFO>(systemEntry->Location.Rva);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->ProcessorArchitecture,
              sizeof(void *) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL);

    const MINIDUMP_DIRECTORY *modulesEntry = dump.Stream(ModuleListStream);
    ASSERT_NE(modulesEntry, nullptr);
    const MINIDUMP_MODULE_LIST *modules = dump.At<MINIDUMP_MODULE_LIST>(modulesEntry->Location.Rva);
    ASSERT_NE(modules, nullptr);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    bool found = false;
    for (ULONG32 i = 0; i < modules->NumberOfModules; i++) {
        const MINIDUMP_MODULE *module = dump.At<MINIDUMP_MODULE>(
            modulesEntry->Location.Rva + offsetof(MINIDUMP_MODULE_LIST, Modules) +
            i * sizeof(MINIDUMP_MODULE));
        ASSERT_NE(module, nullptr);
        found = found || _wcsicmp(dump.String(module->ModuleNameRva).c_str(), self) == 0;
    }
    EXPECT_TRUE(found) << Narrow(self);
    std::string moduleLine = "  image file " + Narrow(self) + "\r\n";
    EXPECT_NE(std::find(messages.begin(), messages.end(), moduleLine), messages.end());
}

}  // namespace
