// What the story child logs and how it panics, shared with the tests that read its traces, and how
// those tests read a text-mode file.
#pragma once

#include <string>

namespace story {

inline constexpr int kDriverLines = 5;
inline constexpr int kPanicNumber = 11;
inline constexpr const char *kPanicFormat = "story child %d\n";

inline std::string DriverMessage(int n) {
    return "driver: frame " + std::to_string(n) + " drawn\n";
}

inline std::string PanicText() {
    return "Panic: story child " + std::to_string(kPanicNumber) + "\n";
}

// A text-mode file's CR LF read as the LF that the writer handed over.
inline std::string WithoutCarriageReturns(const std::string &text) {
    std::string plain;
    for (char c : text) {
        if (c != '\r') {
            plain.push_back(c);
        }
    }
    return plain;
}

}  // namespace story
