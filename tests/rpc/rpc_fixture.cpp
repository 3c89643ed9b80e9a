#include "tests/rpc/rpc_fixture.h"

#include "lib/rpc/rpci.h"
#include "tests/hostsim/hostsim_port.h"

bool operator==(const PortStep &left, const PortStep &right) {
    return left.port == right.port && left.subcommand == right.subcommand &&
           left.argument == right.argument && left.status == right.status;
}

void PrintTo(const PortStep &step, std::ostream *out) {
    static const char *const kPortNames[] = {"Word", "BlockIn", "BlockOut"};
    *out << kPortNames[static_cast<int>(step.port)] << "(sub " << step.subcommand << ", 0x"
         << std::hex << step.argument << ", status 0x" << step.status << std::dec << ")";
}

PortStep wordStep(uint16_t subcommand, uint64_t rbx, uint16_t status) {
    return {HostSimPort::Word, subcommand, rbx, status};
}

PortStep blockInStep(uint64_t count, uint16_t status) {
    return {HostSimPort::BlockIn, 0, count, status};
}

PortStep blockOutStep(uint64_t count, uint16_t status) {
    return {HostSimPort::BlockOut, 0, count, status};
}

std::vector<PortStep> portStepsFrom(size_t from) {
    std::vector<PortStep> steps;
    std::vector<HostSimCall> trace = HostSim_Trace();
    for (size_t index = from; index < trace.size(); index++) {
        const HostSimCall &call = trace[index];
        bool word = call.port == HostSimPort::Word;
        steps.push_back(
            {call.port, call.subcommand, word ? call.request.rbx : call.request.rcx, call.status});
    }
    return steps;
}

size_t portCallCount() { return HostSim_Trace().size(); }

void HostSimTest::SetUp() {
    ASSERT_TRUE(HostSimPort_Install());
    HostSim_Reset();
}

void HostSimTest::TearDown() {
    // Every call must have named an open channel with its tags.
    EXPECT_EQ(HostSim_Counters().rejected, 0u);
    HostSim_Reset();
}

HostChannel HostSimTest::openChannel(char *buffer, size_t capacity) {
    HostChannel channel = {};
    EXPECT_TRUE(HostChannel_Open(kRpciProtocol, &channel, buffer, capacity));
    mark = portCallCount();
    return channel;
}

void HostSimTest::queueReply(HostChannel *channel, const std::string &reply) {
    HostSim_SetReply("probe", reply);
    EXPECT_TRUE(HostChannel_Send(channel, "probe", 5));
    mark = portCallCount();
}
