// The settings records that the suites send, named by their switches. Needs only the public
// header: the suites of the DLL use it as well as those of the writer linked in.
#pragma once

#include <stdint.h>

#include "glhelper/glhelper_log.h"
#include "glhelper/plixglhelper.h"

// A settings record named by its switches; every byte not named is zero.
class LogSettingsBuilder {
public:
    LogSettingsBuilder &file(bool on = true) {
        settings_.openLogFile = on;
        return *this;
    }
    LogSettingsBuilder &rotate(bool on = true) {
        settings_.rotateLogFiles = on;
        return *this;
    }
    LogSettingsBuilder &noFlush(bool on = true) {
        settings_.noFlushPerMessage = on;
        return *this;
    }
    // Levels up to `threshold` of the library's own component pass while the filter is on.
    LogSettingsBuilder &threshold(uint32_t threshold, uint8_t levelFilterOn = 1) {
        settings_.componentThreshold[kGlHelperComponent] = threshold;
        settings_.levelFilterOn = levelFilterOn;
        return *this;
    }
    // The threshold of every component but the library's own.
    LogSettingsBuilder &othersThreshold(uint32_t threshold) {
        uint32_t own = settings_.componentThreshold[kGlHelperComponent];
        for (uint32_t &each : settings_.componentThreshold) {
            each = threshold;
        }
        settings_.componentThreshold[kGlHelperComponent] = own;
        return *this;
    }
    LogSettings build() const { return settings_; }
    // The record itself, for an export to read during the full expression.
    const LogSettings *record() const { return &settings_; }
    // Hands the record to the writer of this process: defined in logstart.h, beside the writer,
    // so that suites of the DLL alone need none of its headers.
    void apply() const;

private:
    LogSettings settings_ = {};
};
