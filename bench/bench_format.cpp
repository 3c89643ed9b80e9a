// Time per call of the format engine (through String_FormatInto) against the host's vsnprintf,
// stb_sprintf and {fmt}'s format_to_n, with a ratio table at the end. With
// "--callgrind CASE IMPLEMENTATION CALLS" it only makes that many calls, for bench/format.sh.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>

#include "lib/string/str.h"

namespace {

// Each wrapper writes into a buffer of this size. The longest result in the table, the long
// literal with its value, stays well below it, so the cases time formatting and not truncation.
constexpr size_t kBufferSize = 512;
const char kMessage[] = "a forty character message for the host..";  // 40 characters
const char kLongLiteral[] =
    "This long literal stands for a diagnostic line whose text is mostly fixed: the engine copies "
    "it as one piece, the others byte by byte or in chunks, and then one value follows here: %s.";
// The engine's %S reads 16-bit units, while wchar_t on the host has 32 bits, so glibc needs a
// string of its own type. Both must hold the same text, because checkOutputs compares the two
// results.
const char16_t kWideText[] = u"a wide string argument";
const wchar_t kHostWideText[] = L"a wide string argument";
void *const kPointer = (void *)0x7ffd1234abcdULL;

// The enumerators index FormatCase::calls, kImplementationNames and the arrays in printRatios, so
// a new one needs an entry at the same position in each. Ours stays first: the loops over the
// baselines start at IMPL_GLIBC and run to IMPL_COUNT.
enum Implementation { IMPL_OURS, IMPL_GLIBC, IMPL_STB, IMPL_FMT, IMPL_COUNT };
const char *const kImplementationNames[IMPL_COUNT] = {"ours", "glibc", "stb", "fmt"};

// One benchmark case: a call of each implementation on the same text (what a baseline cannot do
// is said in its note).
struct FormatCase {
    // Serves as a key for --callgrind, in the benchmark names and in the reporter's map, so it
    // must be unique within the table.
    const char *name;
    // Indexed by Implementation. Null marks an implementation that cannot do the case, which the
    // benchmarks skip. The entries for ours and glibc must be set, since checkOutputs calls them
    // without a test.
    int (*calls[IMPL_COUNT])(char *buffer);
    // Empty when there is nothing to say, but not null: printRatios reads its first character.
    const char *note;
};

// Turns the variadic call into the va_list that the engine takes. The glibc and stb wrappers have
// the same shape, so the cost of passing arguments this way falls on all three alike.
int formatOurs(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = String_FormatInto(buffer, kBufferSize, format, args);
    va_end(args);
    return result;
}

int formatGlibc(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = vsnprintf(buffer, kBufferSize, format, args);
    va_end(args);
    return result;
}

int formatStb(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // stb_sprintf takes the buffer size as an int, hence the cast; 512 fits.
    int result = stbsp_vsnprintf(buffer, (int)kBufferSize, format, args);
    va_end(args);
    return result;
}

template <typename... Args>
int formatFmt(char *buffer, fmt::format_string<Args...> format, Args &&...args) {
    // format_to_n writes no terminator. Limiting it to 511 characters leaves room for the zero
    // that is stored at result.out, even when the text is cut off.
    auto result = fmt::format_to_n(buffer, kBufferSize - 1, format, std::forward<Args>(args)...);
    *result.out = 0;
    // The size is the length of the whole text before any cut, which matches what vsnprintf
    // returns.
    return (int)result.size;
}

// A row added here is picked up by the benchmarks, the ratio table, --list, --callgrind and the
// output check. The calls stand in the order of Implementation, and the lambdas capture nothing,
// so they convert to plain function pointers. All calls of a row should yield the same text unless
// its note says otherwise: hex_string_precision gives "0000beef name      |  007" from each of
// them.
const FormatCase kFormatCases[] = {
    {"tid_message",
     {[](char *b) { return formatOurs(b, "%d: %s", 48213, kMessage); },
      [](char *b) { return formatGlibc(b, "%d: %s", 48213, kMessage); },
      [](char *b) { return formatStb(b, "%d: %s", 48213, kMessage); },
      [](char *b) { return formatFmt(b, "{}: {}", 48213, kMessage); }},
     ""},
    {"pointer",
     {[](char *b) { return formatOurs(b, "X-%p", kPointer); },
      [](char *b) { return formatGlibc(b, "X-%p", kPointer); },
      [](char *b) { return formatStb(b, "X-%p", kPointer); },
      [](char *b) { return formatFmt(b, "X-{:X}", (uintptr_t)kPointer); }},
     "glibc prints 0x7ffd1234abcd, stb 00007FFD1234ABCD"},
    {"buffer_too_small",
     {[](char *b) { return formatOurs(b, "%s:%d Buffer too small\n", "lib/string/str.cpp", 27); },
      [](char *b) { return formatGlibc(b, "%s:%d Buffer too small\n", "lib/string/str.cpp", 27); },
      [](char *b) { return formatStb(b, "%s:%d Buffer too small\n", "lib/string/str.cpp", 27); },
      [](char *b) { return formatFmt(b, "{}:{} Buffer too small\n", "lib/string/str.cpp", 27); }},
     ""},
    {"long_literal",
     {[](char *b) { return formatOurs(b, kLongLiteral, "value"); },
      [](char *b) { return formatGlibc(b, kLongLiteral, "value"); },
      [](char *b) { return formatStb(b, kLongLiteral, "value"); },
      [](char *b) {
          // The text is spelled out again because fmt marks the value with {} and checks its
          // format string at compile time. Keep it equal to kLongLiteral: checkOutputs does not
          // look at fmt's result, so a difference would only show up as an unfair time.
          return formatFmt(
              b,
              "This long literal stands for a diagnostic line whose text is mostly fixed: "
              "the engine copies it as one piece, the others byte by byte or in chunks, "
              "and then one value follows here: {}.",
              "value");
      }},
     ""},
    {"hex_string_precision",
     {[](char *b) { return formatOurs(b, "%08x %-10s|%5.3d", 0xBEEF, "name", 7); },
      [](char *b) { return formatGlibc(b, "%08x %-10s|%5.3d", 0xBEEF, "name", 7); },
      [](char *b) { return formatStb(b, "%08x %-10s|%5.3d", 0xBEEF, "name", 7); },
      [](char *b) { return formatFmt(b, "{:08x} {:<10}|{:>5}", 0xBEEF, "name", "007"); }},
     "fmt has no integer precision: it gets \"007\" as a string"},
    {"u64",
     {[](char *b) { return formatOurs(b, "%I64u", 18446744073709551615ULL); },
      [](char *b) { return formatGlibc(b, "%llu", 18446744073709551615ULL); },
      [](char *b) { return formatStb(b, "%llu", 18446744073709551615ULL); },
      [](char *b) { return formatFmt(b, "{}", 18446744073709551615ULL); }},
     "ours %I64u, baselines %llu"},
    {"positional",
     {[](char *b) { return formatOurs(b, "%2$s %1$s", "world", "hello"); },
      [](char *b) { return formatGlibc(b, "%2$s %1$s", "world", "hello"); }, nullptr,
      [](char *b) { return formatFmt(b, "{1} {0}", "world", "hello"); }},
     "stb_sprintf has no positional arguments"},
    {"wide_string",
     {[](char *b) { return formatOurs(b, "%S", kWideText); },
      [](char *b) { return formatGlibc(b, "%ls", kHostWideText); },
      [](char *b) { return formatStb(b, "%s", "a wide string argument"); },
      [](char *b) { return formatFmt(b, "{}", "a wide string argument"); }},
     "glibc %ls of a 32-bit wchar_t string; stb and fmt cannot convert UTF-16, they get the narrow "
     "text"},
};

// The body of every registered benchmark. The timed loop includes the indirect call and the
// wrapper, an overhead that each implementation pays.
void benchFormat(benchmark::State &state, const FormatCase *formatCase, int implementation) {
    char buffer[kBufferSize];
    // The loop variable is Google Benchmark's idiom, never read.
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        // Using the result and then declaring memory clobbered keeps the compiler from dropping
        // the call or the writes to the buffer, which nothing here reads.
        benchmark::DoNotOptimize(formatCase->calls[implementation](buffer));
        benchmark::ClobberMemory();
    }
}

// Keeps the median time per call of every benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by the name that benchName builds, for example "u64/ours".
    std::map<std::string, double> nanoseconds;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Of the aggregates only the median counts; mean and deviation pass by. Plain
            // iteration runs are accepted too, so a benchmark reported without aggregates still
            // gets a time. A later run of the same name replaces the earlier one.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration) {
                std::string name = run.run_name.str();
                // Setting the repetitions adds a suffix to the name: "u64/ours/repeats:10" is cut
                // to "u64/ours" so that printRatios finds it. Without the suffix, find returns
                // npos and substr keeps the whole name.
                nanoseconds[name.substr(0, name.find("/repeats:"))] = run.GetAdjustedRealTime();
            }
        }
        // The base class prints the usual table; without this call the override would leave the
        // console silent.
        ConsoleReporter::ReportRuns(runs);
    }
};

// Registration and lookup both go through this function, so the reporter's keys and those of
// printRatios cannot drift apart.
std::string benchName(const FormatCase &formatCase, int implementation) {
    return std::string(formatCase.name) + "/" + kImplementationNames[implementation];
}

// Reads the reporter's map after the run. A time that is not there, because the case has no such
// call or a command line filter left it out, stays 0 and is printed as "n/a".
void printRatios(const RatioReporter &reporter) {
    printf("\nformat engine: time per call (ns) and ratio ours/baseline (< 1.0: ours faster)\n");
    printf("%-22s %8s %8s %8s %8s %8s %8s %8s\n", "case", "ours", "glibc", "stb", "fmt", "/glibc",
           "/stb", "/fmt");
    double logSums[IMPL_COUNT] = {};
    int counts[IMPL_COUNT] = {};
    for (const FormatCase &formatCase : kFormatCases) {
        double times[IMPL_COUNT] = {};
        for (int impl = 0; impl < IMPL_COUNT; impl++) {
            auto found = reporter.nanoseconds.find(benchName(formatCase, impl));
            if (found != reporter.nanoseconds.end())
                times[impl] = found->second;
        }
        printf("%-22s", formatCase.name);
        for (double time : times)
            time > 0 ? printf(" %8.1f", time) : printf(" %8s", "n/a");
        for (int impl = IMPL_GLIBC; impl < IMPL_COUNT; impl++) {
            if (times[impl] <= 0) {
                printf(" %8s", "n/a");
                continue;
            }
            double ratio = times[IMPL_OURS] / times[impl];
            // Summing logarithms gives the geometric mean, which treats gains and losses evenly:
            // ratios of 0.5 and 2.0 average to 1.0, where the arithmetic mean would be 1.25.
            logSums[impl] += std::log(ratio);
            counts[impl]++;
            printf(" %8.2f", ratio);
        }
        printf("%s%s\n", formatCase.note[0] ? "  " : "", formatCase.note);
    }
    // The 35 columns and the space before them span the four time columns of 9 characters each, so
    // the means line up under the ratios.
    printf("%-22s %35s", "geometric mean", "");
    for (int impl = IMPL_GLIBC; impl < IMPL_COUNT; impl++) {
        // Each baseline is averaged over the cases it has a time for, so stb's mean leaves out the
        // positional case. With no case at all the 0.0 avoids a division by zero.
        printf(" %8.2f", counts[impl] ? std::exp(logSums[impl] / counts[impl]) : 0.0);
    }
    printf("\n");
}

// For callgrind: only the calls, in a function of their own that callgrind can be told to count.
__attribute__((noinline)) void runFormatCalls(const FormatCase &formatCase, int impl, long calls) {
    char buffer[kBufferSize];
    // The caller must have checked that the call is not null. A count of zero or less makes no
    // calls.
    for (long index = 0; index < calls; index++)
        benchmark::DoNotOptimize(formatCase.calls[impl](buffer));
}

// Finds the one pair of case and implementation that matches both names. The result becomes the
// exit code: 0 after the calls, 1 for an unknown name, 2 for a case that the implementation lacks,
// such as positional with stb.
int callgrindDriver(const char *caseName, const char *implName, long calls) {
    for (const FormatCase &formatCase : kFormatCases) {
        for (int impl = 0; impl < IMPL_COUNT; impl++) {
            if (strcmp(formatCase.name, caseName) != 0 ||
                strcmp(kImplementationNames[impl], implName) != 0) {
                continue;
            }
            if (formatCase.calls[impl] == nullptr)
                return 2;
            runFormatCalls(formatCase, impl, calls);
            return 0;
        }
    }
    fprintf(stderr, "unknown case or implementation\n");
    return 1;
}

// Ours and glibc must agree where the format means the same to both.
bool checkOutputs() {
    bool same = true;
    for (const FormatCase &formatCase : kFormatCases) {
        char ours[kBufferSize], glibc[kBufferSize];
        formatCase.calls[IMPL_OURS](ours);
        formatCase.calls[IMPL_GLIBC](glibc);
        // The pointer case is exempt because the two print %p differently by design. After a
        // mismatch the loop goes on, so one run reports every case that differs.
        if (strcmp(ours, glibc) != 0 && strcmp(formatCase.name, "pointer") != 0) {
            fprintf(stderr, "%s: ours \"%s\", glibc \"%s\"\n", formatCase.name, ours, glibc);
            same = false;
        }
    }
    return same;
}

}  // namespace

int main(int argc, char **argv) {
    // The two special modes come before the output check and the library's set-up, so a callgrind
    // run holds little besides the calls it is meant to count.
    if (argc == 5 && strcmp(argv[1], "--callgrind") == 0) {
        return callgrindDriver(argv[2], argv[3], atol(argv[4]));
    }
    if (argc >= 2 && strcmp(argv[1], "--list") == 0) {
        for (const FormatCase &formatCase : kFormatCases)
            printf("%s\n", formatCase.name);
        return 0;
    }
    // Times of calls that print different texts would not be comparable, so a mismatch ends the
    // program before anything is measured.
    if (!checkOutputs())
        return 1;
    for (const FormatCase &formatCase : kFormatCases) {
        for (int impl = 0; impl < IMPL_COUNT; impl++) {
            if (formatCase.calls[impl] == nullptr)
                continue;
            // The machine is shared: the median of several runs steadies the ratios.
            benchmark::RegisterBenchmark(benchName(formatCase, impl).c_str(), benchFormat,
                                         &formatCase, impl)
                ->Repetitions(10)
                ->ReportAggregatesOnly(true);
        }
    }
    // Other work on the machine drifts over time: interleaving the repetitions of all
    // benchmarks makes it fall on ours and the baselines alike.
    std::vector<char *> arguments(argv, argv + argc);
    // Writable arrays, because the library takes its arguments as char pointers that are not
    // const.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.1";
    // Placed right after the program name and so ahead of the user's own arguments: flags are read
    // in order, and the same flag given on the command line overrides these defaults.
    arguments.insert(arguments.begin() + 1, {interleave, minTime});
    int count = (int)arguments.size();
    benchmark::Initialize(&count, arguments.data());
    RatioReporter reporter;
    // The reporter must be handed in here, as its ReportRuns fills the map that printRatios reads
    // next.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    return 0;
}
