/*
 * Tests the file layer, with each test working in a fresh temporary directory. Calls that only act
 * return an Error that is falsy on success. Calls that produce a value return a result that
 * converts to false on failure and carries the Error. isNotExist and isExist are applied to
 * returned errors to show that the operating system code survives, including under wrappers.
 * writeFileDurably is also tested with its directory sync swapped out by an RAII guard.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vantral::base {
namespace {

// The platform separator as a string, so expected paths can be built the same way joinPath builds
// them.
const std::string kSep(1, kPathSeparator);

class Fs : public ::testing::Test {
protected:
    // dir refers to tmp.path, which only works because tmp is declared, and so built, before it.
    TempDir tmp;
    const std::string& dir = tmp.path;

    // Creates or truncates path with mode 0600 and writes bytes. close is checked as well, so an
    // error on closing also fails the test.
    void put(const std::string& path, std::string_view bytes) {
        auto f = File::open(path, File::writeOnly | File::create | File::truncate, 0600);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_FALSE(f->write(bytes));
        ASSERT_FALSE(f->close());
    }
};

TEST(Path, JoinDirNameAndBaseName) {
    // A separator that already ends the first part is not doubled, and empty parts are dropped. A
    // forward slash is kept as given, even where the platform separator differs.
    EXPECT_EQ(joinPath("a", "b"), "a" + kSep + "b");
    EXPECT_EQ(joinPath("a" + kSep, "b"), "a" + kSep + "b");
    EXPECT_EQ(joinPath("a/", "b"), "a/b");
    EXPECT_EQ(joinPath("", "b"), "b");
    EXPECT_EQ(joinPath("a", ""), "a");
    EXPECT_EQ(joinPath("a", "b", "c"), "a" + kSep + "b" + kSep + "c");
    EXPECT_EQ(joinPath("a", "", "c"), "a" + kSep + "c");

    // A path with no separator has dirName ".", a root keeps its slash, and a trailing separator
    // gives an empty baseName.
    const struct {
        std::string path, dir, base;
    } cases[] = {
        {"a/b/c.txt", "a/b", "c.txt"},
        {"a" + kSep + "b", "a", "b"},
        {"plain", ".", "plain"},
        {"/top", "/", "top"},
        {"a/b/", "a/b", ""},
#ifdef _WIN32
        {"C:\\file", "C:\\", "file"},
        {"C:\\dir\\file", "C:\\dir", "file"},
        {"dir/sub\\file", "dir/sub", "file"},
#else
        {"dir\\file", ".", "file"},  // a backslash is no separator here, but baseName splits at it
#endif
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dirName(c.path), c.dir) << c.path;
        EXPECT_EQ(baseName(c.path), c.base) << c.path;
    }
}

TEST_F(Fs, MkdirAllCreatesTheChainAndAcceptsAnExistingDirectory) {
    const std::string top = joinPath(dir, "a");
    const std::string deep = joinPath(top, "b", "c");
    // Each missing level is created with the given mode, which the POSIX block checks on the top
    // level.
    ASSERT_FALSE(mkdirAll(deep, 0700));
    auto info = statPath(deep);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->isDir);
    EXPECT_FALSE(info->isRegular);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(top.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif

    // An existing directory counts as success, with or without a trailing separator.
    EXPECT_FALSE(mkdirAll(deep, 0700));        // already there
    EXPECT_FALSE(mkdirAll(deep + kSep, 0700));  // with a trailing separator
    EXPECT_FALSE(mkdirAll(top, 0700));          // a parent of it
}

TEST_F(Fs, MkdirAllFailsWhenAFileIsInTheWay) {
    const std::string file = joinPath(dir, "file");
    put(file, "x");
    // A regular file at the path, or in its parent chain, makes mkdirAll fail, and the file is
    // left as it was.
    EXPECT_TRUE(mkdirAll(file, 0700));
    EXPECT_TRUE(mkdirAll(joinPath(file, "sub"), 0700));
    auto content = readFile(file);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "x");
}

TEST_F(Fs, ReadFileReturnsTheBytesOrADoesNotExistError) {
    const std::string path = joinPath(dir, "data.bin");
    // sizeof raw - 1 drops only the literal's terminating NUL. The embedded zero byte, the CR and
    // the 0xff byte all reach the file and must come back unchanged.
    static const char raw[] = "line\r\nzero\0byte\xff\n";
    const std::string bytes(raw, sizeof raw - 1);
    put(path, bytes);
    auto content = readFile(path);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, bytes);

    auto info = lstatPath(path);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isRegular);
    EXPECT_EQ(info->size, bytes.size());

    // A missing file and a file in a missing directory both give not-exist errors whose message
    // contains the path.
    for (const std::string& missing : {joinPath(dir, "missing"), joinPath(dir, "no-dir", "missing")}) {
        auto r = readFile(missing);
        ASSERT_FALSE(r) << missing;
        EXPECT_TRUE(isNotExist(r.error())) << r.error().message();
        EXPECT_NE(r.error().message().find(missing), std::string::npos) << r.error().message();
        EXPECT_FALSE(statPath(missing));
    }
}

TEST_F(Fs, AppendWritesAtTheEnd) {
    const std::string path = joinPath(dir, "log.txt");
    put(path, "one\n");
    {
        // No create flag is given because the file already exists. The block ends f before the
        // file is read back.
        auto f = File::open(path, File::writeOnly | File::append, 0);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_FALSE(f->write("two\n"));
    }
    auto content = readFile(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "one\ntwo\n");
}

TEST_F(Fs, RemoveAndRename) {
    const std::string a = joinPath(dir, "a.txt");
    const std::string b = joinPath(dir, "b.txt");
    put(a, "new");
    put(b, "old");
    // The rename overwrites an existing target, so a is gone and b holds a's bytes.
    ASSERT_FALSE(renamePath(a, b));  // replaces the target
    EXPECT_FALSE(readFile(a));
    EXPECT_EQ(readFile(b).value_or("<missing>"), "new");

    ASSERT_FALSE(removeFile(b));
    EXPECT_FALSE(readFile(b));
    // Removing a file that is already gone fails with a not-exist error.
    const Error again = removeFile(b);
    EXPECT_TRUE(again);
    EXPECT_TRUE(isNotExist(again)) << again.message();
}

TEST_F(Fs, ListDirNamesEveryEntryOnce) {
    put(joinPath(dir, "a.txt"), "a");
    put(joinPath(dir, ".hidden"), "");
    ASSERT_FALSE(mkdirAll(joinPath(dir, "sub", "deeper"), 0700));
    put(joinPath(dir, "sub", "not-listed"), "");
    // Each pair is a name and its isDir flag. Both lists are sorted before comparing, so listing
    // order does not matter. deeper and not-listed sit inside sub and are absent, which shows that
    // listing goes one level only.
    std::vector<std::pair<std::string, bool>> want = {{".hidden", false}, {"a.txt", false}, {"sub", true}};
#ifndef _WIN32
    ASSERT_EQ(::symlink("sub", joinPath(dir, "link").c_str()), 0);  // a link to a directory is no directory
    want.push_back({"link", false});
#endif
    auto entries = listDir(dir);
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::pair<std::string, bool>> got;
    for (const DirEntry& e : *entries) got.push_back({e.name, e.isDir});
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    auto empty = listDir(joinPath(dir, "sub", "deeper"));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    auto missing = listDir(joinPath(dir, "missing"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotExist(missing.error())) << missing.error().message();
}

// The directory sync of writeFileDurably, replaced for one test.
class syncDirSeam {
public:
    // Installs f for the lifetime of the guard and resets to nullptr on destruction. Copying is
    // deleted so that reset happens exactly once.
    explicit syncDirSeam(SyncDirFunc f) { setSyncDirForTest(f); }
    ~syncDirSeam() { setSyncDirForTest(nullptr); }
    syncDirSeam(const syncDirSeam&) = delete;
    syncDirSeam& operator=(const syncDirSeam&) = delete;
};

// Records every directory it is asked to sync and always fails, so a test can check both the call
// and the reported error.
std::vector<std::string> seenSyncs;
Error failingSync(std::string_view d) {
    seenSyncs.emplace_back(d);
    return Error::New("sync refused");
}

class DurableWriteTest : public Fs {
protected:
    // The names in `dir`, sorted.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // Reads dir with std::filesystem rather than listDir, so this check does not depend on the
        // code under test.
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir)))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(DurableWriteTest, CreatesAndReplacesLeavingNoTemporaryFile) {
    const std::string path = joinPath(dir, "record.json");
    // The second entry is built with an explicit length of 17 so its embedded zero byte is kept:
    // 14 characters, the zero, 0xff and the newline. The empty entry checks that a file can be
    // replaced by nothing.
    const std::string contents[] = {"first\n", std::string("second, longer\0\xff\n", 17), ""};
    for (const std::string& data : contents) {
        // After each write, names() must show only the target, so no temporary file may be left in
        // dir.
        const DurableWrite w = writeFileDurably(path, data, 0600, ".rec-");
        ASSERT_FALSE(w.err) << w.err.message();
        EXPECT_FALSE(w.syncErr) << w.syncErr.message();
        EXPECT_EQ(readFile(path).value_or("<missing>"), data);
        EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
    }
#ifndef _WIN32
    // A umask of 0077 would clear the group read bit of 0640 if the mode went through it. The old
    // mask is restored right after the call.
    const mode_t old = ::umask(0077);
    const DurableWrite w = writeFileDurably(path, "x", 0640, ".rec-");  // the mode exactly, whatever the umask
    ::umask(old);
    ASSERT_FALSE(w.err) << w.err.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(syncDir(dir));
    const Error missing = syncDir(joinPath(dir, "missing"));
    EXPECT_TRUE(isNotExist(missing)) << missing.message();
    // rfind at position 0 checks that the message starts with "open", the path and a colon.
    EXPECT_EQ(missing.message().rfind("open " + joinPath(dir, "missing") + ": ", 0), 0u) << missing.message();
#endif
}

TEST_F(DurableWriteTest, AFailureLeavesTheTargetAndNoTemporaryFile) {
    // The target is a directory with something in it: the replace step fails.
    const std::string target = joinPath(dir, "busy");
    // A directory holding a file cannot be replaced by a regular file, so the replace step fails
    // and only busy must remain.
    ASSERT_FALSE(mkdirAll(joinPath(target, "keep"), 0700));
    const DurableWrite w = writeFileDurably(target, "data", 0600, ".rec-");
    EXPECT_TRUE(w.err);
    // Only err reports this failure, and syncErr stays empty.
    EXPECT_FALSE(w.syncErr);
    EXPECT_EQ(names(), std::vector<std::string>{"busy"});
    EXPECT_TRUE(statPath(joinPath(target, "keep")).value_or(FileInfo{}).isDir);
    // The directory is missing: the temporary file cannot be made.
    const DurableWrite nowhere = writeFileDurably(joinPath(dir, "none", "f"), "data", 0600, ".rec-");
    EXPECT_TRUE(isNotExist(nowhere.err)) << nowhere.err.message();
}

TEST_F(DurableWriteTest, ASyncFailureAfterTheReplaceIsReportedApart) {
    const std::string path = joinPath(dir, "record.json");
    put(path, "old");
    seenSyncs.clear();
    // w is declared outside the block so its result can be read after the seam is removed.
    DurableWrite w;
    {
        syncDirSeam seam(failingSync);
        w = writeFileDurably(path, "new", 0600, ".rec-");
    }
    EXPECT_FALSE(w.err) << w.err.message();
    EXPECT_EQ(w.syncErr.message(), "sync refused");
    // The sync ran once, on the directory holding the target, and the new contents are in place
    // despite its failure.
    EXPECT_EQ(seenSyncs, std::vector<std::string>{dir});
    EXPECT_EQ(readFile(path).value_or("<missing>"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
    // The seam is gone again.
    const DurableWrite after = writeFileDurably(path, "newer", 0600, ".rec-");
    EXPECT_FALSE(after.err || after.syncErr);
    // The count stays at one, so the second write used the normal sync and not failingSync.
    EXPECT_EQ(seenSyncs.size(), 1u);
}

}  // namespace
}  // namespace vantral::base
