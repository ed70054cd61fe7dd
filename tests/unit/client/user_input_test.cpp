#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/console/user_input.h"

namespace vantral::client {
namespace {

// Feeds the chunks to the splitter and collects every line it queues.
std::vector<std::string> split(std::vector<std::string> chunks, bool* closed = nullptr) {
    LineQueue queue(1024);
    std::size_t next = 0;
    splitUserInput(
        [&]() -> base::Result<std::string> { return next < chunks.size() ? chunks[next++] : std::string(); }, queue);
    std::vector<std::string> lines;
    while (queue.size() > 0) lines.push_back(*queue.pop());
    if (closed) *closed = queue.closed();
    return lines;
}

TEST(UserInput, Lines) {
    using V = std::vector<std::string>;
    struct Case {
        V chunks;
        V lines;
    };
    const Case cases[] = {
        {{"q\n"}, {"q"}},
        {{"q\r\n", "d\n"}, {"q", "d"}},
        {{"q"}, {"q"}},                      // a last line without line feed counts
        {{"a", "b\nc", "\n"}, {"ab", "c"}},  // lines cut across reads
        {{"\n\n"}, {"", ""}},
        {{}, {}},
        {{"x\ry\n"}, {"x\ry"}},  // only a carriage return right before the line feed goes
    };
    for (const auto& c : cases) {
        bool closed = false;
        EXPECT_EQ(split(c.chunks, &closed), c.lines) << ::testing::PrintToString(c.chunks);
        EXPECT_TRUE(closed);
    }
}

TEST(UserInput, OverlongLineEndsInput) {
    bool closed = false;
    const std::string big(kMaxInputLine + 1, 'x');
    EXPECT_EQ(split({"ok\n", big, "\nafter\n"}, &closed), std::vector<std::string>{"ok"});
    EXPECT_TRUE(closed);
    EXPECT_EQ(split({std::string(kMaxInputLine, 'y') + "\n"})[0].size(), kMaxInputLine);
}

TEST(UserInput, ReadErrorEndsInput) {
    LineQueue queue(4);
    int calls = 0;
    splitUserInput(
        [&]() -> base::Result<std::string> {
            if (calls++ == 0) return std::string("q\nhalf");
            return base::fail(base::Error::New("read standard input: broken"));
        },
        queue);
    EXPECT_TRUE(queue.closed());
    EXPECT_EQ(*queue.pop(), "q");
    EXPECT_EQ(*queue.pop(), "half");
    EXPECT_FALSE(queue.pop().has_value());
}

TEST(UserInput, ReaderWaitsWhileTheQueueIsFull) {
    LineQueue queue(kUserInputQueueLines);
    std::string input;
    for (int i = 0; i < 20; ++i) input += std::to_string(i) + "\n";
    bool given = false;
    std::thread reader([&] {
        splitUserInput(
            [&]() -> base::Result<std::string> {
                if (given) return std::string();
                given = true;
                return input;
            },
            queue);
    });
    for (int i = 0; i < 20; ++i) {
        auto line = queue.pop();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, std::to_string(i));  // nothing was dropped
        EXPECT_LE(queue.size(), kUserInputQueueLines);
    }
    reader.join();
    EXPECT_FALSE(queue.pop().has_value());
}

}  // namespace
}  // namespace vantral::client
