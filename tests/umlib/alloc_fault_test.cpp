#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

struct Outcome {
    int exitCode;
    std::string outputPrefix;
};

const Outcome kOutOfMemory = {1, "Panic: Unrecoverable memory allocation failure\r\n"};
const Outcome kVerifyInStr = {1, "Panic: VERIFY lib/string/str.cpp:"};
const Outcome kAbort = {3, ""};  // the C runtime's abort: the engine's argument tables
const Outcome kNull = {0, "null\r\n"};

// Runs the path with its 1st, 2nd, ... allocation failing until a run needs no failing
// allocation; every run must end in one of the outcomes allowed for the path.
void failEachAllocationInTurn(const char *path, const std::vector<Outcome> &allowed) {
    constexpr int kMostAllocations = 64;
    for (int failAt = 1; failAt <= kMostAllocations; ++failAt) {
        testsupport::ChildResult run = testsupport::runChild(
            "umlib_test_child.exe", "alloc-" + std::string(path) + " " + std::to_string(failAt));
        if (run.exitCode == 0 && run.output == "completed\r\n") {
            EXPECT_GT(failAt, 1) << path << " allocates nothing";
            return;
        }
        bool known = false;
        for (const Outcome &outcome : allowed) {
            known = known || (run.exitCode == outcome.exitCode &&
                              run.output.compare(0, outcome.outputPrefix.size(),
                                                 outcome.outputPrefix) == 0 &&
                              (outcome.exitCode != 3 || run.output.empty()));
        }
        EXPECT_TRUE(known) << path << ", allocation " << failAt << " failing: exit " << run.exitCode
                           << ", output " << run.output;
    }
    ADD_FAILURE() << path << " never completed";
}

}  // namespace

TEST(AllocationFailure, StartEndsInTheOutOfMemoryPanic) {
    failEachAllocationInTurn("start", {kOutOfMemory});
}

TEST(AllocationFailure, LockCreationEndsInAPanic) {
    failEachAllocationInTurn("named-lock", {kOutOfMemory});
    // The name of an unnamed lock comes from the fail-hard allocating formatter.
    failEachAllocationInTurn("unnamed-lock", {kOutOfMemory, kVerifyInStr});
}

TEST(AllocationFailure, AllocatingFormatterFailsHardAbortsOrGivesNull) {
    failEachAllocationInTurn("format-alloc", {kVerifyInStr, kAbort});
    failEachAllocationInTurn("format-alloc-soft", {kNull, kAbort});
}
