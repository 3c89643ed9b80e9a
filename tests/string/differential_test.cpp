// Against the host C library's vsnprintf on the directives where C99 and the engine agree:
// d i u o x X c s with flags, widths, precisions (also from '*'), hh h ll j z t, and n$.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/string/format_calls.h"

namespace {

struct Random {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    size_t below(size_t bound) { return static_cast<size_t>(next() % bound); }
    bool oneIn(size_t odds) { return below(odds) == 0; }
};

const char *const kTexts[] = {"", "a", "hello", "abcdefghij", "with space"};
const int64_t kValues[] = {0,
                           1,
                           -1,
                           7,
                           8,
                           42,
                           -42,
                           255,
                           256,
                           65535,
                           65536,
                           2147483647,
                           -2147483647 - 1,
                           4294967295LL,
                           1234567890123LL,
                           INT64_MIN,
                           INT64_MAX};

// One directive and the arguments it takes (width, precision, value), in order.
struct Generated {
    std::string directive;
    std::vector<uint64_t> arguments;
};

std::string flags(Random *random, char conversion) {
    std::string allowed = "-+ ";
    if (std::string("oxX").find(conversion) != std::string::npos) {
        allowed += "#";
    }
    if (std::string("cs").find(conversion) == std::string::npos) {
        allowed += "0";
    }
    if (std::string("diu").find(conversion) != std::string::npos) {
        allowed += "'";
    }
    std::string flags;
    for (char flag : allowed) {
        if (random->oneIn(4)) {
            flags += flag;
        }
    }
    return flags;
}

// A width or precision: none, digits, or '*' taking an argument (negative ones included).
std::string number(Random *random, std::vector<uint64_t> *arguments, bool precision) {
    switch (random->below(3)) {
        case 0:
            return "";
        case 1:
            return (precision ? "." : "") + std::to_string(random->below(precision ? 25 : 30));
        default:
            arguments->push_back(static_cast<uint64_t>(
                static_cast<int64_t>(static_cast<int>(random->below(40)) - 10)));
            return precision ? ".*" : "*";
    }
}

Generated directive(Random *random) {
    const char conversions[] = "diouxXcs";
    const char *const modifiers[] = {"", "", "hh", "h", "ll", "j", "z", "t"};
    char conversion = conversions[random->below(sizeof conversions - 1)];
    Generated generated;
    std::string flagText = flags(random, conversion);
    std::string width = number(random, &generated.arguments, false);
    std::string precision = conversion == 'c' ? "" : number(random, &generated.arguments, true);
    bool integer = conversion != 'c' && conversion != 's';
    std::string modifier = integer ? modifiers[random->below(8)] : "";
    generated.directive = "%" + flagText + width + precision + modifier + conversion;
    if (conversion == 's') {
        generated.arguments.push_back(
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(kTexts[random->below(5)])));
    } else {
        generated.arguments.push_back(
            static_cast<uint64_t>(kValues[random->below(sizeof kValues / 8)]));
    }
    return generated;
}

struct Formatted {
    int result;
    std::string text;
};

// Every argument travels as a 64-bit integer class value, which both formatters read alike.
template <typename Formatter>
Formatted formatBoth(Formatter formatter, const char *format, const std::vector<uint64_t> &a) {
    std::vector<uint64_t> args(a);
    args.resize(12, 0);
    char buffer[512];
    int result =
        formatter(buffer, sizeof buffer, format, args[0], args[1], args[2], args[3], args[4],
                  args[5], args[6], args[7], args[8], args[9], args[10], args[11]);
    return {result, result >= 0 ? std::string(buffer, static_cast<size_t>(result)) : std::string()};
}

int hostPrintf(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

}  // namespace

TEST(FormatDifferential, SequentialArgumentsMatchTheHostPrintf) {
    Random random{0x9E3779B97F4A7C15ULL};
    for (int round = 0; round < 20000; round++) {
        std::string format = random.oneIn(3) ? "x" : "";
        std::vector<uint64_t> arguments;
        size_t directives = 1 + random.below(3);
        for (size_t index = 0; index < directives; index++) {
            Generated generated = directive(&random);
            format += generated.directive + (random.oneIn(2) ? "|" : "");
            arguments.insert(arguments.end(), generated.arguments.begin(),
                             generated.arguments.end());
        }
        Formatted ours = formatBoth(TestFormat_Into, format.c_str(), arguments);
        Formatted theirs = formatBoth(hostPrintf, format.c_str(), arguments);
        ASSERT_EQ(ours.result, theirs.result) << format;
        ASSERT_EQ(ours.text, theirs.text) << format;
    }
}

// Fully positional formats whose directives stand in a shuffled order.
TEST(FormatDifferential, PositionalArgumentsMatchTheHostPrintf) {
    Random random{0xD1B54A32D192ED03ULL};
    for (int round = 0; round < 5000; round++) {
        std::vector<Generated> generated;
        size_t directives = 1 + random.below(3);
        for (size_t index = 0; index < directives; index++) {
            generated.push_back(directive(&random));
        }
        std::vector<uint64_t> arguments;
        std::vector<std::string> pieces;
        int next = 1;
        for (const Generated &one : generated) {
            // Width and precision arguments come first in the list, then the value.
            int first = next;
            std::string directive = one.directive;
            std::string positioned = "%";
            int stars = 0;
            for (char character : directive) {
                stars += character == '*';
            }
            int valuePosition = first + stars;
            int starPosition = first;
            for (size_t index = 1; index < directive.size(); index++) {
                positioned += directive[index];
                if (directive[index] == '*') {
                    positioned += std::to_string(starPosition++) + "$";
                }
            }
            positioned.insert(1, std::to_string(valuePosition) + "$");
            next = valuePosition + 1;
            pieces.push_back(positioned);
            arguments.insert(arguments.end(), one.arguments.begin(), one.arguments.end());
        }
        for (size_t index = pieces.size(); index > 1; index--) {
            std::swap(pieces[index - 1], pieces[random.below(index)]);
        }
        std::string format;
        for (const std::string &piece : pieces) {
            format += piece + " ";
        }
        Formatted ours = formatBoth(TestFormat_Into, format.c_str(), arguments);
        Formatted theirs = formatBoth(hostPrintf, format.c_str(), arguments);
        ASSERT_EQ(ours.result, theirs.result) << format;
        ASSERT_EQ(ours.text, theirs.text) << format;
    }
}
