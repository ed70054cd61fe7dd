#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vantral::base {
namespace {

const std::string kSep(1, kPathSeparator);

class Fs : public ::testing::Test {
protected:
    TempDir tmp;
    const std::string& dir = tmp.path;

    void put(const std::string& path, std::string_view bytes) {
        auto f = File::open(path, File::writeOnly | File::create | File::truncate, 0600);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_FALSE(f->write(bytes));
        ASSERT_FALSE(f->close());
    }
};

TEST(Path, JoinDirNameAndBaseName) {
    EXPECT_EQ(joinPath("a", "b"), "a" + kSep + "b");
    EXPECT_EQ(joinPath("a" + kSep, "b"), "a" + kSep + "b");
    EXPECT_EQ(joinPath("a/", "b"), "a/b");
    EXPECT_EQ(joinPath("", "b"), "b");
    EXPECT_EQ(joinPath("a", ""), "a");
    EXPECT_EQ(joinPath("a", "b", "c"), "a" + kSep + "b" + kSep + "c");
    EXPECT_EQ(joinPath("a", "", "c"), "a" + kSep + "c");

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

    EXPECT_FALSE(mkdirAll(deep, 0700));        // already there
    EXPECT_FALSE(mkdirAll(deep + kSep, 0700));  // with a trailing separator
    EXPECT_FALSE(mkdirAll(top, 0700));          // a parent of it
}

TEST_F(Fs, MkdirAllFailsWhenAFileIsInTheWay) {
    const std::string file = joinPath(dir, "file");
    put(file, "x");
    EXPECT_TRUE(mkdirAll(file, 0700));
    EXPECT_TRUE(mkdirAll(joinPath(file, "sub"), 0700));
    auto content = readFile(file);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "x");
}

TEST_F(Fs, ReadFileReturnsTheBytesOrADoesNotExistError) {
    const std::string path = joinPath(dir, "data.bin");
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
    ASSERT_FALSE(renamePath(a, b));  // replaces the target
    EXPECT_FALSE(readFile(a));
    EXPECT_EQ(readFile(b).value_or("<missing>"), "new");

    ASSERT_FALSE(removeFile(b));
    EXPECT_FALSE(readFile(b));
    const Error again = removeFile(b);
    EXPECT_TRUE(again);
    EXPECT_TRUE(isNotExist(again)) << again.message();
}

}  // namespace
}  // namespace vantral::base
