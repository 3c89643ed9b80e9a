/*
 * Checks how a settings record becomes the writer's state and how that state decides whether a
 * level passes. Records go in through LogSettings_Apply, directly or by way of the builder, and
 * the results are read from the global logWriterState, which the tests also change by hand.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "tests/support/logfixture.h"

using LogSettingsTest = LogWriterTest;

// A level passes when the filter flag is nonzero and the level is at most the threshold: with
// threshold 2, level 2 passes and 3 does not. The 0x80 row shows that the flag need not be 1.
TEST_F(LogSettingsTest, RLogFilterTable) {
    struct Case {
        uint8_t filterOn;
        uint32_t threshold;
        uint32_t level;
        bool passes;
    } cases[] = {
        {0, 0xFFFFFFFF, 0, false},
        {1, 0, 0, true},
        {1, 0, 1, false},
        {1, 2, 0, true},
        {1, 2, 2, true},
        {1, 2, 3, false},
        {1, 0xFFFFFFFE, 0xFFFFFFFF, false},
        {1, 0xFFFFFFFF, 0xFFFFFFFF, true},
        {0x80, 2, 2, true},
    };
    for (const Case &c : cases) {
        // Both extremes for the other components must leave the result unchanged.
        for (uint32_t others : {0u, 0xFFFFFFFFu}) {
            LogSettingsBuilder().threshold(c.threshold, c.filterOn).othersThreshold(others).apply();
            EXPECT_EQ(LogSettings_RLogFilter(c.level), c.passes)
                << "filterOn " << static_cast<int>(c.filterOn) << " threshold " << c.threshold
                << " level " << c.level << " others " << others;
        }
    }
    EXPECT_FALSE(LogSettings_DevLogFilter());
}

TEST_F(LogSettingsTest, StartZeroesTheSettingsAndStopKeepsThem) {
    LogSettingsBuilder().threshold(7).apply();
    LogWriter_Stop();
    EXPECT_EQ(logWriterState.threshold, 7u);
    EXPECT_FALSE(LogSettings_RLogFilter(0)) << "stopped";
    startWriter();
    EXPECT_EQ(logWriterState.threshold, 0u);
    EXPECT_EQ(logWriterState.settings.levelFilterOn, 0);
    // Level 0 would pass a threshold of 0, so it is the zeroed flag that rejects it.
    EXPECT_FALSE(LogSettings_RLogFilter(0));
}

TEST_F(LogSettingsTest, CopiesAllBytesAndSelectsTheOwnComponent) {
    LogSettings settings;
    // A nonzero fill makes any byte left uncopied show up in the memcmp.
    memset(&settings, 0x5A, sizeof settings);
    settings.openLogFile = 0;
    for (uint32_t i = 0; i < 6; ++i) {
        settings.componentThreshold[i] = 100 + i;
        settings.componentExtra[i] = 200 + i;
    }
    LogSettings_Apply(&settings);
    EXPECT_EQ(memcmp(&logWriterState.settings, &settings, sizeof settings), 0);
    // The fixture's component is 3, hence 100 + 3 and 200 + 3.
    EXPECT_EQ(logWriterState.threshold, 103u);
    EXPECT_EQ(logWriterState.componentExtra, 203u);

    // 0 and 5 are the ends of the table; 6 and -1 lie just outside and must give 0.
    for (int32_t index : {0, 5, 6, -1}) {
        logWriterState.componentIndex = index;
        LogSettings_Apply(&settings);
        bool known = index >= 0 && index < 6;
        EXPECT_EQ(logWriterState.threshold, known ? 100u + index : 0u) << index;
        EXPECT_EQ(logWriterState.componentExtra, known ? 200u + index : 0u) << index;
    }
}

TEST(LogSettingsBeforeStart, RecordIsKeptButOpensNoFile) {
    testsupport::LogDir_Reset();
    logWriterState.componentIndex = 0;  // as loaded
    LogSettingsBuilder().threshold(9).othersThreshold(4).file().apply();
    EXPECT_EQ(logWriterState.threshold, 4u) << "component 0 before start";
    EXPECT_FALSE(LogSettings_RLogFilter(0));
    EXPECT_EQ(logWriterState.logFile, nullptr);
    EXPECT_TRUE(testsupport::LogDir_Files().empty());
}
