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

constexpr size_t kBufferSize = 512;
const char message[] = "a forty character message for the host..";  // 40 characters
const char longLiteral[] =
    "This long literal stands for a diagnostic line whose text is mostly fixed: the engine copies "
    "it as one piece, the others byte by byte or in chunks, and then one value follows here: %s.";
const char16_t wideText[] = u"a wide string argument";
const wchar_t hostWideText[] = L"a wide string argument";
void *const pointer = (void *)0x7ffd1234abcdULL;

enum Implementation { IMPL_OURS, IMPL_GLIBC, IMPL_STB, IMPL_FMT, IMPL_COUNT };
const char *const implementationNames[IMPL_COUNT] = {"ours", "glibc", "stb", "fmt"};

// One benchmark case: a call of each implementation on the same text (what a baseline cannot do
// is said in its note).
struct FormatCase {
    const char *name;
    int (*calls[IMPL_COUNT])(char *buffer);
    const char *note;
};

int Ours(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = String_FormatInto(buffer, kBufferSize, format, args);
    va_end(args);
    return result;
}

int Glibc(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = vsnprintf(buffer, kBufferSize, format, args);
    va_end(args);
    return result;
}

int Stb(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = stbsp_vsnprintf(buffer, (int)kBufferSize, format, args);
    va_end(args);
    return result;
}

template <typename... Args>
int Fmt(char *buffer, fmt::format_string<Args...> format, Args &&...args) {
    auto result = fmt::format_to_n(buffer, kBufferSize - 1, format, std::forward<Args>(args)...);
    *result.out = 0;
    return (int)result.size;
}

const FormatCase formatCases[] = {
    {"tid_message",
     {[](char *b) { return Ours(b, "%d: %s", 48213, message); },
      [](char *b) { return Glibc(b, "%d: %s", 48213, message); },
      [](char *b) { return Stb(b, "%d: %s", 48213, message); },
      [](char *b) { return Fmt(b, "{}: {}", 48213, message); }},
     ""},
    {"pointer",
     {[](char *b) { return Ours(b, "X-%p", pointer); },
      [](char *b) { return Glibc(b, "X-%p", pointer); },
      [](char *b) { return Stb(b, "X-%p", pointer); },
      [](char *b) { return Fmt(b, "X-{:X}", (uintptr_t)pointer); }},
     "glibc prints 0x7ffd1234abcd, stb 00007FFD1234ABCD"},
    {"buffer_too_small",
     {[](char *b) { return Ours(b, "%s:%d Buffer too small\n", "lib/string/str.cpp", 27); },
      [](char *b) { return Glibc(b, "%s:%d Buffer too small\n", "lib/string/str.cpp", 27); },
      [](char *b) { return Stb(b, "%s:%d Buffer too small\n", "lib/string/str.cpp", 27); },
      [](char *b) { return Fmt(b, "{}:{} Buffer too small\n", "lib/string/str.cpp", 27); }},
     ""},
    {"long_literal",
     {[](char *b) { return Ours(b, longLiteral, "value"); },
      [](char *b) { return Glibc(b, longLiteral, "value"); },
      [](char *b) { return Stb(b, longLiteral, "value"); },
      [](char *b) {
          return Fmt(b,
                     "This long literal stands for a diagnostic line whose text is mostly fixed: "
                     "the engine copies it as one piece, the others byte by byte or in chunks, "
                     "and then one value follows here: {}.",
                     "value");
      }},
     ""},
    {"hex_string_precision",
     {[](char *b) { return Ours(b, "%08x %-10s|%5.3d", 0xBEEF, "name", 7); },
      [](char *b) { return Glibc(b, "%08x %-10s|%5.3d", 0xBEEF, "name", 7); },
      [](char *b) { return Stb(b, "%08x %-10s|%5.3d", 0xBEEF, "name", 7); },
      [](char *b) { return Fmt(b, "{:08x} {:<10}|{:>5}", 0xBEEF, "name", "007"); }},
     "fmt has no integer precision: it gets \"007\" as a string"},
    {"u64",
     {[](char *b) { return Ours(b, "%I64u", 18446744073709551615ULL); },
      [](char *b) { return Glibc(b, "%llu", 18446744073709551615ULL); },
      [](char *b) { return Stb(b, "%llu", 18446744073709551615ULL); },
      [](char *b) { return Fmt(b, "{}", 18446744073709551615ULL); }},
     "ours %I64u, baselines %llu"},
    {"positional",
     {[](char *b) { return Ours(b, "%2$s %1$s", "world", "hello"); },
      [](char *b) { return Glibc(b, "%2$s %1$s", "world", "hello"); }, nullptr,
      [](char *b) { return Fmt(b, "{1} {0}", "world", "hello"); }},
     "stb_sprintf has no positional arguments"},
    {"wide_string",
     {[](char *b) { return Ours(b, "%S", wideText); },
      [](char *b) { return Glibc(b, "%ls", hostWideText); },
      [](char *b) { return Stb(b, "%s", "a wide string argument"); },
      [](char *b) { return Fmt(b, "{}", "a wide string argument"); }},
     "glibc %ls of a 32-bit wchar_t string; stb and fmt cannot convert UTF-16, they get the narrow "
     "text"},
};

void BenchFormat(benchmark::State &state, const FormatCase *formatCase, int implementation) {
    char buffer[kBufferSize];
    // The loop variable is Google Benchmark's idiom, never read.
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        benchmark::DoNotOptimize(formatCase->calls[implementation](buffer));
        benchmark::ClobberMemory();
    }
}

// Keeps the median time per call of every benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nanoseconds;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration) {
                std::string name = run.run_name.str();
                nanoseconds[name.substr(0, name.find("/repeats:"))] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string BenchName(const FormatCase &formatCase, int implementation) {
    return std::string(formatCase.name) + "/" + implementationNames[implementation];
}

void PrintRatios(const RatioReporter &reporter) {
    printf("\nformat engine: time per call (ns) and ratio ours/baseline (< 1.0: ours faster)\n");
    printf("%-22s %8s %8s %8s %8s %8s %8s %8s\n", "case", "ours", "glibc", "stb", "fmt", "/glibc",
           "/stb", "/fmt");
    double logSums[IMPL_COUNT] = {};
    int counts[IMPL_COUNT] = {};
    for (const FormatCase &formatCase : formatCases) {
        double times[IMPL_COUNT] = {};
        for (int impl = 0; impl < IMPL_COUNT; impl++) {
            auto found = reporter.nanoseconds.find(BenchName(formatCase, impl));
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
            logSums[impl] += std::log(ratio);
            counts[impl]++;
            printf(" %8.2f", ratio);
        }
        printf("%s%s\n", formatCase.note[0] ? "  " : "", formatCase.note);
    }
    printf("%-22s %35s", "geometric mean", "");
    for (int impl = IMPL_GLIBC; impl < IMPL_COUNT; impl++) {
        printf(" %8.2f", counts[impl] ? std::exp(logSums[impl] / counts[impl]) : 0.0);
    }
    printf("\n");
}

// For callgrind: only the calls, in a function of their own that callgrind can be told to count.
__attribute__((noinline)) void runFormatCalls(const FormatCase &formatCase, int impl,
                                                    long calls) {
    char buffer[kBufferSize];
    for (long index = 0; index < calls; index++)
        benchmark::DoNotOptimize(formatCase.calls[impl](buffer));
}

int CallgrindDriver(const char *caseName, const char *implName, long calls) {
    for (const FormatCase &formatCase : formatCases) {
        for (int impl = 0; impl < IMPL_COUNT; impl++) {
            if (strcmp(formatCase.name, caseName) != 0 ||
                strcmp(implementationNames[impl], implName) != 0) {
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
bool CheckOutputs() {
    bool same = true;
    for (const FormatCase &formatCase : formatCases) {
        char ours[kBufferSize], glibc[kBufferSize];
        formatCase.calls[IMPL_OURS](ours);
        formatCase.calls[IMPL_GLIBC](glibc);
        if (strcmp(ours, glibc) != 0 && strcmp(formatCase.name, "pointer") != 0) {
            fprintf(stderr, "%s: ours \"%s\", glibc \"%s\"\n", formatCase.name, ours, glibc);
            same = false;
        }
    }
    return same;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--callgrind") == 0) {
        return CallgrindDriver(argv[2], argv[3], atol(argv[4]));
    }
    if (argc >= 2 && strcmp(argv[1], "--list") == 0) {
        for (const FormatCase &formatCase : formatCases)
            printf("%s\n", formatCase.name);
        return 0;
    }
    if (!CheckOutputs())
        return 1;
    for (const FormatCase &formatCase : formatCases) {
        for (int impl = 0; impl < IMPL_COUNT; impl++) {
            if (formatCase.calls[impl] == nullptr)
                continue;
            // The machine is shared: the median of several runs steadies the ratios.
            benchmark::RegisterBenchmark(BenchName(formatCase, impl).c_str(), BenchFormat,
                                         &formatCase, impl)
                ->Repetitions(10)
                ->ReportAggregatesOnly(true);
        }
    }
    // Other work on the machine drifts over time: interleaving the repetitions of all
    // benchmarks makes it fall on ours and the baselines alike.
    std::vector<char *> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.1";
    arguments.insert(arguments.begin() + 1, {interleave, minTime});
    int count = (int)arguments.size();
    benchmark::Initialize(&count, arguments.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    return 0;
}
