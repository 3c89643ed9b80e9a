// The log writer started as the exports start it, and the settings records handed to it.
#pragma once

#include "glhelper/glhelper_log.h"
#include "lib/umlib/log.h"
#include "tests/support/logsettings.h"

inline void LogSettingsBuilder::apply() const { LogSettings_Apply(&settings_); }

inline void startWriter() { LogWriter_Start(kGlHelperLogName, kGlHelperComponent); }

// Started with host forwarding off: no host answers in the suites' processes, and the note of the
// forwarding fault would stand among the lines under test.
inline void startWriterWithoutHost() {
    startWriter();
    logWriterState.hostForwarding = false;
}

// The same with a log file open.
inline void startWriterWithFile() {
    startWriterWithoutHost();
    LogSettingsBuilder().file().apply();
}
