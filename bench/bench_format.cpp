// Time per call of the format engine (through String_FormatInto) against the host's vsnprintf,
// stb_sprintf and {fmt}'s format_to_n, timed back to back in paired rounds, with a table of the
// median per-round ratios at the end. With "--callgrind CASE IMPLEMENTATION CALLS" it only makes
// that many calls, for bench/format.sh.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>

#include "lib/string/str.h"

namespace {

// Formats a table of cases with four implementations and reports how this library's engine
// compares with the other three. A normal run first checks the engine's text against glibc's, then
// times each case round by round into one CaseRounds per case, and at last reduces those samples
// to medians and ratios. The Implementation values tie it all together: they index the calls of a
// case, the names, the times and the ratios. A null call means that the implementation cannot do
// the case; it leaves no samples and shows up as "n/a". The goals are printed as text and do not
// change the exit status.
constexpr size_t kBufferSize = 512;
const char kMessage[] = "a forty character message for the host..";  // 40 characters
const char kLongLiteral[] =
    "This long literal stands for a diagnostic line whose text is mostly fixed: the engine copies "
    "it as one piece, the others byte by byte or in chunks, and then one value follows here: %s.";
const char16_t kWideText[] = u"a wide string argument";
const wchar_t kHostWideText[] = L"a wide string argument";
void *const kPointer = reinterpret_cast<void *>(0x7ffd1234abcdULL);

// IMPL_OURS has to stay first, because the loops over the baselines run from IMPL_GLIBC up to
// IMPL_COUNT. The names below and the four calls of every case are listed in this same order.
enum Implementation { IMPL_OURS, IMPL_GLIBC, IMPL_STB, IMPL_FMT, IMPL_COUNT };
const char *const kImplementationNames[IMPL_COUNT] = {"ours", "glibc", "stb", "fmt"};

// One benchmark case: a call of each implementation on the same text (what a baseline cannot do
// is said in its note).
struct FormatCase {
    const char *name;
    // The lambdas capture nothing, so they convert to plain function pointers and each
    // implementation pays for the same indirect call. The entries for ours and glibc must not be
    // null, since checkOutputs calls both without a test.
    int (*calls[IMPL_COUNT])(char *buffer);
    // Use "" for no note, never null: printRatios reads its first character.
    const char *note;
};

// The wrappers take no size, so every buffer handed to them must hold kBufferSize bytes.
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
    int result = stbsp_vsnprintf(buffer, static_cast<int>(kBufferSize), format, args);
    va_end(args);
    return result;
}

template <typename... Args>
int formatFmt(char *buffer, fmt::format_string<Args...> format, Args &&...args) {
    // format_to_n writes no terminator, so one byte is held back for it: with 512 bytes at most
    // 511 are text, and result.out then still points inside the buffer.
    auto result = fmt::format_to_n(buffer, kBufferSize - 1, format, std::forward<Args>(args)...);
    *result.out = 0;
    // The size is that of the whole text even when it was cut, which matches what vsnprintf
    // returns.
    return static_cast<int>(result.size);
}

// Within a case the calls should yield the same text unless the note says otherwise, or the ratio
// compares different work. In hex_string_precision, for example, 0xBEEF, "name" and 7 become
// "0000beef name      |  007" in each. The names are also keys: "pointer" and "wide_string" are
// looked up by strcmp further down, and the command line selects by name.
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
      [](char *b) { return formatFmt(b, "X-{:X}", reinterpret_cast<uintptr_t>(kPointer)); }},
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
          // Repeats kLongLiteral with {} in place of %s, as {fmt} has its own placeholder syntax.
          // A change to one text has to be made in the other too.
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

// An odd count gives the median a true middle sample, here the 16th of 31.
constexpr int kRounds = 31;
constexpr long kCallsPerRound = 20000;

double nsPerCall(int (*call)(char *buffer), long calls) {
    char buffer[kBufferSize];
    auto start = std::chrono::steady_clock::now();
    for (long index = 0; index < calls; index++) {
        // Keeps the compiler from dropping the result, while the clobber after it makes the text
        // in the buffer count as used.
        benchmark::DoNotOptimize(call(buffer));
        benchmark::ClobberMemory();
    }
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / static_cast<double>(calls);
}

// Takes a copy because nth_element reorders what it works on. The vector must not be empty;
// printRatios tests for that before it calls.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// What the rounds measured of one case: per implementation the times, and the ratios ours/it
// taken within each round.
struct CaseRounds {
    std::vector<double> times[IMPL_COUNT];
    // An entry under 1.0 means ours was faster in that round: 50 ns against 80 ns gives 0.625. The
    // entries for IMPL_OURS are all 1.0 and are not printed.
    std::vector<double> ratios[IMPL_COUNT];
};

// One round: ours and each baseline back to back, in turns reversed every other round, so that a
// burst of load on the shared machine moves this round's ratios and no other's.
void runRound(const FormatCase &formatCase, int round, CaseRounds *rounds) {
    // Zero marks an implementation that did not run in this round.
    double times[IMPL_COUNT] = {};
    for (int step = 0; step < IMPL_COUNT; step++) {
        // Even rounds run 0, 1, 2, 3 and odd rounds 3, 2, 1, 0, so no implementation always
        // profits from its place in the order.
        int impl = round % 2 == 0 ? step : IMPL_COUNT - 1 - step;
        if (formatCase.calls[impl] != nullptr) {
            times[impl] = nsPerCall(formatCase.calls[impl], kCallsPerRound);
        }
    }
    // The ratios need a second loop, since in odd rounds ours is timed last and its time is not
    // known before that.
    for (int impl = 0; impl < IMPL_COUNT; impl++) {
        if (times[impl] <= 0) {
            continue;
        }
        rounds->times[impl].push_back(times[impl]);
        rounds->ratios[impl].push_back(times[IMPL_OURS] / times[impl]);
    }
}

// Goals: under glibc in every case; the geometric mean over stb's cases, and %S against stb's %s.
constexpr double kGlibcGoal = 1.0, kStbMeanGoal = 0.90, kWideStbGoal = 1.3;

const char *verdict(bool met) { return met ? "met" : "NOT met"; }

// Expects one CaseRounds per entry of kFormatCases, in the same order.
void printRatios(const CaseRounds *rounds) {
    printf(
        "format engine: median time per call (ns) and median of the %d rounds' own ratios "
        "ours/baseline (< 1.0: ours faster)\n",
        kRounds);
    printf("%-22s %8s %8s %8s %8s %8s %8s %8s\n", "case", "ours", "glibc", "stb", "fmt", "/glibc",
           "/stb", "/fmt");
    // Sums of logarithms for the geometric mean, in which opposite ratios cancel out: 0.5 and 2.0
    // give 1.0, where the arithmetic mean would give 1.25.
    double logSums[IMPL_COUNT] = {};
    // Counted per implementation because not all have every case: stb has no call for
    // "positional", so its mean is over 7 of the 8.
    int counts[IMPL_COUNT] = {};
    bool underGlibc = true, wideMet = true;
    for (size_t index = 0; index < std::size(kFormatCases); index++) {
        const FormatCase &formatCase = kFormatCases[index];
        printf("%-22s", formatCase.name);
        for (int impl = 0; impl < IMPL_COUNT; impl++) {
            const std::vector<double> &times = rounds[index].times[impl];
            times.empty() ? printf(" %8s", "n/a") : printf(" %8.1f", median(times));
        }
        for (int impl = IMPL_GLIBC; impl < IMPL_COUNT; impl++) {
            const std::vector<double> &ratios = rounds[index].ratios[impl];
            if (ratios.empty()) {
                printf(" %8s", "n/a");
                continue;
            }
            double ratio = median(ratios);
            logSums[impl] += std::log(ratio);
            counts[impl]++;
            printf(" %8.2f", ratio);
            // Compares the unrounded ratio, so 0.996 meets the goal although it prints as 1.00.
            // Ratios of the other baselines leave the flag alone.
            underGlibc = underGlibc && (impl != IMPL_GLIBC || ratio < kGlibcGoal);
            if (impl == IMPL_STB && strcmp(formatCase.name, "wide_string") == 0) {
                wideMet = ratio <= kWideStbGoal;
            }
        }
        printf("%s%s\n", formatCase.note[0] ? "  " : "", formatCase.note);
    }
    // Skips the four time columns, each a blank and 8 characters: 1 + 35 = 4 * 9, which puts the
    // means under the ratio columns.
    printf("%-22s %35s", "geometric mean", "");
    double means[IMPL_COUNT] = {};
    for (int impl = IMPL_GLIBC; impl < IMPL_COUNT; impl++) {
        means[impl] = counts[impl] ? std::exp(logSums[impl] / counts[impl]) : 0.0;
        printf(" %8.2f", means[impl]);
    }
    printf(
        "\ngoals: every case /glibc < %.2f: %s; geometric mean /stb <= %.2f: %s; wide_string "
        "/stb <= %.2f: %s\n",
        kGlibcGoal, verdict(underGlibc), kStbMeanGoal, verdict(means[IMPL_STB] <= kStbMeanGoal),
        kWideStbGoal, verdict(wideMet));
}

// For callgrind: only the calls, in a function of their own that callgrind can be told to count.
__attribute__((noinline)) void runFormatCalls(const FormatCase &formatCase, int impl, long calls) {
    char buffer[kBufferSize];
    for (long index = 0; index < calls; index++) {
        // The caller has already ruled out a null call. No clock is read here, so the counted work
        // is the calls and their loop.
        benchmark::DoNotOptimize(formatCase.calls[impl](buffer));
    }
}

// The result becomes the exit status: 0 after the calls, 1 for an unknown name, 2 for a known case
// that the implementation lacks, such as "positional" with "stb".
int callgrindDriver(const char *caseName, const char *implName, long calls) {
    for (const FormatCase &formatCase : kFormatCases) {
        for (int impl = 0; impl < IMPL_COUNT; impl++) {
            if (strcmp(formatCase.name, caseName) != 0 ||
                strcmp(kImplementationNames[impl], implName) != 0) {
                continue;
            }
            if (formatCase.calls[impl] == nullptr) {
                return 2;
            }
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
        // "pointer" is exempt because C leaves the form of %p to the implementation. A mismatch
        // does not end the loop, so one run reports all differing cases.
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
        return callgrindDriver(argv[2], argv[3], atol(argv[4]));
    }
    // Prints the names that "--callgrind" accepts as CASE, one per line, so that a script can loop
    // over them.
    if (argc >= 2 && strcmp(argv[1], "--list") == 0) {
        for (const FormatCase &formatCase : kFormatCases) {
            printf("%s\n", formatCase.name);
        }
        return 0;
    }
    // Times are of no use if the engine writes different text, so a mismatch ends the run before
    // any timing.
    if (!checkOutputs()) {
        return 1;
    }
    // Every round visits every case, so that slow drift of the machine falls on all cases alike.
    CaseRounds rounds[std::size(kFormatCases)];
    for (int round = 0; round < kRounds; round++) {
        for (size_t index = 0; index < std::size(kFormatCases); index++) {
            runRound(kFormatCases[index], round, &rounds[index]);
        }
    }
    printRatios(rounds);
    return 0;
}
