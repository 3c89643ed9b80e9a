// The ring behind the log tail on small storage: what it keeps at each boundary of a wrap, against
// a plain model over many random lines, and what a reader copies while a writer runs on.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/umlib/logtail_internal.h"
#include "tests/support/testsupport.h"

namespace {

constexpr size_t kGuard = 16;
constexpr char kGuardByte = '\x5A';

// A ring on storage of its own; the storage and the copy buffer each have guard bytes on both
// sides.
class SmallRing {
public:
    explicit SmallRing(size_t capacity)
        : storage_(capacity + 2 * kGuard, kGuardByte), copy_(capacity + 2 * kGuard, kGuardByte) {
        ring_ = {storage_.data() + kGuard, capacity, 0, 0, 0};
    }
    void append(const std::string &line) { appendToRing(&ring_, line.data(), line.size()); }
    std::string copy() {
        LogTailText kept = copyFromRing(&ring_, copy_.data() + kGuard);
        EXPECT_GE(kept.text, copy_.data() + kGuard);
        EXPECT_LE(kept.text + kept.length, copy_.data() + kGuard + ring_.capacity);
        return std::string(kept.text, kept.length);
    }
    const LogTailRing *ring() const { return &ring_; }
    // Both buffers untouched outside the capacity.
    bool guardsIntact() const { return intact(storage_) && intact(copy_); }

private:
    static bool intact(const std::vector<char> &buffer) {
        for (size_t i = 0; i < kGuard; ++i) {
            if (buffer[i] != kGuardByte || buffer[buffer.size() - 1 - i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }
    std::vector<char> storage_;
    std::vector<char> copy_;
    LogTailRing ring_;
};

struct BoundaryCase {
    const char *name;
    size_t capacity;
    std::vector<std::string> lines;
    std::string kept;
};

// Each line takes its length and one byte more (the separator) of the capacity.
const BoundaryCase kBoundaryCases[] = {
    {"NothingAppendedKeepsNothing", 16, {}, ""},
    {"LinesThatFitStayInOrder", 16, {"ab\n", "cd\n"}, "ab\ncd\n"},
    {"ExactFillKeepsEveryLine", 8, {"abc", "def"}, "abcdef"},
    {"OneByteOverDropsTheOldestLine", 8, {"abc", "defg"}, "defg"},
    {"DropsOnlyWhatTheNewLineNeeds", 12, {"a", "b", "c", "d", "e", "f", "ghijk"}, "defghijk"},
    {"LineFillingTheRingDropsAllOthers", 8, {"ab", "cdefghi"}, "cdefghi"},
    {"LineLongerThanTheRingKeepsItsEnd", 8, {"ab", "0123456789"}, "3456789"},
    {"MessageWithLineFeedsIsDroppedWhole", 16, {"x\ny\n", "0123456789ab"}, "0123456789ab"},
    {"EmptyLineTakesOnlyItsSeparator", 4, {"ab", "", "c"}, "c"},
    {"WrappedStorageKeepsTheNewestWholeLines", 10, {"aaa", "bb", "cccc", "d", "eeeee"}, "deeeee"},
};

using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by its name

class RingBoundaryTest : public testing::TestWithParam<BoundaryCase> {};

TEST_P(RingBoundaryTest, KeepsTheNewestWholeLinesThatFit) {
    const BoundaryCase &boundary = GetParam();
    SmallRing ring(boundary.capacity);
    for (const std::string &line : boundary.lines) {
        ring.append(line);
    }
    EXPECT_EQ(ring.copy(), boundary.kept);
    EXPECT_TRUE(ring.guardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Boundaries, RingBoundaryTest, testing::ValuesIn(kBoundaryCases),
                         testsupport::CaseName());

// What the ring should hold: the newest lines whose lengths and separators fit, a line longer
// than the ring cut to its end.
class RingModel {
public:
    explicit RingModel(size_t capacity) : capacity_(capacity) {}
    void append(std::string line) {
        if (line.size() >= capacity_) {
            line = line.substr(line.size() - (capacity_ - 1));
        }
        used_ += line.size() + 1;
        lines_.push_back(std::move(line));
        while (used_ > capacity_) {
            used_ -= lines_.front().size() + 1;
            lines_.pop_front();
        }
    }
    std::string kept() const {
        std::string kept;
        for (const std::string &line : lines_) {
            kept += line;
        }
        return kept;
    }

private:
    size_t capacity_;
    size_t used_ = 0;
    std::deque<std::string> lines_;
};

TEST(RingModelTest, RandomLinesAcrossManyWrapsMatchTheModel) {
    std::mt19937 random(20240611);
    for (size_t capacity : {2, 3, 7, 64, 257}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        SmallRing ring(capacity);
        RingModel model(capacity);
        // Mostly short lines, now and then one longer than the ring.
        std::uniform_int_distribution<size_t> length(0, capacity + capacity / 2 + 1);
        std::uniform_int_distribution<int> letter(0, 26);
        for (int step = 0; step < 3000; ++step) {
            std::string line(length(random), ' ');
            for (char &c : line) {
                int pick = letter(random);
                c = pick == 26 ? '\n' : static_cast<char>('a' + pick);
            }
            ring.append(line);
            model.append(line);
            ASSERT_EQ(ring.copy(), model.kept()) << "after step " << step;
        }
        EXPECT_TRUE(ring.guardsIntact());
    }
}

// Line n: its number and n % 23 dashes, so that a reader can tell a whole line from a torn one.
std::string numberedLine(uint32_t n) {
    return std::to_string(n) + ":" + std::string(n % 23, '-') + "\n";
}

// Checks that a copy is a run of whole consecutive numbered lines; returns the last number or -1.
long checkRun(const std::string &copy) {
    long previous = -1;
    size_t start = 0;
    while (start < copy.size()) {
        size_t end = copy.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "copy ends inside a line: " << copy.substr(start);
            return -1;
        }
        long number = strtol(copy.c_str() + start, nullptr, 10);
        if (copy.compare(start, end + 1 - start, numberedLine(static_cast<uint32_t>(number))) !=
                0 ||
            (previous >= 0 && number != previous + 1)) {
            ADD_FAILURE() << "torn or out of order after line " << previous << ": "
                          << copy.substr(start, end + 1 - start);
            return -1;
        }
        previous = number;
        start = end + 1;
    }
    return previous;
}

// The fatal path copies the ring while other threads may still log: the copy never holds a torn
// line, even when the writer wraps the small ring many times during the copying.
TEST(RingConcurrencyTest, CopiesTakenWhileAWriterRunsHoldOnlyWholeConsecutiveLines) {
    constexpr uint32_t kLines = 200000;
    constexpr int kReaders = 2;
    SmallRing ring(512);
    std::atomic<bool> writing{true};
    std::thread writer([&ring, &writing] {
        for (uint32_t n = 0; n < kLines; ++n) {
            ring.append(numberedLine(n));
        }
        writing = false;
    });
    std::vector<std::thread> readers;
    std::atomic<int> nonEmptyCopies{0};
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&ring, &writing, &nonEmptyCopies] {
            std::vector<char> copy(512);
            while (writing) {
                // The shared copy buffer of SmallRing is not for several readers: each has its own.
                LogTailText kept = copyFromRing(ring.ring(), copy.data());
                std::string text(kept.text, kept.length);
                if (checkRun(text) >= 0) {
                    ++nonEmptyCopies;
                }
            }
        });
    }
    writer.join();
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_GT(nonEmptyCopies.load(), 0);
    EXPECT_EQ(checkRun(ring.copy()), static_cast<long>(kLines - 1));
    EXPECT_TRUE(ring.guardsIntact());
}

}  // namespace
