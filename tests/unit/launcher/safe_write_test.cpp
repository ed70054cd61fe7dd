/*
 * Exercises the launcher's guarded file writing. writeAtomic writes the bytes into a numbered
 * temporary file beside the target and moves it over the target through a ReplacePolicy, retrying
 * a failed move. ensureFile writes only when holdsExactly finds the file's bytes differ from the
 * data. Both refuse a target, or a folder above it, that is a link, using one fixed message. The
 * SafeWrite fixture gives each test a fresh temporary folder and a target path in it, and names()
 * lists that folder so a test can prove no temporary file was left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "launcher/safe_write.h"
#include "launcher_test_util.h"

#ifdef _WIN32
#include <windows.h>

#include "base/handle.h"
#include "base/utf.h"
#endif

namespace vantral::launcher {
namespace {

using testutil::content;
using testutil::exists;
using testutil::makeLink;
using testutil::put;

class SafeWrite : public ::testing::Test {
protected:
    base::TempDir tmp;
    // dir binds to tmp.path and target is built from dir; members initialise in declaration order,
    // so tmp must stay declared first.
    const std::string& dir = tmp.path;
    std::string target = base::joinPath(dir, "target.bin");

    // On a listing failure this returns a single entry holding the error text in angle brackets,
    // so the caller's comparison fails and shows the reason instead of aborting.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        const base::Result<std::vector<base::DirEntry>> entries = base::listDir(dir);
        if (!entries) return {"<" + entries.error().message() + ">"};
        for (const base::DirEntry& e : *entries) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The exact refusal the code under test gives for a link: the offending path followed by a
    // fixed suffix.
    std::string linkMessage(const std::string& path) { return path + " 是链接或重解析点，已拒绝使用"; }
};

// An empty Error (false) means accepted: a regular file, a real folder, a missing path and a path
// under a missing folder all pass.
TEST_F(SafeWrite, RejectReparseAcceptsWhatIsNoLink) {
    put(target, "x");
    const std::string sub = base::joinPath(dir, "sub");
    ASSERT_FALSE(base::mkdirAll(sub, 0700));
    EXPECT_FALSE(rejectReparse(target));
    EXPECT_FALSE(rejectReparse(sub));
    EXPECT_FALSE(rejectReparse(base::joinPath(dir, "missing")));
    EXPECT_FALSE(rejectReparse(base::joinPath(dir, "missing", "deeper")));
}

#ifndef _WIN32
// (Windows reports such a path as not found.)
TEST_F(SafeWrite, RejectReparseReturnsOtherFailuresToExamine) {
    put(target, "x");
    // A path through a regular file cannot be examined; that is no "does not exist".
    base::Error err = rejectReparse(base::joinPath(target, "below"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.findSys());
    EXPECT_EQ(err.message().find("已拒绝使用"), std::string::npos) << err.message();
}
#endif

TEST_F(SafeWrite, RejectReparseRefusesLinks) {
    put(target, "x");
    const std::string sub = base::joinPath(dir, "sub");
    ASSERT_FALSE(base::mkdirAll(sub, 0700));
    // A file link, a folder link and a dangling link; "nowhere" never exists, so the third case
    // proves the link itself is examined and not what it points to.
    const struct {
        std::string target, link;
        bool isDir;
    } cases[] = {
        {target, base::joinPath(dir, "file-link"), false},
        {sub, base::joinPath(dir, "dir-link"), true},
        {base::joinPath(dir, "nowhere"), base::joinPath(dir, "dangling-link"), false},
    };
    for (const auto& c : cases) {
        // A non-empty reason from makeLink means links cannot be made here; the test is skipped
        // rather than failed.
        if (std::string why = makeLink(c.target, c.link, c.isDir); !why.empty()) GTEST_SKIP() << why;
        base::Error err = rejectReparse(c.link);
        ASSERT_TRUE(err) << c.link;
        EXPECT_EQ(err.message(), linkMessage(c.link));
    }
}

TEST_F(SafeWrite, WriteAtomicCreatesAndReplacesLeavingNoTemporaryFile) {
    ASSERT_FALSE(writeAtomic(target, "first"));
    EXPECT_EQ(content(target), "first");
    // 3 << 20 is 3,145,728 bytes, filled with a varying pattern that includes zero bytes, so a
    // short write or one stopping at a NUL would not compare equal.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
    ASSERT_FALSE(writeAtomic(target, big));
    EXPECT_EQ(content(target), big);
    // Writing zero bytes must leave an empty file, not the previous 3 MiB.
    ASSERT_FALSE(writeAtomic(target, ""));
    EXPECT_EQ(content(target), "");
    // Only the target remains after three writes, so each write's temporary file was moved or
    // removed.
    EXPECT_EQ(names(), std::vector<std::string>{"target.bin"});
}

TEST_F(SafeWrite, TheTemporaryFileLiesBesideTheTargetNamedAfterIt) {
    std::string seen;
    ReplacePolicy policy;
    // The hook sees the temporary path just before the move; reading it there proves all bytes are
    // written first, and it then delegates to base::replaceFile so the write still completes.
    policy.move = [&](std::string_view from, std::string_view to) {
        seen = std::string(from);
        EXPECT_EQ(content(seen), "data") << "all bytes are written before the move";
        return base::replaceFile(from, to);
    };
    ASSERT_FALSE(writeAtomic(target, "data", policy));
    EXPECT_EQ(base::dirName(seen), dir);
    const std::string name = base::baseName(seen);
    // The temporary name is the target's base name, ".tmp-", then one or more decimal digits, in
    // the target's own folder.
    const std::string prefix = "target.bin.tmp-";
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    const std::string digits = name.substr(prefix.size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(content(target), "data");
}

TEST_F(SafeWrite, WriteAtomicRefusesALinkAndLeavesItsTarget) {
    const std::string real = base::joinPath(dir, "real.txt");
    const std::string link = base::joinPath(dir, "link.txt");
    put(real, "original");
    if (std::string why = makeLink(real, link, false); !why.empty()) GTEST_SKIP() << why;
    // Round 0 uses writeAtomic and round 1 ensureFile; each must refuse with the same message,
    // leave real.txt unchanged, and leave link.txt a link (lstatPath does not follow it).
    for (int round = 0; round < 2; ++round) {
        base::Error err = round == 0 ? writeAtomic(link, "new") : ensureFile(link, "new");
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), linkMessage(link));
        EXPECT_EQ(content(real), "original");
        base::Result<base::FileInfo> fi = base::lstatPath(link);
        ASSERT_TRUE(fi);
        EXPECT_TRUE(fi->isSymlink);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"link.txt", "real.txt"}));
}

TEST_F(SafeWrite, WriteAtomicIntoAMissingDirectoryFails) {
    base::Error err = writeAtomic(base::joinPath(dir, "missing", "file"), "x");
    ASSERT_TRUE(err);
    // A missing parent folder surfaces as a not-exists error, not as a refusal.
    EXPECT_TRUE(base::isNotExist(err)) << err.message();
}

TEST_F(SafeWrite, TheMoveIsRetriedUntilItSucceeds) {
    put(target, "old");
    int calls = 0;
    ReplacePolicy policy;
    // A 1 ms wait keeps the retries quick; the first two moves report "busy" and the third
    // performs the real replace.
    policy.wait = std::chrono::milliseconds(1);
    policy.move = [&](std::string_view from, std::string_view to) -> base::Error {
        if (++calls < 3) return base::Error::New("busy");
        return base::replaceFile(from, to);
    };
    ASSERT_FALSE(writeAtomic(target, "new", policy));
    // Exactly three calls: the first success ends the retries.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(content(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"target.bin"});
}

TEST_F(SafeWrite, TwentyFailedMovesReturnTheLastErrorAndRemoveTheTemporaryFile) {
    const ReplacePolicy defaults;
    // The default policy tries 20 times with 250 ms waits.
    EXPECT_EQ(defaults.attempts, 20);
    EXPECT_EQ(defaults.wait, std::chrono::milliseconds(250));

    put(target, "old");
    int calls = 0;
    ReplacePolicy policy;
    policy.wait = std::chrono::milliseconds(1);
    policy.move = [&](std::string_view, std::string_view) {
        ++calls;
        // Each failure is numbered, so the returned "move 20" proves the last error is kept, not
        // the first.
        return base::Error::New("move " + std::to_string(calls));
    };
    base::Error err = writeAtomic(target, "new", policy);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "move 20");
    EXPECT_EQ(calls, 20);
    // After every move failed, the old content stays and the temporary file is removed.
    EXPECT_EQ(content(target), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"target.bin"});
}

// A target that the system itself refuses to replace.
TEST_F(SafeWrite, ATargetThatCannotBeReplaced) {
#ifdef _WIN32
    // A program holding the file without delete sharing (as a running one does).
    put(target, "old");
    // The handle shares read access only, without delete sharing, so the system refuses to replace
    // or rename over the file while it is open.
    base::UniqueHandle lock(CreateFileW(base::widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(lock);
#else
    // A directory in the place of the file.
    ASSERT_FALSE(base::mkdirAll(base::joinPath(target, "inside"), 0700));
#endif
    int calls = 0;
    ReplacePolicy policy;
    // Three attempts, each calling the real replaceFile, which fails every time while the target
    // is blocked.
    policy.attempts = 3;
    policy.wait = std::chrono::milliseconds(1);
    policy.move = [&](std::string_view from, std::string_view to) {
        ++calls;
        return base::replaceFile(from, to);
    };
    base::Error err = writeAtomic(target, "new", policy);
    ASSERT_TRUE(err);
    // The returned error carries the system's error, not a message made up by the writer.
    EXPECT_TRUE(err.findSys()) << err.message();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(names(), std::vector<std::string>{"target.bin"});
#ifdef _WIN32
    EXPECT_EQ(content(target), "old");
    // Released while the writer retries, the file is replaced.
    calls = 0;
    policy.move = [&](std::string_view from, std::string_view to) {
        // The lock is closed during the second attempt before the real replace runs, so attempt 2
        // succeeds and no third call is made.
        if (++calls == 2) lock.reset();
        return base::replaceFile(from, to);
    };
    ASSERT_FALSE(writeAtomic(target, "new", policy));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(content(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"target.bin"});
#endif
}

TEST_F(SafeWrite, EnsureFileWritesOnlyWhatDiffers) {
    namespace fs = std::filesystem;
    // Missing: written.
    ASSERT_FALSE(ensureFile(target, "abcdef"));
    EXPECT_EQ(content(target), "abcdef");

    // Holding the bytes already: untouched (its modification time stays).
    // (The time is read back after setting it: some systems keep whole seconds only.)
    const fs::file_time_type longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    // Sets the time 400 days back; the read-back below is what later checks compare with.
    fs::last_write_time(fs::path(target), longAgo);
    const fs::file_time_type past = fs::last_write_time(fs::path(target));
    // Proves the old time really took effect, otherwise an unchanged time would prove nothing.
    ASSERT_LT(past, longAgo + std::chrono::hours(1));
    ASSERT_FALSE(ensureFile(target, "abcdef"));
    // An unchanged time shows ensureFile did not rewrite a file that already held the bytes.
    EXPECT_EQ(fs::last_write_time(fs::path(target)), past);

    // One byte changed, or cut short, or longer: rewritten.
    for (const char* other : {"abcdeX", "abc", "abcdefg", ""}) {
        // The variants differ in the last byte, are shorter, longer or empty; each must be
        // rewritten.
        put(target, other);
        fs::last_write_time(fs::path(target), longAgo);
        ASSERT_FALSE(ensureFile(target, "abcdef"));
        EXPECT_EQ(content(target), "abcdef") << other;
        // A time different from the aged one shows a write took place.
        EXPECT_NE(fs::last_write_time(fs::path(target)), past) << other;
    }
    EXPECT_EQ(names(), std::vector<std::string>{"target.bin"});
}

// Client builds are compared in pieces: every piece boundary counts, and a
// file that only begins or ends like the data is not the data.
TEST_F(SafeWrite, HoldsExactlyComparesPieceByPiece) {
    // The data is two and a half pieces long; if kCompareChunk were 4 it would be 10 bytes, pieces
    // 0-3, 4-7 and a partial 8-9, so the cases below hit both sides of a piece boundary.
    std::string data(2 * kCompareChunk + kCompareChunk / 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
    struct {
        const char* name;
        std::string file;
        bool same;
    } cases[] = {
        {"equal", data, true},
        {"first byte", "X" + data.substr(1), false},
        {"last byte of the first piece", data.substr(0, kCompareChunk - 1) + "X" + data.substr(kCompareChunk), false},
        {"first byte of the second piece", data.substr(0, kCompareChunk) + "X" + data.substr(kCompareChunk + 1),
         false},
        {"last byte", data.substr(0, data.size() - 1) + "X", false},
        {"one byte short", data.substr(0, data.size() - 1), false},
        {"one piece short", data.substr(0, 2 * kCompareChunk), false},
        {"one byte more", data + "X", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        put(target, c.file);
        EXPECT_EQ(holdsExactly(target, data), c.same) << c.name;
    }
    // A missing file does not hold even empty data, while an existing empty file does.
    EXPECT_FALSE(holdsExactly(base::joinPath(dir, "missing"), ""));
    put(target, "");
    EXPECT_TRUE(holdsExactly(target, ""));
}

// The folder is checked at every write, not only when the tree was made: a
// folder replaced by a link since is refused, and nothing lands in its target.
TEST_F(SafeWrite, AFolderReplacedByALinkIsRefusedAtEveryWrite) {
    // "folder" is a link to "real", so the file path passes through a linked folder.
    const std::string real = base::joinPath(dir, "real");
    const std::string folder = base::joinPath(dir, "folder");
    ASSERT_FALSE(base::mkdirAll(real, 0700));
    if (std::string why = makeLink(real, folder, true); !why.empty()) GTEST_SKIP() << why;
    const std::string file = base::joinPath(folder, "login-at-startup.choice");
    // The refusal names the linked folder, not the file below it.
    const std::string want = folder + " 是链接或重解析点，已拒绝使用";
    base::Error err = writeAtomic(file, "on\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), want);
    err = ensureFile(file, "on\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), want);
    // Nothing was written into the link's target by either call.
    EXPECT_FALSE(exists(base::joinPath(real, "login-at-startup.choice")));
}

}  // namespace
}  // namespace vantral::launcher
