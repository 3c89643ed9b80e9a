// The DLL started by its exports with a log file, and what its tests read back.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "glhelper/plixglhelper.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"
#include "tests/support/logsettings.h"
#include "tests/support/product.h"
#include "tests/support/testsupport.h"

// A record that opens a file and lets levels up to `threshold` of this library's component through.
inline LogSettings fileSettings(uint32_t threshold, bool levelFilterOn = true) {
    return LogSettingsBuilder().file().threshold(threshold, levelFilterOn).build();
}

// Without a host the first line that reaches a file is the note of the forwarding fault.
inline constexpr const char *kForwardingFaultNote = "Host log forwarding off: exception ";

// The driver's messages in the only log file, without the note of a forwarding fault before them.
inline std::vector<std::string> driverMessages() {
    std::vector<std::string> messages =
        testsupport::logMessages(testsupport::LogDir_ReadOnlyFile());
    if (!messages.empty() && messages[0].starts_with(kForwardingFaultNote)) {
        messages.erase(messages.begin());
    }
    return messages;
}

// Every line starts with a well-formed prefix of this process and ends in CR LF; returns the number
// of lines. (The prefix alone goes to the regex: libstdc++'s matcher recurses per character.)
inline size_t expectWellFormedLines(const std::string &contents, const char *process) {
    const std::regex prefix(std::string(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{4}\|)") +
                            process + R"(\| Thread ID: \d+ \|)");
    std::vector<std::string> lines = testsupport::splitLines(contents);
    for (const std::string &line : lines) {
        size_t prefixEnd = line.find(" |", line.find("| Thread ID: ") + 1);
        EXPECT_NE(prefixEnd, std::string::npos) << line.substr(0, 200);
        if (prefixEnd == std::string::npos) {
            continue;
        }
        EXPECT_TRUE(std::regex_match(line.substr(0, prefixEnd + 2), prefix)) << line.substr(0, 200);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line.substr(0, 200);
    }
    return lines.size();
}

inline uint32_t totalPortCalls() {
    HostSimCounters counters = HostSim_Counters();
    return counters.calls[0] + counters.calls[1] + counters.calls[2];
}

// The DLL started with a log file of levels up to `threshold`, the host simulator answering its
// port calls.
class HostedGlHelperTest : public ::testing::Test {
protected:
    explicit HostedGlHelperTest(uint32_t threshold) : threshold_(threshold) {}
    void SetUp() override {
        ASSERT_TRUE(HostSimPort_Install());
        HostSim_Reset();
        testsupport::LogDir_Reset();
        helper = loadProduct();
        ASSERT_EQ(helper.init(), 0);
        LogSettings settings = fileSettings(threshold_);
        helper.setLogLevels(&settings);
    }
    void TearDown() override {
        helper.cleanup();
        HostSimPort_Uninstall();
        testsupport::LogDir_Reset();
    }
    ProductExports helper = {};

private:
    uint32_t threshold_;
};
