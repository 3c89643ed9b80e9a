// Shared fixture of the channel, RPCI and forwarding tests: the host simulator, reset per case,
// and port-call sequences in a form that GoogleTest compares and prints.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib/rpc/channel.h"
#include "tests/hostsim/hostsim.h"

// One port call reduced to what a sequence is about: the word call's subcommand and rbx, or the
// block transfer's byte count, and the status that the host answered.
struct PortStep {
    HostSimPort port;
    uint16_t subcommand;
    uint64_t argument;
    uint16_t status;
};

bool operator==(const PortStep &left, const PortStep &right);
void PrintTo(const PortStep &step, std::ostream *out);

PortStep wordStep(uint16_t subcommand, uint64_t rbx, uint16_t status);
PortStep blockInStep(uint64_t count, uint16_t status);
PortStep blockOutStep(uint64_t count, uint16_t status);

// The port calls since call number `from`.
std::vector<PortStep> portStepsFrom(size_t from);
size_t portCallCount();

class HostSimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An open RPCI channel; the calls of the open are left out of later sequences by `mark`.
    HostChannel openChannel(char *buffer, size_t capacity);
    // Makes the host hold `reply` for the channel by sending it a command that it answers so.
    void queueReply(HostChannel *channel, const std::string &reply);

    size_t mark = 0;  // PortCallCount() after the last helper above
};
