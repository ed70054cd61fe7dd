/*
 * Tests resolvePaths, which derives nine install paths from a local application data directory
 * given as an argument or read from LOCALAPPDATA. It also tests cleanPath, which normalises a path
 * by Windows rules, and sameFile, which compares cleaned paths with Unicode simple case folding
 * (simpleFold, equalFold). Last come the tests of ensureDirs, which creates the root, app and core
 * directories in that order. It refuses a directory that is a link or reparse point.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "launcher/casefold.h"
#include "launcher/paths.h"
#include "launcher_test_util.h"
#include "test_util.h"

namespace vantral::launcher {
namespace {

using testutil::exists;
using testutil::makeLink;

// The platform's separator, used to build each expected path.
const std::string kSep(1, base::kPathSeparator);

#ifdef _WIN32
const std::string kLocal = "C:\\Users\\u\\AppData\\Local";
#else
const std::string kLocal = "/home/u/.local/share";
#endif

// A trailing separator on the base gives the same nine paths. On Windows a UNC base is accepted
// too.
TEST(Paths, TheNineFieldsInOrder) {
    const std::string r = kLocal + kSep + "Vantral";
    for (const std::string& base : {kLocal, kLocal + kSep}) {
        base::Result<paths> p = resolvePaths(base);
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->root, r);
        EXPECT_EQ(p->appDir, r + kSep + "app");
        EXPECT_EQ(p->appExe, r + kSep + "app" + kSep + "Vantral.exe");
        EXPECT_EQ(p->coreDir, r + kSep + "core");
        EXPECT_EQ(p->clientLog, r + kSep + "client.log");
        EXPECT_EQ(p->launcherLog, r + kSep + "launcher.log");
        EXPECT_EQ(p->choiceFile, r + kSep + "login-at-startup.choice");
        EXPECT_EQ(p->versionFile, r + kSep + "installed.version");
        EXPECT_EQ(p->manifest, r + kSep + "ui.manifest");
    }
#ifdef _WIN32
    EXPECT_EQ(resolvePaths("C:\\Users\\u\\AppData\\Local")->appExe,
              "C:\\Users\\u\\AppData\\Local\\Vantral\\app\\Vantral.exe");
    EXPECT_EQ(resolvePaths("C:\\Users\\u\\AppData\\Local")->coreDir, "C:\\Users\\u\\AppData\\Local\\Vantral\\core");
    EXPECT_TRUE(resolvePaths("\\\\server\\share\\u"));
#endif
}

// Empty and relative values all fail, with the same message.
TEST(Paths, NoUsableLocalAppData) {
    for (const char* value : {"", "relative", "Vantral\\x", "./x"}) {
        base::Result<paths> p = resolvePaths(value);
        ASSERT_FALSE(p) << value;
        EXPECT_EQ(p.error().message(), "找不到当前用户的本地应用数据目录") << value;
    }
}

// LOCALAPPDATA is restored before any ASSERT can return early, so a failure never leaves the
// variable changed for later tests.
TEST(Paths, ReadFromTheEnvironment) {
    const std::string saved = base::getEnv("LOCALAPPDATA");
    testing::setEnv("LOCALAPPDATA", kLocal);
    base::Result<paths> set = resolvePaths();
    testing::setEnv("LOCALAPPDATA", "");
    base::Result<paths> unset = resolvePaths();
    testing::setEnv("LOCALAPPDATA", saved);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->root, kLocal + kSep + "Vantral");
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message(), "找不到当前用户的本地应用数据目录");
}

TEST(Paths, CleanPathByWindowsRules) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\a\\b", "C:\\a\\b"},
        {"C:/a/b/", "C:\\a\\b"},
        {"C:\\a\\\\b\\\\\\c", "C:\\a\\b\\c"},
        {"C:\\a\\.\\b\\.", "C:\\a\\b"},
        {"C:\\a\\b\\..\\c", "C:\\a\\c"},
        {"C:\\a\\b\\..\\..\\..\\c", "C:\\c"},
        {"C:\\..", "C:\\"},
        {"C:\\", "C:\\"},
        {"C:", "C:."},
        {"C:a\\..\\..\\b", "C:..\\b"},
        {"a\\..", "."},
        {"..\\a\\..\\..\\b", "..\\..\\b"},
        {"", "."},
        {"\\\\server\\share\\x\\..\\..", "\\\\server\\share\\"},
        {"//server/share/x", "\\\\server\\share\\x"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
        {"\\\\.\\UNC\\server\\share\\..\\x", "\\\\.\\UNC\\server\\share\\x"},
        {"/tmp/x/../y", "\\tmp\\y"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Paths, SameFileTable) {
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"C:\\Users\\U\\AppData\\Local\\Vantral\\app\\Vantral.exe",
         "c:\\users\\u\\appdata\\local\\vantral\\app\\.\\vantral.exe", true},
        // An 8.3 short name is another spelling that is not resolved.
        {"C:\\Users\\U\\AppData\\Local\\Vantral\\app\\Vantral.exe",
         "C:\\Users\\U\\AppData\\Local\\Vantral\\app\\VANTRA~1.EXE", false},
        {"C:\\a\\b\\..\\app\\Vantral.exe", "C:/a/app//Vantral.exe", true},
        {"C:\\a\\app\\", "C:\\a\\app", true},
        {"C:\\a\\app", "C:\\a\\app2", false},
        {"C:\\a\\app", "D:\\a\\app", false},
        {"C:\\a\\app", "\\a\\app", false},
        // Unicode simple case folding.
        {"C:\\Users\\Иван\\Vantral.exe", "c:\\users\\иван\\vantral.exe", true},
        {"C:\\Users\\ΣΟΦΊΑ", "c:\\users\\σοφία", true},
        {"C:\\Users\\ΣΟΦΊΑς", "c:\\users\\σοφίασ", true},
        {"C:\\K", "c:\\\u212A", true},        // KELVIN SIGN folds to k
        {"C:\\ǅ", "c:\\ǆ", true},             // title case
        {"C:\\Straße", "c:\\strasse", false},  // ß → ss is a full folding, not a simple one
        {"C:\\İ", "c:\\i", false},             // dotted capital I has no simple folding
        {"C:\\用户", "C:\\用户", true},
        {"C:\\用户", "C:\\用戶", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameFile(c.a, c.b), c.same) << c.a << " | " << c.b;
        EXPECT_EQ(sameFile(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

// Each code point folds to a single code point, so ß never matches "ss". Every byte that is not
// valid UTF-8 counts as one U+FFFD. Thus "\xff" matches "\xfe", but two such bytes differ in
// length from one.
TEST(Paths, SimpleFolding) {
    EXPECT_EQ(simpleFold(U'A'), U'a');
    EXPECT_EQ(simpleFold(U'a'), U'a');
    EXPECT_EQ(simpleFold(U'Ж'), U'ж');
    EXPECT_EQ(simpleFold(U'\u212A'), U'k');
    EXPECT_EQ(simpleFold(U'ſ'), U's');
    EXPECT_EQ(simpleFold(U'ς'), U'σ');
    EXPECT_EQ(simpleFold(U'\U00010400'), U'\U00010428');  // Deseret, beyond the BMP
    EXPECT_EQ(simpleFold(U'用'), U'用');
    EXPECT_TRUE(equalFold("ABC", "abc"));
    EXPECT_FALSE(equalFold("ABC", "abcd"));
    EXPECT_FALSE(equalFold("", "a"));
    // Bytes that are not UTF-8 read as U+FFFD each, whatever they are.
    EXPECT_TRUE(equalFold("a\xff", "A\xfe"));
    EXPECT_FALSE(equalFold("a\xff\xff", "A\xfe"));
}

// Paths under a fresh temporary directory, with nothing created yet.
class EnsureDirs : public ::testing::Test {
protected:
    base::TempDir tmp;
    paths p = *resolvePaths(tmp.path);
};

// A second call on an existing tree succeeds, and missing parents of the root are made too.
TEST_F(EnsureDirs, CreatesTheTreeAndMayRunAgain) {
    ASSERT_FALSE(ensureDirs(p));
    for (const std::string* dir : {&p.root, &p.appDir, &p.coreDir}) {
        base::Result<base::FileInfo> fi = base::lstatPath(*dir);
        ASSERT_TRUE(fi) << *dir;
        EXPECT_TRUE(fi->isDir) << *dir;
    }
    EXPECT_FALSE(ensureDirs(p));
    // Missing parents are made too.
    base::Result<paths> deep = resolvePaths(base::joinPath(tmp.path, "a", "b"));
    ASSERT_FALSE(ensureDirs(*deep));
    EXPECT_TRUE(exists(deep->coreDir));
}

// The root's link check runs before anything is made inside it, so the link's target gains no app
// or core directory.
TEST_F(EnsureDirs, ALinkedRootIsRefusedBeforeAnythingIsCreatedInIt) {
    const std::string elsewhere = base::joinPath(tmp.path, "elsewhere");
    ASSERT_FALSE(base::mkdirAll(elsewhere, 0700));
    if (std::string why = makeLink(elsewhere, p.root, true); !why.empty()) GTEST_SKIP() << why;
    base::Error err = ensureDirs(p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), p.root + " 是链接或重解析点，已拒绝使用");
    EXPECT_FALSE(exists(base::joinPath(elsewhere, "app")));
    EXPECT_FALSE(exists(base::joinPath(elsewhere, "core")));
}

// appDir exists after the failure, so the directories are made and checked one at a time, in
// order.
TEST_F(EnsureDirs, ALinkedCoreDirIsRefused) {
    const std::string elsewhere = base::joinPath(tmp.path, "elsewhere");
    ASSERT_FALSE(base::mkdirAll(elsewhere, 0700));
    ASSERT_FALSE(base::mkdirAll(p.root, 0700));
    if (std::string why = makeLink(elsewhere, p.coreDir, true); !why.empty()) GTEST_SKIP() << why;
    base::Error err = ensureDirs(p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), p.coreDir + " 是链接或重解析点，已拒绝使用");
    EXPECT_TRUE(exists(p.appDir)) << "the directories before it were made";
}

// The failure at appDir stops ensureDirs before it makes coreDir.
TEST_F(EnsureDirs, AFileInThePlaceOfADirectoryFails) {
    ASSERT_FALSE(base::mkdirAll(p.root, 0700));
    testutil::put(p.appDir, "x");
    base::Error err = ensureDirs(p);
    ASSERT_TRUE(err);
    EXPECT_FALSE(exists(p.coreDir));
}

}  // namespace
}  // namespace vantral::launcher
