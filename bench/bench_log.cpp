// The log call and the log lock against the C runtime and the platform, and the log call against
// the same library without its log tail, measured in one run.
// Rounds alternate between subject and baseline so that drift on a busy machine hits both alike;
// the reported ratio is the median of the per-round ratios.
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "glhelper/plixglhelper.h"
#include "lib/lock/lock.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"
#include "tests/support/product.h"

namespace {

constexpr int kRounds = 15;
constexpr const char *kMessage = "glDrawElements: 4096 indices, program 7, vao 3\n";
constexpr const char *kDrawFormat = "glDrawElements: %d indices, program %d, vao %d\n";

double nowNs(void) {
    // The frequency is fixed while the system runs, so the static initializer asks for it once, on
    // the first call.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // Converting to double before multiplying avoids overflow: at 10 MHz a 64-bit integer product
    // with 1e9 would overflow after about 15 minutes of counting.
    return static_cast<double>(counter.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

// Reads the clock only around the whole batch, so its cost is spread over all calls. The
// std::function call is part of the time for subject and baseline alike. The count must be above
// zero.
double nsPerCall(const std::function<void()> &call, int calls) {
    double start = nowNs();
    for (int i = 0; i < calls; ++i) {
        call();
    }
    return (nowNs() - start) / calls;
}

// Takes a copy because nth_element reorders its input. The vector must not be empty; with an even
// count the upper of the two middle values is returned, so {1, 2, 3, 4} gives 3.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

struct Comparison {
    double subjectNs;
    double baselineNs;
    // The median of the ratios of single rounds, which can differ from subjectNs / baselineNs.
    double ratio;
};

Comparison compare(const std::function<void()> &subject, const std::function<void()> &baseline,
                   int callsPerRound) {
    std::vector<double> ratios, subjects, baselines;
    for (int round = 0; round < kRounds; ++round) {
        subjects.push_back(nsPerCall(subject, callsPerRound));
        baselines.push_back(nsPerCall(baseline, callsPerRound));
        // Pairs two batches that ran back to back. If the machine slows down threefold between
        // rounds, 100 against 50 ns becomes 300 against 150 ns, and the ratio is 2.0 both times.
        ratios.push_back(subjects.back() / baselines.back());
    }
    return {median(subjects), median(baselines), median(ratios)};
}

// A limit of 0 means that there is no goal and only the figures are printed. A missed goal is
// reported in the text but does not change the exit code.
void report(const char *name, const char *baselineName, const Comparison &c, double limit) {
    printf("%-34s %9.1f ns  %-34s %9.1f ns  ratio %.3f", name, c.subjectNs, baselineName,
           c.baselineNs, c.ratio);
    if (limit > 0) {
        printf("  (goal <= %.2f: %s)", limit, c.ratio <= limit ? "met" : "NOT met");
    }
    printf("\n");
}

// The C runtime that the product links, msvcrt.dll, taken by name: this file includes <windows.h>
// before <stdio.h>, so its own stdio names are MinGW's replacements (libstdc++ forces them), which
// are several times slower than the runtime the log writer calls.
struct Msvcrt {
    FILE *(__cdecl *fopen)(const char *, const char *);
    int(__cdecl *fprintf)(FILE *, const char *, ...);
    int(__cdecl *fflush)(FILE *);
    int(__cdecl *fclose)(FILE *);
    int(__cdecl *vsnprintf)(char *, size_t, const char *, va_list);
};

Msvcrt crt;

template <typename Function>
void fromMsvcrt(HMODULE msvcrt, const char *name, Function *function) {
    FARPROC address = GetProcAddress(msvcrt, name);
    HMODULE owner = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(address), &owner);
    // The check that every baseline is msvcrt's own code, not a forwarder elsewhere.
    if (address == nullptr || owner != msvcrt) {
        fprintf(stderr, "bench_log: %s is not msvcrt.dll's\n", name);
        ExitProcess(2);
    }
    *function = reinterpret_cast<Function>(address);
}

void loadMsvcrt(void) {
    HMODULE msvcrt = LoadLibraryA("msvcrt.dll");
    fromMsvcrt(msvcrt, "fopen", &crt.fopen);
    fromMsvcrt(msvcrt, "fprintf", &crt.fprintf);
    fromMsvcrt(msvcrt, "fflush", &crt.fflush);
    fromMsvcrt(msvcrt, "fclose", &crt.fclose);
    fromMsvcrt(msvcrt, "_vsnprintf", &crt.vsnprintf);
    printf("baselines: fopen, fprintf, fflush, _vsnprintf of msvcrt.dll, checked by address\n");
}

// The line the writer produces, written by msvcrt straight into a file of the same kind.
void writeLineDirectly(FILE *file, bool flush) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    crt.fprintf(file, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.4d|%s| Thread ID: %d |%s", now.wYear,
                now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                "bench_log", static_cast<int>(GetCurrentThreadId()), kMessage);
    if (flush) {
        crt.fflush(file);
    }
}

int crtFormat(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int count = crt.vsnprintf(buffer, size - 1, format, args);
    va_end(args);
    return count;
}

ProductExports loadHelper(const char *name) {
    CreateDirectoryA("C:\\plixum_log", nullptr);
    return loadProduct(name);
}

void startLogging(const ProductExports &helper, bool openFile, bool noFlush) {
    helper.init();
    LogSettings settings = {};
    settings.openLogFile = openFile;
    settings.noFlushPerMessage = noFlush;
    helper.setLogLevels(&settings);
}

// The product against its variant without the log tail, both logging into files of their own.
void benchLogTail(const ProductExports &helper, const ProductExports &withoutTail) {
    auto logCall = [&helper] { helper.log("%s", kMessage); };
    auto logCallWithoutTail = [&withoutTail] { withoutTail.log("%s", kMessage); };
    for (bool noFlush : {false, true}) {
        startLogging(helper, true, noFlush);
        startLogging(withoutTail, true, noFlush);
        report(noFlush ? "PLIXGLHelperLog, no flush" : "PLIXGLHelperLog, flush per message",
               "the same without the log tail", compare(logCall, logCallWithoutTail, 2000),
               noFlush ? 0 : 1.05);
        withoutTail.cleanup();
        helper.cleanup();
    }
}

constexpr const char *kBaselinePath = "C:\\plixum_log\\bench_baseline.txt";

// The floor: the ready line handed to WriteFile, on a file opened as the log writer opens its own.
void benchFloor(const ProductExports &helper, const std::function<void()> &logCall) {
    DeleteFileA(kBaselinePath);
    HANDLE handle = CreateFileA(kBaselinePath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    char line[256];
    int length =
        crtFormat(line, sizeof line, "2026-01-01T00:00:00.0000|bench_log| Thread ID: %d |%s",
                  static_cast<int>(GetCurrentThreadId()), kMessage);
    line[length - 1] = '\r';  // the text mode's line end
    line[length++] = '\n';
    startLogging(helper, true, false);
    report("PLIXGLHelperLog, flush per message", "WriteFile of the ready line (floor)",
           compare(
               logCall,
               [handle, &line, length] {
                   DWORD written;
                   WriteFile(handle, line, static_cast<DWORD>(length), &written, nullptr);
               },
               2000),
           1.6);
    helper.cleanup();
    CloseHandle(handle);
    DeleteFileA(kBaselinePath);
}

// No host in the process: the first forward faults and turns forwarding off for the run.
void benchLogCall(const ProductExports &helper) {
    FILE *baseline = crt.fopen(kBaselinePath, "wt");
    auto logCall = [&helper] { helper.log("%s", kMessage); };
    startLogging(helper, true, false);
    report("PLIXGLHelperLog, flush per message", "msvcrt fprintf + fflush",
           compare(
               logCall, [baseline] { writeLineDirectly(baseline, true); }, 2000),
           0.80);
    helper.cleanup();
    startLogging(helper, true, true);
    report("PLIXGLHelperLog, no flush", "msvcrt fprintf alone",
           compare(
               logCall, [baseline] { writeLineDirectly(baseline, false); }, 2000),
           0.60);
    helper.cleanup();
    crt.fclose(baseline);
    DeleteFileA(kBaselinePath);
    // A driver's message as it calls with one: the conversions are what the runtime spends on.
    startLogging(helper, false, false);
    char message[4096];
    report(
        "PLIXGLHelperLog, no file open", "msvcrt _vsnprintf of the message",
        compare([&helper] { helper.log(kDrawFormat, 4096, 7, 3); },
                [&message] { crtFormat(message, sizeof message, kDrawFormat, 4096, 7, 3); }, 5000),
        2.0);
    helper.cleanup();
    benchFloor(helper, logCall);
}

constexpr int kThreads = 8;

// Nanoseconds for kThreads threads to make callsPerThread calls each, started together.
double threadsNs(const std::function<void()> &call, int callsPerThread) {
    HANDLE threads[kThreads];
    struct Work {
        const std::function<void()> *call;
        int calls;
        HANDLE start;
    } work{&call, callsPerThread, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    for (int index = 0; index < kThreads; ++index) {
        threads[index] = CreateThread(
            nullptr, 0,
            [](void *argument) -> DWORD {
                auto *work = static_cast<Work *>(argument);
                WaitForSingleObject(work->start, INFINITE);
                for (int i = 0; i < work->calls; ++i) {
                    (*work->call)();
                }
                return 0;
            },
            &work, 0, nullptr);
    }
    double start = nowNs();
    SetEvent(work.start);
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    double elapsed = nowNs() - start;
    for (HANDLE thread : threads) {
        CloseHandle(thread);
    }
    CloseHandle(work.start);
    return elapsed;
}

// Lines per second of 8 threads: the log call against msvcrt's fprintf + fflush on one stream.
void benchThreads(const ProductExports &helper) {
    FILE *baseline = crt.fopen(kBaselinePath, "wt");
    startLogging(helper, true, false);
    const int calls = 500;
    std::vector<double> ratios, ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(threadsNs([&helper] { helper.log("%s", kMessage); }, calls));
        theirs.push_back(threadsNs([baseline] { writeLineDirectly(baseline, true); }, calls));
        ratios.push_back(theirs.back() / ours.back());  // lines per second, ours over theirs
    }
    double lines = kThreads * calls * 1e9;
    printf(
        "%d threads, flush per line: PLIXGLHelperLog %.0f lines/s, msvcrt fprintf + fflush "
        "%.0f lines/s, ratio %.3f  (goal >= 1.20: %s)\n",
        kThreads, lines / median(ours), lines / median(theirs), median(ratios),
        median(ratios) >= 1.2 ? "met" : "NOT met");
    helper.cleanup();
    crt.fclose(baseline);
    DeleteFileA(kBaselinePath);
}

uint32_t portCallsOfOneLine(const ProductExports &helper, bool blocks, const std::string &message) {
    HostSim_Reset();
    HostSim_OfferBlockTransfers(blocks, blocks);
    helper.log("%s", message.c_str());
    HostSimCounters counters = HostSim_Counters();
    return counters.calls[0] + counters.calls[1] + counters.calls[2];
}

// The protocol's least: open, announce, the payload, length query, the "1 " result, done, close.
uint32_t leastPortCalls(bool blocks, size_t commandLength) {
    // Six calls surround the payload. A block transfer carries it in one more, which makes 7; word
    // calls carry 4 bytes each, rounded up, so a command of 65 bytes takes 6 + 17 = 23.
    return blocks ? 7 : 6 + static_cast<uint32_t>((commandLength + 3) / 4);
}

// The host simulator answers the port instructions in this process, as the hypervisor would.
void benchForwarding(const ProductExports &helper) {
    HostSimPort_Install();
    startLogging(helper, true, true);
    for (size_t length : {size_t{6}, size_t{2000}}) {
        std::string message(length - 1, 'f');
        message += "\n";
        for (bool blocks : {true, false}) {
            uint32_t calls = portCallsOfOneLine(helper, blocks, message);
            size_t commandLength = HostSim_Commands().at(0).size();
            printf("forwarded %4zu-byte message, %-15s %4u port calls  (protocol least %u)\n",
                   length, blocks ? "block transfers" : "word calls", calls,
                   leastPortCalls(blocks, commandLength));
        }
    }
    helper.cleanup();

    // Forwarded against not forwarded: each round starts the library afresh, with the host
    // present or absent (then one call turns forwarding off).
    std::vector<double> ratios, forwarded, local;
    const int calls = 1000;
    for (int round = 0; round < kRounds; ++round) {
        HostSimPort_Install();
        HostSim_Reset();
        HostSim_OfferBlockTransfers(true, true);
        startLogging(helper, true, true);
        forwarded.push_back(nsPerCall([&helper] { helper.log("%s", kMessage); }, calls));
        helper.cleanup();
        HostSimPort_Uninstall();
        startLogging(helper, true, true);
        helper.log("turns forwarding off\n");
        local.push_back(nsPerCall([&helper] { helper.log("%s", kMessage); }, calls));
        helper.cleanup();
        ratios.push_back(forwarded.back() / local.back());
    }
    report("PLIXGLHelperLog, forwarded (blocks)", "PLIXGLHelperLog, not forwarded",
           {median(forwarded), median(local), median(ratios)}, 0);
}

void compareLockWithCriticalSection(const char *name, const char *baselineName, ExclLock *lock,
                                    CRITICAL_SECTION *section) {
    report(name, baselineName,
           compare(
               [lock] {
                   ULock_EnterExclLock(lock);
                   ULock_ExitExclLock(lock);
               },
               [section] {
                   EnterCriticalSection(section);
                   LeaveCriticalSection(section);
               },
               200000),
           0);
}

void benchLock(void) {
    ExclLock *lock = ULock_CreateExclLock("benchLock", 0);
    CRITICAL_SECTION section;
    InitializeCriticalSectionAndSpinCount(&section, 0x80000400);
    compareLockWithCriticalSection("ULock take + release", "EnterCriticalSection + Leave", lock,
                                   &section);
    // Holding both locks during the second comparison makes every take in it a nested one by the
    // owning thread. The outer holds are released before the locks are destroyed.
    ULock_EnterExclLock(lock);
    EnterCriticalSection(&section);
    compareLockWithCriticalSection("ULock recursive take + release",
                                   "recursive EnterCriticalSection", lock, &section);
    LeaveCriticalSection(&section);
    ULock_ExitExclLock(lock);
    DeleteCriticalSection(&section);
    ULock_DestroyExclLock(lock);
}

}  // namespace

int main() {
    printf("== log call, forwarding and log lock (Windows build under Wine) ==\n");
    loadMsvcrt();
    ProductExports helper = loadHelper(kProductDll);
    benchLogCall(helper);
    benchThreads(helper);
    benchLogTail(helper, loadHelper(PLIX_PRODUCT_NAME "_notail.dll"));
    benchForwarding(helper);
    benchLock();
    return 0;
}
