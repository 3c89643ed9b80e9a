// Fixtures of the diagnostics suites: the search-path registry value, a private dump directory and
// the log lines of a started writer.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/logfixture.h"
#include "tests/support/testsupport.h"

namespace diagtest {

inline constexpr const char *kSearchPathKey = "Software\\Tovari, Inc.\\Tovari QUIL";
inline constexpr const char *kSearchPathValue = "DebugSearchPath";

// The registry value that the backtrace reads, set for one test and removed with its key after it.
// Always in the 64-bit view, which both builds read: a 32-bit process would otherwise write to
// Wow6432Node.
inline constexpr REGSAM kSearchPathView = KEY_WOW64_64KEY;

struct SearchPathSetting {
    SearchPathSetting() { remove(); }
    ~SearchPathSetting() { remove(); }
    // Stores the bytes as given: a REG_SZ without its NUL when withNul is false.
    void set(const std::string &text, DWORD type = REG_SZ, bool withNul = true) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSearchPathKey, 0, nullptr, 0,
                                  KEY_ALL_ACCESS | kSearchPathView, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        DWORD size = static_cast<DWORD>(text.size()) + (withNul ? 1 : 0);
        LONG status = RegSetValueExA(key, kSearchPathValue, 0, type,
                                     reinterpret_cast<const BYTE *>(text.c_str()), size);
        RegCloseKey(key);
        ASSERT_EQ(status, ERROR_SUCCESS);
    }
    // Keeps the key and drops the value.
    void removeValueOnly() {
        set("placeholder");
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSearchPathKey, 0,
                                KEY_ALL_ACCESS | kSearchPathView, &key),
                  ERROR_SUCCESS);
        RegDeleteValueA(key, kSearchPathValue);
        RegCloseKey(key);
    }
    static void remove() {
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kSearchPathKey, kSearchPathView, 0);
    }
};

// The build's bin directory in the form the symbol handler takes.
inline std::string binDirectory() {
    std::string directory = testsupport::exeDirectory();
    return directory.substr(0, directory.size() - 1);
}

// Points TMP at a fresh directory of its own, so that the dumps of a test land in
// <that>\PLIX; restores TMP and removes everything after the test.
class DumpDirectory {
public:
    DumpDirectory();
    ~DumpDirectory();
    const std::wstring &temp() const { return temp_; }  // ends in a backslash
    std::wstring dump() const { return temp_ + L"PLIX"; }
    std::wstring file(const std::wstring &name) const { return dump() + L"\\" + name; }
    // Names in <temp>\PLIX, sorted.
    std::vector<std::wstring> files() const;
    // Points TMP elsewhere for the rest of the test (still restored after it).
    static void setTemp(const std::wstring &path) { SetEnvironmentVariableW(L"TMP", path.c_str()); }

private:
    std::wstring temp_;
    std::wstring savedTmp_;
    bool hadTmp_ = false;
};

std::string narrow(const std::wstring &text);
void writeFileW(const std::wstring &path, const std::string &contents);
std::string readFileW(const std::wstring &path);
// Removes a file, or a directory with everything below it.
void removeTree(const std::wstring &path);

}  // namespace diagtest

// A started log writer with an open file; Messages() reads back what the test logged.
class DiagLogTest : public LogWriterTest {
protected:
    void SetUp() override {
        LogWriterTest::SetUp();
        openLogFile();
    }
    // Reads this process's own file by name: a stray file of another process cannot get in the way.
    static std::vector<std::string> loggedMessages() {
        return messagesIn(testsupport::readWholeFile(logWriterState.logPath));
    }
    // The messages that begin with the prefix, in order.
    static std::vector<std::string> messagesStartingWith(const std::string &prefix);
};
