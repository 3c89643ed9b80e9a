// The lock family in fresh processes: first numbers, the signature seed, racing creators, and
// the misuses that end the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/lock/lock.h"
#include "tests/lock/lockfixture.h"
#include "tests/support/testsupport.h"

namespace {

using Facts = std::map<std::string, std::vector<std::string>>;

// The first word of a line is the key and the words after it are its values, so "serials 3 1 2"
// gives facts["serials"] = {"3", "1", "2"}. The entries of lines keep their newline, which is why
// they compare equal to texts ending in "\n".
struct ChildReport {
    Facts facts;                     // "key value..." lines of its standard output
    std::vector<std::string> lines;  // all of its standard output
};

// Runs a scenario of lock_test_child and reads what it printed.
ChildReport runLockChild(const std::string &mode, int expectedExitCode) {
    testsupport::ChildResult result = testsupport::runChild("lock_test_child.exe", mode);
    EXPECT_EQ(result.exitCode, expectedExitCode) << result.output;
    ChildReport report;
    report.lines = testsupport::splitLines(testsupport::withoutCarriageReturns(result.output));
    for (const std::string &line : report.lines) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        for (std::string word; words >> word;) {
            report.facts[key].push_back(word);
        }
    }
    return report;
}

uint64_t number(const Facts &facts, const std::string &key) {
    auto found = facts.find(key);
    if (found == facts.end() || found->second.size() != 1) {
        ADD_FAILURE() << "the child reported no single value for " << key;
        return 0;
    }
    return strtoull(found->second[0].c_str(), nullptr, 10);
}

std::vector<uint64_t> numbers(const Facts &facts, const std::string &key) {
    std::vector<uint64_t> values;
    auto found = facts.find(key);
    if (found != facts.end()) {
        for (const std::string &word : found->second) {
            values.push_back(strtoull(word.c_str(), nullptr, 10));
        }
    }
    return values;
}

TEST(LockProcessTest, FirstLocksOfAProcessAreNumberedOneAndTwoAndShareASignature) {
    Facts facts = runLockChild("fresh", 0).facts;
    EXPECT_EQ(number(facts, "nextSerialBefore"), 1u);
    EXPECT_EQ(number(facts, "seedBefore"), 0u);
    EXPECT_EQ(number(facts, "serialFirst"), 1u);
    EXPECT_EQ(number(facts, "serialSecond"), 2u);
    EXPECT_EQ(number(facts, "nextSerialAfter"), 3u);

    uint64_t seed = number(facts, "seed");
    EXPECT_GE(seed, number(facts, "tickBefore")) << "the seed is the tick count at creation";
    EXPECT_LE(seed, number(facts, "tickAfter"));
    uint64_t signature = number(facts, "signatureFirst");
    EXPECT_EQ(signature, 0x40000000u | (seed & 0x0FFFFFFF));
    EXPECT_EQ(number(facts, "signatureSecond"), signature);
}

TEST(LockProcessTest, TickCountZeroSeedsOne) {
    Facts facts = runLockChild("tick-zero", 0).facts;
    EXPECT_EQ(number(facts, "seedFromZero"), 1u);
    EXPECT_EQ(number(facts, "seedAgain"), 1u) << "a later seed loses against the first";
    EXPECT_EQ(number(facts, "signature"), 0x40000001u);
}

TEST(LockProcessTest, RacingCreatorsShareOneRegistryLockAndGetDistinctSerials) {
    Facts facts = runLockChild("concurrent-create", 0).facts;
    uint64_t published = number(facts, "publishedRegistryLock");
    ASSERT_NE(published, 0u);
    std::vector<uint64_t> registryLocks = numbers(facts, "registryLocks");
    ASSERT_EQ(registryLocks.size(), 16u);
    for (uint64_t registryLock : registryLocks) {
        EXPECT_EQ(registryLock, published);
    }

    std::vector<uint64_t> expectedSerials;
    for (uint64_t serial = 1; serial <= 16; ++serial) {
        expectedSerials.push_back(serial);
    }
    std::vector<uint64_t> serials = numbers(facts, "serials");
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, expectedSerials);

    std::vector<uint64_t> signatures = numbers(facts, "signatures");
    ASSERT_EQ(signatures.size(), 16u);
    EXPECT_EQ(signatures[0] >> 28, 4u);
    EXPECT_EQ(std::count(signatures.begin(), signatures.end(), signatures[0]), 16);

    // Registration order may differ from serial order, but every lock is linked both ways.
    std::vector<uint64_t> forward = numbers(facts, "forward");
    std::vector<uint64_t> backward = numbers(facts, "backward");
    ASSERT_EQ(forward.size(), 16u);
    std::vector<uint64_t> reversed = {forward[0]};
    reversed.insert(reversed.end(), forward.rbegin(), forward.rend() - 1);
    EXPECT_EQ(backward, reversed);
    std::sort(forward.begin(), forward.end());
    EXPECT_EQ(forward, expectedSerials);
    EXPECT_EQ(number(facts, "headAfterDestroy"), 0u);
}

// The misuses log into the fixed log directory.
class LockPanicTest : public ::testing::Test {
protected:
    // The reset happens once per test, not per child. The three misuses share the directory, and
    // each log is found by the path its child printed.
    void SetUp() override { testsupport::LogDir_Reset(); }
    void TearDown() override { testsupport::LogDir_Remove(); }
};

// The messages of the child's log file, without the time, process and thread in front of each.
std::vector<std::string> logMessages(const Facts &facts) {
    auto path = facts.find("logPath");
    if (path == facts.end() || path->second.size() != 1) {
        ADD_FAILURE() << "the child reported no log file";
        return {};
    }
    return testsupport::logMessages(
        testsupport::withoutCarriageReturns(testsupport::readWholeFile(path->second[0])));
}

// The C runtime's %p, as the log writer prints it.
std::string pointerText(uint64_t address) { return LockFixture_Hex(address, 16); }

struct Misuse {
    const char *mode;
    // The count at the moment of the misuse: two takes give 2, a take and its release give 0, and
    // the main thread's single take gives 1 while another thread tries the release. A release that
    // is refused must not have lowered it.
    int32_t countInDump;
    const char *panicText;
};

const Misuse kMisuses[] = {
    {"destroy-held", 2, "Panic: ULock_DestroyExclLock: Destroy of an acquired exclusive lock\n"},
    {"release-unbalanced", 0,
     "Panic: ULock_ExitExclLock: Release of an exclusive lock not held by the caller\n"},
    {"release-foreign", 1,
     "Panic: ULock_ExitExclLock: Release of an exclusive lock not held by the caller\n"},
};

TEST_F(LockPanicTest, MisuseDumpsTheLockThenPanics) {
    for (const Misuse &misuse : kMisuses) {
        SCOPED_TRACE(misuse.mode);
        ChildReport report = runLockChild(misuse.mode, 1);
        ASSERT_EQ(report.lines.size(), 4u) << "lock, signature, logPath, panic text";
        EXPECT_EQ(report.lines[3], misuse.panicText);
        uint64_t lock = number(report.facts, "lock");
        uint64_t signature = number(report.facts, "signature");
        EXPECT_EQ(signature >> 28, 4u);

        // The log lock is the process's first lock, so the misused one is the second.
        uint64_t owner =
            lock + offsetof(ExclLock, nativeLock) + offsetof(RecursiveNativeLock, owner);
        std::vector<std::string> expected = {
            "ULockDumpExclLock: Exclusive lock @ " + pointerText(lock) + "\n",
            "\tsignature 0x" + LockFixture_Hex(signature, 1) + "\n",
            "\tname heldLock\n",
            "\trank 0x1234ABCD\n",
            "\tserial number 2\n",
            "\tlock count " + std::to_string(misuse.countInDump) + "\n",
            "\taddress of owner data " + pointerText(owner) + "\n",
            misuse.panicText,
        };
        std::vector<std::string> messages = logMessages(report.facts);
        ASSERT_GE(messages.size(), expected.size());
        messages.resize(expected.size());
        EXPECT_EQ(messages, expected);
    }
}

TEST_F(LockPanicTest, SerialNumberPastTheLastValuePanics) {
    const char *panicText = "Panic: ULockAllocSerialNumber: too many locks!\n";
    ChildReport report = runLockChild("serial-wrap", 1);
    ASSERT_EQ(report.lines.size(), 3u) << "serialLast, logPath, panic text";
    EXPECT_EQ(report.lines[0], "serialLast 18446744073709551615\n");
    EXPECT_EQ(report.lines[2], panicText);
    std::vector<std::string> messages = logMessages(report.facts);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], panicText);
}

}  // namespace
