#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/umlib/version.h"
#include "tests/glhelper/glhelper_fixture.h"
#include "tests/support/testsupport.h"

using testsupport::LogDir_Files;

namespace {

const IMAGE_DATA_DIRECTORY &directory(HMODULE module, int index) {
    auto base = reinterpret_cast<const BYTE *>(module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[index];
}

// Name → ordinal of every export of a loaded module, read from its export directory.
std::vector<std::pair<std::string, WORD>> exportsOf(HMODULE module) {
    auto base = reinterpret_cast<const BYTE *>(module);
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(
        base + directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
    auto names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    auto ordinals = reinterpret_cast<const WORD *>(base + exports->AddressOfNameOrdinals);
    std::vector<std::pair<std::string, WORD>> result;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        result.emplace_back(reinterpret_cast<const char *>(base + names[i]),
                            static_cast<WORD>(ordinals[i] + exports->Base));
    }
    return result;
}

std::set<std::string> importedDlls(HMODULE module) {
    auto base = reinterpret_cast<const BYTE *>(module);
    auto descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(
        base + directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
    std::set<std::string> dlls;
    for (; descriptor->Name != 0; ++descriptor) {
        std::string name = reinterpret_cast<const char *>(base + descriptor->Name);
        for (char &c : name) {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        dlls.insert(name);
    }
    return dlls;
}

class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::LogDir_Reset();
        helper = loadProduct();
    }
    void TearDown() override {
        helper.cleanup();
        testsupport::LogDir_Reset();
    }
    void startWithFile(uint32_t threshold, bool levelFilterOn = true) {
        ASSERT_EQ(helper.init(), 0);
        LogSettings settings = fileSettings(threshold, levelFilterOn);
        helper.setLogLevels(&settings);
    }
    ProductExports helper = {};
};

}  // namespace

TEST_F(ExportsTest, ExactlySevenNamesWithOrdinalsInAlphabeticalOrder) {
    std::vector<std::pair<std::string, WORD>> expected = {{"PLIXGLHelperCleanup", 1},
                                                          {"PLIXGLHelperDevLog", 2},
                                                          {"PLIXGLHelperGetDevCapMaxCount", 3},
                                                          {"PLIXGLHelperInit", 4},
                                                          {"PLIXGLHelperLog", 5},
                                                          {"PLIXGLHelperRLog", 6},
                                                          {"PLIXGLHelperSetLogLevels", 7}};
    EXPECT_EQ(exportsOf(helper.module), expected);
    EXPECT_EQ(GetProcAddress(helper.module, "PLIXGLHelperLog"),
              reinterpret_cast<FARPROC>(helper.log));
}

TEST_F(ExportsTest, ImportsOnlyWindowsSystemDlls) {
    const std::set<std::string> system = {"KERNEL32.DLL", "ADVAPI32.DLL", "WINMM.DLL",
                                          "MSVCRT.DLL"};
    for (const std::string &dll : importedDlls(helper.module)) {
        EXPECT_TRUE(system.count(dll)) << dll;
    }
}

TEST_F(ExportsTest, VersionResourceMatchesTheBanner) {
    char path[MAX_PATH];
    GetModuleFileNameA(helper.module, path, MAX_PATH);
    HRSRC resource = FindResourceA(helper.module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16));
    ASSERT_NE(resource, nullptr);
    auto block = static_cast<const BYTE *>(LockResource(LoadResource(helper.module, resource)));
    DWORD size = SizeofResource(helper.module, resource);
    const BYTE *end = block + size;
    const DWORD signature = 0xFEEF04BD;
    const BYTE *found = std::search(block, end, reinterpret_cast<const BYTE *>(&signature),
                                    reinterpret_cast<const BYTE *>(&signature) + 4);
    ASSERT_NE(found, end);
    auto info = reinterpret_cast<const VS_FIXEDFILEINFO *>(found);
    char fileVersion[64], productVersion[64];
    snprintf(fileVersion, sizeof fileVersion, "%u.%u.%u.%u", HIWORD(info->dwFileVersionMS),
             LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
             LOWORD(info->dwFileVersionLS));
    snprintf(productVersion, sizeof productVersion, "%u.%u.%u.%u", HIWORD(info->dwProductVersionMS),
             LOWORD(info->dwProductVersionMS), HIWORD(info->dwProductVersionLS),
             LOWORD(info->dwProductVersionLS));
    EXPECT_STREQ(fileVersion, PLIX_VERSION_STRING);
    EXPECT_STREQ(productVersion, PLIX_VERSION_STRING);
    std::wstring wide(reinterpret_cast<const wchar_t *>(block), size / sizeof(wchar_t));
    for (std::string text :
         {std::string(PLIX_BUILD_STRING), std::string(PLIX_PRODUCT_FILE),
          std::string(PLIX_COMPANY_STRING), std::string(PLIX_PRODUCT_TITLE_STRING),
          std::string(PLIX_COPYRIGHT_STRING)}) {
        EXPECT_NE(wide.find(std::wstring(text.begin(), text.end())), std::wstring::npos) << text;
    }
}

TEST_F(ExportsTest, DevCapMaxCountIs262StartedOrNot) {
    EXPECT_EQ(helper.getDevCapMaxCount(), 262);
    EXPECT_EQ(helper.init(), 0);
    // A second init without a cleanup between must also return 0.
    EXPECT_EQ(helper.init(), 0);
    EXPECT_EQ(helper.getDevCapMaxCount(), 262);
}

TEST_F(ExportsTest, CallsOutsideTheStartedStateWriteNothing) {
    helper.cleanup();  // a stop without a start has nothing to release
    helper.log("before start\n");
    startWithFile(9);
    helper.cleanup();
    helper.log("after stop\n");
    helper.rLog(0, "after stop\n");
    EXPECT_TRUE(LogDir_Files().empty());
}

TEST_F(ExportsTest, RLogPassesByLevelAndDevLogNever) {
    startWithFile(2);
    for (uint32_t level = 0; level < 5; ++level) {
        helper.rLog(level, "rlog %u\n", level);
        helper.devLog(level, "devlog %u\n", level);
    }
    helper.rLog(0xFFFFFFFF, "max\n");
    helper.log("log\n");
    helper.setLogLevels(nullptr);
    helper.rLog(1, "after null record\n");
    EXPECT_EQ(driverMessages(), (std::vector<std::string>{"rlog 0\r\n", "rlog 1\r\n", "rlog 2\r\n",
                                                          "log\r\n", "after null record\r\n"}));
}

TEST_F(ExportsTest, FilterOffStopsRLogButNotLog) {
    startWithFile(0xFFFFFFFF, false);
    helper.rLog(0, "rlog\n");
    helper.log("log\n");
    EXPECT_EQ(driverMessages(), std::vector<std::string>{"log\r\n"});
}

TEST_F(ExportsTest, BeforeAnyRecordNothingReachesAFile) {
    ASSERT_EQ(helper.init(), 0);
    helper.log("log\n");
    helper.rLog(0, "rlog\n");
    EXPECT_TRUE(LogDir_Files().empty());
}

TEST_F(ExportsTest, DriverFormatsAreTheCRuntimes) {
    startWithFile(0);
    helper.log("%I64u|%Id|%S|%ls|%I64x\n", 18446744073709551615ull, static_cast<ptrdiff_t>(-5),
               L"wide", L"also", 0xABCull);
    EXPECT_EQ(driverMessages(),
              std::vector<std::string>{"18446744073709551615|-5|wide|also|abc\r\n"});
}

TEST_F(ExportsTest, EightThreadsLoseNoLineAndNeverInterleave) {
    startWithFile(0);
    constexpr int kThreads = 8, kMessages = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int m = 0; m < kMessages; ++m) {
                helper.log("thread %d message %d %s\n", t, m, "payload-payload-payload");
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::vector<std::string> messages = driverMessages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kMessages));
    std::vector<int> next(kThreads, 0);
    for (const std::string &message : messages) {
        int thread = -1, index = -1;
        char payload[32] = {};
        ASSERT_EQ(sscanf(message.c_str(), "thread %d message %d %31s", &thread, &index, payload), 3)
            << message;
        ASSERT_TRUE(thread >= 0 && thread < kThreads);
        EXPECT_EQ(index, next[thread]++) << "thread " << thread;
        EXPECT_STREQ(payload, "payload-payload-payload");
        EXPECT_EQ(message.substr(message.size() - 2), "\r\n");
    }
}
