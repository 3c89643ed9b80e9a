#include "tests/support/diagfixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace diagtest {

DumpDirectory::DumpDirectory() {
    wchar_t saved[32768];
    DWORD length = GetEnvironmentVariableW(L"TMP", saved, 32768);
    hadTmp_ = length > 0 && length < 32768;
    if (hadTmp_) {
        savedTmp_ = saved;
    }
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    temp_ = std::wstring(temp) + L"plixdiag-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    removeTree(temp_.substr(0, temp_.size() - 1));
    CreateDirectoryW(temp_.c_str(), nullptr);
    setTemp(temp_);
}

DumpDirectory::~DumpDirectory() {
    SetEnvironmentVariableW(L"TMP", hadTmp_ ? savedTmp_.c_str() : nullptr);
    removeTree(temp_.substr(0, temp_.size() - 1));
}

std::vector<std::wstring> DumpDirectory::files() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((dump() + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

std::string narrow(const std::wstring &text) {
    std::string narrow;
    for (wchar_t unit : text) {
        narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return narrow;
}

void writeFileW(const std::wstring &path, const std::string &contents) {
    std::ofstream stream(path.c_str(), std::ios::binary | std::ios::trunc);
    stream << contents;
}

std::string readFileW(const std::wstring &path) {
    std::ifstream stream(path.c_str(), std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

void removeTree(const std::wstring &path) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = entry.cFileName;
            std::wstring child = path + L"\\" + name;
            if (name == L"." || name == L"..") {
                continue;
            }
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(child);
            } else {
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
    DeleteFileW(path.c_str());
}

}  // namespace diagtest

std::vector<std::string> DiagLogTest::messagesStartingWith(const std::string &prefix) {
    std::vector<std::string> found;
    for (const std::string &message : loggedMessages()) {
        if (message.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(message);
        }
    }
    return found;
}
