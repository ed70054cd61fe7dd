/*
 * Tests the launcher's log. logLine formats one line as a time stamp, the launcher version and a
 * message. logf formats its arguments with %s, %q and %v and appends one line to the install
 * tree's launcher log. Once the file is over kLauncherLogLimit, logf starts it afresh. When the
 * log cannot be opened, or is a link, the line is dropped without an error. The fixture creates
 * the tree's directories before each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "launcher/launcher_log.h"
#include "launcher/version.h"
#include "launcher_test_util.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vantral::launcher {
namespace {

using testutil::content;
using testutil::put;

class LauncherLog : public ::testing::Test {
protected:
    testutil::Tree t;
    void SetUp() override { ASSERT_FALSE(ensureDirs(t.p)); }

    // Checks "YYYY-MM-DD hh:mm:ss [<version>] <message>" and returns the message.
    static std::string messageOf(const std::string& line) {
        // Returns a marker string instead of failing, so that EXPECT_EQ shows the whole bad line.
        // Positions 4 and 7 must be '-', 10 a space, 13 and 16 ':', and the rest digits.
        const std::string head = " [" + std::string(kLauncherVersion) + "] ";
        if (line.size() < 19 + head.size()) return "<short line>";
        for (std::size_t i = 0; i < 19; ++i) {
            const char want = (i == 4 || i == 7) ? '-' : i == 10 ? ' ' : (i == 13 || i == 16) ? ':' : '0';
            const char c = line[i];
            if (want == '0' ? !(c >= '0' && c <= '9') : c != want) return "<bad time stamp: " + line + ">";
        }
        if (line.compare(19, head.size(), head) != 0) return "<bad version: " + line + ">";
        return line.substr(19 + head.size());
    }
};

// Single-digit fields are zero-padded to two digits, and an empty message still ends the line with
// a newline.
TEST_F(LauncherLog, LineFormat) {
    base::CivilTime t;
    t.year = 2026;
    t.month = 11;
    t.day = 5;
    t.hour = 9;
    t.minute = 7;
    t.second = 3;
    EXPECT_EQ(logLine(t, "已退出"), "2026-11-05 09:07:03 [20261105-windows-gui-v2.0.0] 已退出\n");
    t.hour = 23;
    t.month = 1;
    EXPECT_EQ(logLine(t, ""), "2026-01-05 23:07:03 [20261105-windows-gui-v2.0.0] \n");
}

// Shows how each argument is formatted: %q quotes the path and doubles its backslashes. %v prints
// an Error's message, "<nil>" for a default Error, and "true" for a bool. On POSIX the file must
// grant no group or other permission bits.
TEST_F(LauncherLog, EachCallAppendsOneLine) {
    logf(t.p, "启动：核心 %s", "C:\\core\\core-amd64-1a2b3c4d.exe");
    const base::Error boom = base::Error::New("boom");
    logf(t.p, "窗口 %s 属于 %q（%v），不是安装位置的程序，未发送任何消息", "Vantral.Main.2", "C:\\x\\y.exe", boom);
    logf(t.p, "错误：%v", base::Error());
    logf(t.p, "安装：已替换=%v", true);

    const std::string text = content(t.p.launcherLog);
    std::vector<std::string> lines;
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 4u) << text;
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(messageOf(lines[0]), "启动：核心 C:\\core\\core-amd64-1a2b3c4d.exe");
    EXPECT_EQ(messageOf(lines[1]),
              "窗口 Vantral.Main.2 属于 \"C:\\\\x\\\\y.exe\"（boom），不是安装位置的程序，未发送任何消息");
    EXPECT_EQ(messageOf(lines[2]), "错误：<nil>");
    EXPECT_EQ(messageOf(lines[3]), "安装：已替换=true");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(t.p.launcherLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "only the user may read the log";
#endif
}

// A log of exactly kLauncherLogLimit bytes is still appended to; at one byte more, logf truncates
// the file before writing.
TEST_F(LauncherLog, ALogPastTheLimitStartsAfresh) {
    put(t.p.launcherLog, std::string(kLauncherLogLimit, 'a'));
    logf(t.p, "一");
    std::string text = content(t.p.launcherLog);
    ASSERT_GT(text.size(), kLauncherLogLimit) << "a log of exactly the limit is appended to";
    EXPECT_EQ(text.substr(0, kLauncherLogLimit), std::string(kLauncherLogLimit, 'a'));
    EXPECT_EQ(messageOf(text.substr(kLauncherLogLimit)), "一\n");

    put(t.p.launcherLog, std::string(kLauncherLogLimit + 1, 'b'));
    logf(t.p, "二");
    text = content(t.p.launcherLog);
    EXPECT_EQ(messageOf(text), "二\n") << "only the new line is left";
    EXPECT_EQ(text.find('b'), std::string::npos);
}

// logf neither fails nor replaces a directory in the log's place, and it does not create a missing
// tree's root.
TEST_F(LauncherLog, ALogThatCannotBeOpenedLosesTheLineQuietly) {
    // A directory of that name.
    ASSERT_FALSE(base::mkdirAll(base::joinPath(t.p.launcherLog, "x"), 0700));
    logf(t.p, "lost");
    base::Result<base::FileInfo> fi = base::lstatPath(t.p.launcherLog);
    ASSERT_TRUE(fi);
    EXPECT_TRUE(fi->isDir);

    // A tree that was never made.
    base::TempDir other;
    paths q = *resolvePaths(base::joinPath(other.path, "none"));
    logf(q, "lost");
    EXPECT_FALSE(testutil::exists(q.root));
}

// Skipped where the system cannot make links; otherwise the link's target must keep its content.
TEST_F(LauncherLog, ALinkedLogIsNotWrittenThrough) {
    const std::string elsewhere = base::joinPath(t.tmp.path, "elsewhere.txt");
    put(elsewhere, "kept");
    if (std::string why = testutil::makeLink(elsewhere, t.p.launcherLog, false); !why.empty()) GTEST_SKIP() << why;
    logf(t.p, "lost");
    EXPECT_EQ(content(elsewhere), "kept");
}

}  // namespace
}  // namespace vantral::launcher
