// Faults of the host at every step of a forwarded line, and bad input from the driver: every call
// returns and the log stays well formed.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/glhelper/glhelper_fixture.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"
#include "tests/support/testsupport.h"

using testsupport::LogDir_ReadOnlyFile;
using testsupport::logMessages;

namespace {

class RobustnessTest : public HostedGlHelperTest {
protected:
    RobustnessTest() : HostedGlHelperTest(0xFFFFFFFF) {}
    static void expectWellFormedLines(size_t expectedLines) {
        EXPECT_EQ(::expectWellFormedLines(LogDir_ReadOnlyFile(), "glhelper_test"), expectedLines);
    }
};

struct FaultCase {
    HostSimFault fault;
    const char *name;
};

}  // namespace

TEST_F(RobustnessTest, HostFaultAtEveryStepLosesNoFileLineAndLeavesNoChannel) {
    const FaultCase faults[] = {{HostSimFault::Refuse, "refuse"},
                                {HostSimFault::Restart, "restart"},
                                {HostSimFault::WrongTag, "wrong tag"}};
    size_t lines = 0;
    for (bool blocks : {false, true}) {
        HostSim_Reset();
        HostSim_OfferBlockTransfers(blocks, blocks);
        // Every line has the same length, so that each takes the same steps.
        helper.log("%-9s at step %03u\n", "clean", 0u);
        ++lines;
        const uint32_t steps = totalPortCalls();
        for (const FaultCase &fault : faults) {
            for (uint32_t step = 0; step < steps; ++step) {
                HostSim_Reset();
                HostSim_OfferBlockTransfers(blocks, blocks);
                HostSim_ScriptFault(step, fault.fault, 7);
                helper.log("%-9s at step %03u\n", fault.name, step);
                helper.log("%-9s at step %03u\n", "after", step);
                lines += 2;
                char after[32];
                snprintf(after, sizeof after, "%-9s at step %03u\n", "after", step);
                std::vector<std::string> commands = HostSim_Commands();
                ASSERT_FALSE(commands.empty()) << fault.name << " " << step;
                EXPECT_EQ(commands.back().substr(commands.back().size() - strlen(after)), after);
                // Only a close that the host does not confirm leaves it a channel: the guest has
                // no second way to close it.
                bool closeFailed = step == steps - 1 && fault.fault != HostSimFault::WrongTag;
                EXPECT_EQ(HostSim_OpenChannels(), closeFailed ? 1u : 0u)
                    << fault.name << " at step " << step << (blocks ? " with blocks" : "");
            }
        }
    }
    expectWellFormedLines(lines);
}

TEST_F(RobustnessTest, EveryRuntimeConversionAndExtremeArgumentReturns) {
    wchar_t wideText[] = L"wide";
    struct {
        USHORT length, maximumLength;
        const char *buffer;
    } ansiString = {4, 5, "ansi"};
    int count = 0;
    std::string megabyte(1 << 20, 'M');
    helper.log("%d %i %u %o %x %X %c %C %lc %wc %s %S %ls %ws %p %%\n", -1, 2, 3u, 8, 255, 255, 'c',
               L'C', L'l', L'w', "narrow", wideText, wideText, wideText,
               static_cast<void *>(&count));
    helper.log("%hd %hhd %ld %lld %I64d %I32d %Id %Iu %zd %jd %td %I64x\n", 1, 2, 3L, 4LL, 5LL, 6,
               static_cast<ptrdiff_t>(7), static_cast<size_t>(8), static_cast<size_t>(9),
               static_cast<intmax_t>(10), static_cast<ptrdiff_t>(11), 12ULL);
    helper.log("%e %E %f %g %G %a %A\n", 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5);
    helper.log("%Z\n", &ansiString);
    helper.log("ab%ncd\n", &count);
    helper.log("%s %S %ls\n", static_cast<char *>(nullptr), static_cast<wchar_t *>(nullptr),
               static_cast<wchar_t *>(nullptr));
    helper.log("%2147483647d|\n", 1);
    helper.log("%.2147483647d|\n", 1);
    helper.log("%*d|%.*d|\n", 2147483647, 1, -2147483647 - 1, 2);
    helper.log("%99999999999999999999d|\n", 1);
    helper.log("%s\n", megabyte.c_str());
    helper.log("%y%k%w%\n");
    helper.rLog(0xFFFFFFFF, "highest level\n");
    helper.setLogLevels(nullptr);
    alignas(8) char misaligned[sizeof(LogSettings) + 1] = {};
    LogSettings settings = fileSettings(0xFFFFFFFF);
    memcpy(misaligned + 1, &settings, sizeof settings);
    helper.setLogLevels(reinterpret_cast<const LogSettings *>(misaligned + 1));
    helper.rLog(0, "after a misaligned record\n");

    // What the C runtime makes of each directive is its own business; what counts is that every
    // call returned, that the lines the runtime can finish are whole, and that a message the
    // runtime cuts (huge widths, the megabyte) stops at 4095 characters and joins the next line.
    std::string contents = LogDir_ReadOnlyFile();
    std::vector<std::string> messages = logMessages(contents);
    for (const char *whole : {"abcd\r\n", "(null) (null) (null)\r\n", "highest level\r\n",
                              "after a misaligned record\r\n"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), whole), messages.end()) << whole;
    }
    EXPECT_NE(contents.find(std::string(4095, 'M')), std::string::npos);
    EXPECT_EQ(contents.find(std::string(4096, 'M')), std::string::npos);
    EXPECT_EQ(messages.back(), "after a misaligned record\r\n");
    expectWellFormedLines(messages.size());
}
