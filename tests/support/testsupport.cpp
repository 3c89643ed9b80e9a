#include "tests/support/testsupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::vector<std::string> listDirectory(const std::string &directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        std::string name = entry.cFileName;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// Owns a handle for the length of a scope.
struct ScopedHandle {
    // Win32 calls report "no handle" as either null or INVALID_HANDLE_VALUE, so the destructor
    // skips both.
    HANDLE handle = nullptr;
    ~ScopedHandle() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

}  // namespace

void LogDir_Reset() {
    CreateDirectoryA(kLogDirectory, nullptr);
    for (const std::string &name : listDirectory(kLogDirectory)) {
        std::string path = std::string(kLogDirectory) + "\\" + name;
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
    }
}

void LogDir_Remove() {
    // RemoveDirectoryA takes only an empty directory, so the files must go first.
    LogDir_Reset();
    RemoveDirectoryA(kLogDirectory);
}

std::vector<std::string> LogDir_Files() { return listDirectory(kLogDirectory); }

std::string LogDir_ReadOnlyFile() {
    std::vector<std::string> files = LogDir_Files();
    EXPECT_LE(files.size(), 1u) << "more than one log file";
    if (files.empty()) {
        return "";
    }
    return readWholeFile(std::string(kLogDirectory) + "\\" + files.front());
}

std::string readWholeFile(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

void writeWholeFile(const std::string &path, const std::string &contents) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << contents;
}

std::string exeDirectory() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string full(path, length);
    return full.substr(0, full.find_last_of('\\') + 1);
}

ChildResult runChild(const std::string &program, const std::string &arguments, uint32_t timeoutMs) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    ScopedHandle readEnd, writeEnd;
    if (!CreatePipe(&readEnd.handle, &writeEnd.handle, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return {-1, ""};
    }
    SetHandleInformation(readEnd.handle, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd.handle;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string path = exeDirectory() + program;
    std::string commandLine = "\"" + path + "\" " + arguments;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
        ADD_FAILURE() << "CreateProcess " << path << " failed: " << GetLastError();
        return {-1, ""};
    }
    ScopedHandle processHandle{process.hProcess}, threadHandle{process.hThread};
    CloseHandle(writeEnd.handle);
    writeEnd.handle = nullptr;

    // Read on a thread of its own, so that a hanging child meets the watchdog instead of a
    // blocked ReadFile.
    std::string output;
    std::thread reader([&output, pipe = readEnd.handle] {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            output.append(chunk, got);
        }
    });
    bool ended = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process.hProcess, 99);
    }
    reader.join();
    if (!ended) {
        ADD_FAILURE() << program << " " << arguments << " did not end in time";
        return {-1, output};
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    return {static_cast<int>(exitCode), output};
}

namespace {

// Allocated by the Watchdog constructor and deleted by its thread. The text is a copy, so the
// caller's string need not outlive the constructor.
struct WatchdogArguments {
    HANDLE disarmed;
    uint32_t timeoutMs;
    std::string what;
};

DWORD WINAPI watchdogThread(void *parameter) {
    auto *arguments = static_cast<WatchdogArguments *>(parameter);
    if (WaitForSingleObject(arguments->disarmed, arguments->timeoutMs) != WAIT_OBJECT_0) {
        fprintf(stderr, "watchdog: %s did not finish within %u ms\n", arguments->what.c_str(),
                arguments->timeoutMs);
        fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    delete arguments;
    return 0;
}

}  // namespace

Watchdog::Watchdog(const char *what, uint32_t timeoutMs) {
    disarmed_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, watchdogThread,
                           new WatchdogArguments{disarmed_, timeoutMs, what}, 0, nullptr);
}

Watchdog::~Watchdog() {
    SetEvent(disarmed_);
    // The thread waits on disarmed_, so the event may be closed only after the thread has ended.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(disarmed_);
}

uint32_t countOpenHandles() {
    constexpr ULONG_PTR kHighestProbed = 1 << 16;
    uint32_t count = 0;
    for (ULONG_PTR value = 4; value < kHighestProbed; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
        }
    }
    return count;
}

uint64_t countLiveHeapBytes() {
    HANDLE heaps[256];
    DWORD heapCount = GetProcessHeaps(256, heaps);
    uint64_t bytes = 0;
    for (DWORD i = 0; i < heapCount && i < 256; ++i) {
        HeapLock(heaps[i]);
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                bytes += entry.cbData;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return bytes;
}

std::string withoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = (end == std::string::npos) ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::vector<std::string> logMessages(const std::string &contents) {
    std::vector<std::string> messages;
    for (const std::string &line : splitLines(contents)) {
        size_t marker = line.find(" |", line.find("Thread ID: "));
        EXPECT_NE(marker, std::string::npos) << "not a log line: " << line;
        messages.push_back(marker == std::string::npos ? line : line.substr(marker + 2));
    }
    return messages;
}

std::string logMessageOf(const std::string &line, uint32_t *threadId) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(\| Thread ID: (\d+) \|)"))) {
        return "";
    }
    if (threadId != nullptr) {
        *threadId = static_cast<uint32_t>(std::stoul(match[1]));
    }
    return match.suffix();
}

std::string referenceLogLine(const char *processName, const SYSTEMTIME &time, uint32_t threadId,
                             const std::string &message) {
    const char *kFormat = "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.4d|%s| Thread ID: %d |%s";
    std::string text = message.substr(0, message.find('\0'));
    auto format = [&](char *buffer, size_t size) {
        return snprintf(buffer, size, kFormat, time.wYear, time.wMonth, time.wDay, time.wHour,
                        time.wMinute, time.wSecond, time.wMilliseconds, processName,
                        static_cast<int>(threadId), text.c_str());
    };
    std::string line(static_cast<size_t>(format(nullptr, 0)) + 1, '\0');
    line.resize(static_cast<size_t>(format(line.data(), line.size())));
    return line;
}

}  // namespace testsupport
