#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "client/console/log_file.h"
#include "test_util.h"

namespace vantral::client {
namespace {

class LogFile : public ::testing::Test {
protected:
    std::string dir = vantral::testing::makeTempDir();
    std::string path = base::joinPath(dir, "client.log");

    void put(const std::string& p, std::size_t size, char fill) {
        auto f = base::File::open(p, base::File::writeOnly | base::File::create | base::File::truncate, 0644);
        ASSERT_TRUE(f.has_value());
        ASSERT_FALSE(f->write(std::string(size, fill)));
    }
    std::string content(const std::string& p) {
        auto r = base::readFile(p);
        return r ? *r : std::string("<missing>");
    }
    void TearDown() override { base::setLogSink(base::stderrLogSink()); }
};

TEST_F(LogFile, RotationShiftsCopiesAndDropsTheOldest) {
    put(path, 100, 'n');
    put(path + ".1", 1, '1');
    put(path + ".2", 1, '2');
    put(path + ".3", 1, '3');
    ASSERT_FALSE(rotateLogFile(path, 100, 3));
    EXPECT_EQ(content(path), "<missing>");
    EXPECT_EQ(content(path + ".1"), std::string(100, 'n'));
    EXPECT_EQ(content(path + ".2"), "1");
    EXPECT_EQ(content(path + ".3"), "2");
}

TEST_F(LogFile, RotationThresholdAndGaps) {
    put(path, 99, 'x');
    ASSERT_FALSE(rotateLogFile(path, 100, 3));
    EXPECT_EQ(content(path), std::string(99, 'x'));  // one byte short: untouched

    put(path, 100, 'y');
    ASSERT_FALSE(rotateLogFile(path, 100, 3));  // no copies yet: the missing ones are fine
    EXPECT_EQ(content(path + ".1"), std::string(100, 'y'));
    EXPECT_EQ(content(path + ".2"), "<missing>");

    EXPECT_FALSE(rotateLogFile(base::joinPath(dir, "absent.log"), 100, 3));
    put(path, 500, 'z');
    EXPECT_FALSE(rotateLogFile(path, 0, 3));
    EXPECT_FALSE(rotateLogFile(path, 100, 0));
    EXPECT_EQ(content(path), std::string(500, 'z'));
}

TEST_F(LogFile, SetupRotatesATenMebibyteFileAndAppendsLines) {
    const std::string nested = base::joinPath(base::joinPath(dir, "a"), "b", "c.log");
    ASSERT_FALSE(base::mkdirAll(base::dirName(nested), 0755));
    put(nested, static_cast<std::size_t>(kLogRotateBytes), 'o');
    ASSERT_FALSE(setupLogFile("  " + nested + " "));
    base::logLine("first");
    base::logLine("second\n");
    base::setLogSink(base::stderrLogSink());
    EXPECT_EQ(content(nested + ".1").size(), static_cast<std::size_t>(kLogRotateBytes));
    const std::string text = content(nested);
    ASSERT_EQ(text.size(), 2 * 20 + std::string("first\nsecond\n").size()) << text;
    EXPECT_EQ(text.substr(20, 6), "first\n");
    EXPECT_EQ(text.substr(46), "second\n");
}

TEST_F(LogFile, EmptyPathDoesNothingAndBadDirectoryFails) {
    EXPECT_FALSE(setupLogFile("   "));
    put(base::joinPath(dir, "file"), 1, 'f');
    EXPECT_TRUE(setupLogFile(base::joinPath(base::joinPath(dir, "file"), "sub", "x.log")));
}

}  // namespace
}  // namespace vantral::client
