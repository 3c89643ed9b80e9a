#include <string.h>

#include <string>
#include <vector>

#include "lib/rpc/hostlog.h"
#include "tests/rpc/rpc_fixture.h"

namespace {

const std::string kPrefix = "DXUM_glhelper: ";

class HostLog : public HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ASSERT_TRUE(HostLog_SetPrefix(kPrefix.c_str()));
    }
};

TEST_F(HostLog, HelloFromThread1234IsThirtyOneBytesWithoutTheZero) {
    EXPECT_EQ(HostLogBuffer.prefixLength, 19u);
    EXPECT_TRUE(HostLog_Printf("%d: %s", 1234, "Hello\n"));
    std::vector<std::string> commands = HostSim_Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], "log DXUM_glhelper: 1234: Hello\n");
    EXPECT_EQ(commands[0].size(), 31u);
    EXPECT_EQ(portStepsFrom(1).front(), wordStep(kChannelMsgSendLength, 31, kChannelStatusOk));
    EXPECT_EQ(HostSim_OpenChannels(), 0u);
}

// The text after the prefix is cut to 2032 bytes, less when that would split a UTF-8 character.
TEST_F(HostLog, LongMessageIsCutOnACharacterBoundary) {
    const char *const characters[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (const char *character : characters) {
        for (size_t lead = 2020; lead < 2024; lead++) {
            std::string message(lead, 'a');
            for (int count = 0; count < 8; count++) {
                message += character;
            }
            SCOPED_TRACE(testing::Message()
                         << strlen(character) << "-byte characters after " << lead);
            HostSim_Reset();
            HostLog_Printf("%d: %s", 1234, message.c_str());
            std::string full = "1234: " + message;
            size_t cut = 2032;
            while ((static_cast<uint8_t>(full[cut]) & 0xC0) == 0x80) {
                cut--;
            }
            std::vector<std::string> commands = HostSim_Commands();
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0], "log " + kPrefix + full.substr(0, cut));
            EXPECT_LE(commands[0].size(), 2051u);
            EXPECT_GE(commands[0].size(), 2048u);
        }
    }
}

TEST_F(HostLog, MessagesFromEmptyToExactlyFillingTheCommandAreSentWhole) {
    std::string exact(2032 - 6, 'e');
    const std::string messages[] = {"", "x", exact};
    for (const std::string &message : messages) {
        HostSim_Reset();
        EXPECT_TRUE(HostLog_Printf("%d: %s", 1234, message.c_str()));
        EXPECT_EQ(HostSim_Commands(),
                  std::vector<std::string>{"log " + kPrefix + "1234: " + message});
    }
}

TEST_F(HostLog, AnswerTooLongForTheResultBufferIsDropped) {
    HostSim_SetReply("log", "1 longer than fifteen bytes");
    EXPECT_FALSE(HostLog_Printf("%d: %s", 7, "dropped\n"));
    EXPECT_EQ(HostSim_Commands(), std::vector<std::string>{"log " + kPrefix + "7: dropped\n"});
    EXPECT_EQ(HostSim_OpenChannels(), 0u);

    HostSim_Reset();
    HostSim_ScriptFault(0, HostSimFault::Refuse);
    HostSim_ScriptFault(1, HostSimFault::Refuse);
    EXPECT_FALSE(HostLog_Printf("%d: %s", 7, "no channel\n"));
    EXPECT_EQ(portCallCount(), 2u);
}

struct PrefixCase {
    uint32_t size;
    size_t prefixLength;
    bool fits;
};

TEST_F(HostLog, PrefixFitsUpToSizeMinusSix) {
    const PrefixCase cases[] = {
        {32, 26, true}, {32, 27, false}, {32, 0, true}, {6, 0, true}, {5, 0, false}, {0, 0, false},
    };
    for (const PrefixCase &testCase : cases) {
        SCOPED_TRACE(testing::Message() << testCase.size << " " << testCase.prefixLength);
        char buffer[40] = "log ";
        // No zero is left in the buffer, so the string comparison below also shows that
        // HostLog_PlacePrefix terminates what it writes.
        memset(buffer + 4, '#', sizeof buffer - 4);
        std::string prefix(testCase.prefixLength, 'p');
        uint32_t prefixLength = 77;
        EXPECT_EQ(HostLog_PlacePrefix(buffer, testCase.size, prefix.c_str(), &prefixLength),
                  testCase.fits);
        // The starting 77 must be overwritten in both outcomes: 26 + 4 = 30 when the prefix fits,
        // 0 when it does not.
        EXPECT_EQ(prefixLength, testCase.fits ? testCase.prefixLength + 4 : 0u);
        if (testCase.fits) {
            EXPECT_EQ(std::string(buffer), "log " + prefix);
        } else {
            EXPECT_EQ(buffer[4], '#');
        }
    }
}

TEST_F(HostLog, NullArgumentsChangeNothing) {
    char buffer[16] = "log ";
    uint32_t prefixLength = 77;
    EXPECT_FALSE(HostLog_PlacePrefix(nullptr, 16, "p", &prefixLength));
    EXPECT_FALSE(HostLog_PlacePrefix(buffer, 16, nullptr, &prefixLength));
    EXPECT_EQ(prefixLength, 77u);
    EXPECT_FALSE(HostLog_PlacePrefix(buffer, 16, "p", nullptr));
    EXPECT_STREQ(buffer, "log ");
}

TEST_F(HostLog, PrefixThatDoesNotFitLeavesTheCommandWordIntact) {
    std::string tooLong(2047, 'p');
    // A rejected prefix also discards the one that SetUp stored, so the next message follows "log
    // " directly.
    EXPECT_FALSE(HostLog_SetPrefix(tooLong.c_str()));
    EXPECT_EQ(HostLogBuffer.prefixLength, 0u);
    EXPECT_TRUE(HostLog_Printf("%d: %s", 1, "still a log command\n"));
    EXPECT_EQ(HostSim_Commands(), std::vector<std::string>{"log 1: still a log command\n"});

    std::string longest(2046, 'p');
    EXPECT_TRUE(HostLog_SetPrefix(longest.c_str()));
    EXPECT_EQ(HostLogBuffer.prefixLength, 2050u);
}

}  // namespace
