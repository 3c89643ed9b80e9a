// What the suite's child logs and how it panics, shared with the tests that read its traces.
#pragma once

#include <string>

namespace story {

inline constexpr int kDriverLines = 5;
inline constexpr int kPanicNumber = 11;
inline constexpr const char *kPanicFormat = "story child %d\n";

inline std::string driverMessage(int n) {
    return "driver: frame " + std::to_string(n) + " drawn\n";
}

inline std::string panicText() {
    return "Panic: story child " + std::to_string(kPanicNumber) + "\n";
}

}  // namespace story
