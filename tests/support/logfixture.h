// A started log writer over a clean C:\plixum_log, as a fresh process would have it, but with host
// forwarding off: no host answers in these processes, and the fault's note would stand among the
// lines under test (the forwarding tests turn it back on).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/umlib/log.h"
#include "tests/support/logstart.h"
#include "tests/support/testsupport.h"

class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::LogDir_Reset();
        logWriterState.bytesWritten = 0;
        logWriterState.fileSequence = 0;
        logWriterState.rotations = 0;
        startWriterWithoutHost();
    }
    void TearDown() override {
        LogWriter_Stop();
        testsupport::LogDir_Reset();
    }

    // Sends a record that opens a file; the switches are the record's only other content.
    static void openLogFile(bool rotate = false, bool noFlush = false) {
        LogSettingsBuilder().file().rotate(rotate).noFlush(noFlush).apply();
    }

    static std::string pathOf(const std::string &name) {
        return std::string(testsupport::kLogDirectory) + "\\" + name;
    }
    static std::string currentFileName() {
        std::string path = logWriterState.logPath;
        return path.substr(path.find_last_of('\\') + 1);
    }
    static std::vector<std::string> messagesIn(const std::string &contents) {
        return testsupport::logMessages(contents);
    }
};
