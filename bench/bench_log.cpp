// The log call and the log lock against the C runtime and the platform, measured in one run.
// Rounds alternate between subject and baseline so that drift on a busy machine hits both alike;
// the reported ratio is the median of the per-round ratios.
#include <windows.h>

#include <share.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "glhelper/plixglhelper.h"
#include "lib/lock/lock.h"

namespace {

constexpr int kRounds = 15;
constexpr const char *kMessage = "glDrawElements: 4096 indices, program 7, vao 3\n";

double NowNs(void) {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

double NsPerCall(const std::function<void()> &call, int calls) {
    double start = NowNs();
    for (int i = 0; i < calls; ++i) {
        call();
    }
    return (NowNs() - start) / calls;
}

struct Comparison {
    double subjectNs;
    double baselineNs;
    double ratio;
};

Comparison Compare(const std::function<void()> &subject, const std::function<void()> &baseline,
                   int callsPerRound) {
    std::vector<double> ratios, subjects, baselines;
    for (int round = 0; round < kRounds; ++round) {
        subjects.push_back(NsPerCall(subject, callsPerRound));
        baselines.push_back(NsPerCall(baseline, callsPerRound));
        ratios.push_back(subjects.back() / baselines.back());
    }
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    return {median(subjects), median(baselines), median(ratios)};
}

void Report(const char *name, const char *baselineName, const Comparison &c, double limit) {
    printf("%-34s %9.1f ns  %-34s %9.1f ns  ratio %.3f", name, c.subjectNs, baselineName,
           c.baselineNs, c.ratio);
    if (limit > 0) {
        printf("  (goal <= %.2f: %s)", limit, c.ratio <= limit ? "met" : "NOT met");
    }
    printf("\n");
}

// The line the writer produces, written by the C runtime straight into a file of the same kind.
void WriteLineDirectly(FILE *file, bool flush) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    fprintf(file, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.4d|%s| Thread ID: %d |%s", now.wYear, now.wMonth,
            now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, "bench_log",
            static_cast<int>(GetCurrentThreadId()), kMessage);
    if (flush) {
        fflush(file);
    }
}

template <typename Function>
Function Export(HMODULE module, WORD ordinal) {
    return reinterpret_cast<Function>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
}

void BenchLogCall(void) {
    CreateDirectoryA("C:\\plixum_log", nullptr);
    HMODULE module = LoadLibraryA("plixglhelper64.dll");
    if (module == nullptr) {
        fprintf(stderr, "bench_log: cannot load plixglhelper64.dll\n");
        ExitProcess(2);
    }
    auto cleanup = Export<PFN_PLIXGLHelperCleanup>(module, 1);
    auto init = Export<PFN_PLIXGLHelperInit>(module, 4);
    auto log = Export<PFN_PLIXGLHelperLog>(module, 5);
    auto setLogLevels = Export<PFN_PLIXGLHelperSetLogLevels>(module, 7);

    const char *baselinePath = "C:\\plixum_log\\bench_baseline.txt";
    FILE *baseline = _fsopen(baselinePath, "wt", _SH_DENYWR);
    init();
    LogSettings settings = {};
    settings.openLogFile = 1;
    setLogLevels(&settings);
    auto logCall = [log] { log("%s", kMessage); };
    Report("PLIXGLHelperLog, flush per message", "fprintf + fflush",
           Compare(
               logCall, [baseline] { WriteLineDirectly(baseline, true); }, 2000),
           1.10);
    settings.noFlushPerMessage = 1;
    setLogLevels(&settings);
    Report("PLIXGLHelperLog, no flush", "fprintf + fflush",
           Compare(
               logCall, [baseline] { WriteLineDirectly(baseline, true); }, 2000),
           0);
    Report("PLIXGLHelperLog, no flush", "fprintf alone",
           Compare(
               logCall, [baseline] { WriteLineDirectly(baseline, false); }, 2000),
           0);
    cleanup();
    fclose(baseline);
    DeleteFileA(baselinePath);
}

void BenchLock(void) {
    ExclLock *lock = ULock_CreateExclLock("benchLock", 0);
    CRITICAL_SECTION section;
    InitializeCriticalSectionAndSpinCount(&section, 0x80000400);
    Report("ULock take + release", "EnterCriticalSection + Leave",
           Compare(
               [lock] {
                   ULock_EnterExclLock(lock);
                   ULock_ExitExclLock(lock);
               },
               [&section] {
                   EnterCriticalSection(&section);
                   LeaveCriticalSection(&section);
               },
               200000),
           0);
    ULock_EnterExclLock(lock);
    EnterCriticalSection(&section);
    Report("ULock recursive take + release", "recursive EnterCriticalSection",
           Compare(
               [lock] {
                   ULock_EnterExclLock(lock);
                   ULock_ExitExclLock(lock);
               },
               [&section] {
                   EnterCriticalSection(&section);
                   LeaveCriticalSection(&section);
               },
               200000),
           0);
    LeaveCriticalSection(&section);
    ULock_ExitExclLock(lock);
    DeleteCriticalSection(&section);
    ULock_DestroyExclLock(lock);
}

}  // namespace

int main() {
    printf("== log call and log lock (Windows build under Wine) ==\n");
    BenchLogCall();
    BenchLock();
    return 0;
}
