// The log call and the log lock against the C runtime and the platform, and the log call against
// the same library without its log tail, measured in one run.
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
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"

namespace {

// An odd number, so the median is a measured value: index 15 / 2 = 7 is the middle of the sorted
// rounds.
constexpr int kRounds = 15;
constexpr const char *kMessage = "glDrawElements: 4096 indices, program 7, vao 3\n";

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

// The line the writer produces, written by the C runtime straight into a file of the same kind.
void writeLineDirectly(FILE *file, bool flush) {
    // Time and thread id are fetched anew for each line, so the baseline pays for building the
    // line's prefix and not just for the output.
    SYSTEMTIME now;
    GetLocalTime(&now);
    // The precision pads with zeros: month 3 prints as "03" and 7 milliseconds as "0007".
    fprintf(file, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.4d|%s| Thread ID: %d |%s", now.wYear, now.wMonth,
            now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, "bench_log",
            static_cast<int>(GetCurrentThreadId()), kMessage);
    if (flush) {
        fflush(file);
    }
}

template <typename Function>
Function byOrdinal(HMODULE module, WORD ordinal) {
    return reinterpret_cast<Function>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
}

// The entry points of one loaded library. The module is never freed, so the pointers stay valid
// until the process ends.
struct Helper {
    PFN_PLIXGLHelperCleanup cleanup;
    PFN_PLIXGLHelperInit init;
    PFN_PLIXGLHelperLog log;
    PFN_PLIXGLHelperSetLogLevels setLogLevels;
};

Helper loadHelper(const char *name) {
    // The log files and the baseline file are created in this directory. If it already exists the
    // call fails, which does no harm, so the result is ignored.
    CreateDirectoryA("C:\\plixum_log", nullptr);
    HMODULE module = LoadLibraryA(name);
    if (module == nullptr) {
        fprintf(stderr, "bench_log: cannot load %s\n", name);
        ExitProcess(2);
    }
    // The ordinals follow the alphabetical order of the seven exports: Cleanup is 1, Init 4, Log 5
    // and SetLogLevels 7. The values stand in the order of Helper's fields.
    return {byOrdinal<PFN_PLIXGLHelperCleanup>(module, 1),
            byOrdinal<PFN_PLIXGLHelperInit>(module, 4), byOrdinal<PFN_PLIXGLHelperLog>(module, 5),
            byOrdinal<PFN_PLIXGLHelperSetLogLevels>(module, 7)};
}

// Begins a logging session that the caller must end with cleanup before starting one with another
// flush setting.
void startWithFile(const Helper &helper, bool noFlush) {
    helper.init();
    // Everything not set below stays zero: PLIXGLHelperRLog is filtered out and log files are not
    // rotated. PLIXGLHelperLog does not ask that filter, so its lines are still written.
    LogSettings settings = {};
    settings.openLogFile = 1;
    settings.noFlushPerMessage = noFlush;
    helper.setLogLevels(&settings);
}

// The product against its variant without the log tail, both logging into files of their own.
void benchLogTail(const Helper &helper, const Helper &withoutTail) {
    auto logCall = [&helper] { helper.log("%s", kMessage); };
    auto logCallWithoutTail = [&withoutTail] { withoutTail.log("%s", kMessage); };
    // Both libraries run with the same setting in each pass. Only the pass that flushes has a
    // goal: at 1.05 the log tail may add at most 5 percent to a call.
    for (bool noFlush : {false, true}) {
        startWithFile(helper, noFlush);
        startWithFile(withoutTail, noFlush);
        report(noFlush ? "PLIXGLHelperLog, no flush" : "PLIXGLHelperLog, flush per message",
               "the same without the log tail", compare(logCall, logCallWithoutTail, 2000),
               noFlush ? 0 : 1.05);
        withoutTail.cleanup();
        helper.cleanup();
    }
}

// No host in the process: the first forward faults and turns forwarding off for the run.
void benchLogCall(const Helper &helper) {
    const char *baselinePath = "C:\\plixum_log\\bench_baseline.txt";
    // Opened in text mode, with other writers shut out while the benchmark holds the file.
    FILE *baseline = _fsopen(baselinePath, "wt", _SH_DENYWR);
    startWithFile(helper, false);
    auto logCall = [&helper] { helper.log("%s", kMessage); };
    report("PLIXGLHelperLog, flush per message", "fprintf + fflush",
           compare(
               logCall, [baseline] { writeLineDirectly(baseline, true); }, 2000),
           0.80);
    // Wine's fprintf is slow with many conversions; a line formatted beforehand shows the floor.
    char line[256];
    // Formatted once, outside the timed calls, so that this baseline measures just the copy into
    // the stream and the flush.
    snprintf(line, sizeof line, "2026-01-01T00:00:00.0000|bench_log| Thread ID: 1 |%s", kMessage);
    report("PLIXGLHelperLog, flush per message", "fprintf(\"%s\", line) + fflush",
           compare(
               logCall,
               [baseline, &line] {
                   fprintf(baseline, "%s", line);
                   fflush(baseline);
               },
               2000),
           0);
    // The flush setting belongs to a session, so the library is stopped and started again before
    // the measurements without flushing.
    helper.cleanup();
    startWithFile(helper, true);
    report("PLIXGLHelperLog, no flush", "fprintf + fflush",
           compare(
               logCall, [baseline] { writeLineDirectly(baseline, true); }, 2000),
           0);
    report("PLIXGLHelperLog, no flush", "fprintf alone",
           compare(
               logCall, [baseline] { writeLineDirectly(baseline, false); }, 2000),
           0);
    helper.cleanup();
    fclose(baseline);
    // The file must be closed first, since Windows refuses to delete it while this stream holds it
    // open.
    DeleteFileA(baselinePath);
}

uint32_t portCallsOfOneLine(const Helper &helper, bool blocks, const std::string &message) {
    // Starts the counters afresh, so that the sum returned below covers the single line logged
    // here.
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
void benchForwarding(const Helper &helper) {
    // The simulated host has to be in place before the first line is logged, as a forward that
    // faults turns forwarding off for the session.
    HostSimPort_Install();
    startWithFile(helper, true);
    for (size_t length : {size_t{6}, size_t{2000}}) {
        // The newline counts towards the length: 6 gives five letters and "\n".
        std::string message(length - 1, 'f');
        message += "\n";
        for (bool blocks : {true, false}) {
            uint32_t calls = portCallsOfOneLine(helper, blocks, message);
            // The least is computed from the command as the host received it, not from the
            // message, because the text that is sent need not have the message's length.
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
        startWithFile(helper, true);
        forwarded.push_back(nsPerCall([&helper] { helper.log("%s", kMessage); }, calls));
        helper.cleanup();
        HostSimPort_Uninstall();
        startWithFile(helper, true);
        // Made outside the timed batch, so the one fault it takes does not weigh on the average of
        // the calls that follow.
        helper.log("turns forwarding off\n");
        local.push_back(nsPerCall([&helper] { helper.log("%s", kMessage); }, calls));
        helper.cleanup();
        ratios.push_back(forwarded.back() / local.back());
    }
    // The medians are put together by hand because compare has no place for the restart that each
    // half of a round needs.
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
    // Loading comes first also because it creates the directory in which benchLogCall opens its
    // baseline file.
    Helper helper = loadHelper("plixglhelper64.dll");
    // The log call is measured before benchForwarding installs the simulated host, so that it runs
    // with forwarding turned off.
    benchLogCall(helper);
    benchLogTail(helper, loadHelper("plixglhelper64_notail.dll"));
    benchForwarding(helper);
    benchLock();
    return 0;
}
