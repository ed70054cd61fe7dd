/*
 * Tests the device id store: LoadOrCreate returns the id in an existing file, or creates the file
 * and any missing directories holding a fresh id; read only reads; validDeviceID checks the exact
 * form. gtest builds a new fixture for each test, so each test gets its own temporary directory
 * with `path` inside it and nothing on disk yet. The helpers write that file, read it back, list
 * the directory and inspect permissions, so each test can show that content, mode and the set of
 * entries ended up exactly as expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "deviceid/deviceid.h"
#include "test_util.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf.h"
#else
#include <sys/stat.h>
#endif

namespace vantral::deviceid {
namespace {

// A valid id: "dev_" and 32 lower-case hex digits, 36 characters in all.
const std::string kId = "dev_0123456789abcdef0123456789abcdef";

// The test's own check of the id shape, so new ids are not judged only by validDeviceID;
// regex_match must cover the whole string, so a trailing newline fails.
bool looksLikeDeviceId(const std::string& s) { return std::regex_match(s, std::regex("dev_[0-9a-f]{32}")); }

class DeviceId : public ::testing::Test {
protected:
    // Members initialise in declaration order, so `dir` exists before `path` is joined onto it;
    // the file itself is not created here.
    std::string dir = vantral::testing::makeTempDir("vantral-deviceid");
    std::string path = base::joinPath(dir, "device-id");

    void TearDown() override {
        std::error_code ec;
        // A read-only file would block the clean-up on Windows.
        if (auto info = base::statPath(path); info && info->isRegular) (void)base::chmodPath(path, 0600);
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(std::filesystem::path(dir), ec);
    }

    // Writes the bytes verbatim, truncating earlier content so one test can loop over cases with
    // the same file. A failing ASSERT here returns only from this helper, not from the test.
    void put(const std::string& content) {
        auto f = base::File::open(path, base::File::writeOnly | base::File::create | base::File::truncate, 0600);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_FALSE(f->write(content));
    }
    // A read failure comes back as "<message>", so it shows in an EXPECT_EQ mismatch instead of
    // looking like an empty file.
    std::string content(const std::string& p) {
        auto r = base::readFile(p);
        return r ? *r : "<" + r.error().message() + ">";
    }
    // The names in `dir`, to show that nothing else was created.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        std::error_code ec;
        // Paths are relative to `dir` with forward slashes, giving "Vantral/sub/device-id" on
        // every platform; with `ec` a missing directory yields an empty list instead of throwing.
        for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(dir), ec))
            names.push_back(e.path().lexically_relative(std::filesystem::path(dir)).generic_string());
        // Sorted so comparisons do not depend on directory iteration order.
        std::sort(names.begin(), names.end());
        return names;
    }
    bool readOnly(const std::string& p) {
#ifdef _WIN32
        const DWORD attrs = GetFileAttributesW(base::widen(p).c_str());
        return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
#else
        struct stat st {};
        // The owner-write bit 0200 being clear means read-only; a failed stat counts as not
        // read-only.
        return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0200) == 0;
#endif
    }
#ifndef _WIN32
    unsigned mode(const std::string& p) {
        struct stat st {};
        // 07777 keeps the permission bits plus setuid, setgid and sticky; 0xffff on a failed stat
        // matches no expected mode.
        return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xffffu;
    }
#endif
};

TEST_F(DeviceId, StoredIdLoadsDespiteSurroundingWhiteSpace) {
    const struct {
        const char* name;
        std::string stored;
    } cases[] = {
        {"line feed", kId + "\n"},
        {"carriage return and line feed", kId + "\r\n"},
        {"no line break", kId},
        {"blanks and tabs", " \t" + kId + "  \t\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.stored);
        auto id = LoadOrCreate(path);
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(*id, kId);
        // The id is trimmed, but the stored bytes, white space included, stay as written.
        EXPECT_EQ(content(path), c.stored);  // loading does not rewrite the file
    }
}

TEST_F(DeviceId, InvalidContentFailsAndLeavesTheFileUntouched) {
    const struct {
        const char* name;
        std::string stored;
    } cases[] = {
        {"upper-case prefix", "DEV_0123456789abcdef0123456789abcdef\n"},
        {"upper-case digits", "dev_0123456789ABCDEF0123456789abcdef\n"},
        {"31 digits", "dev_0123456789abcdef0123456789abcde\n"},
        {"33 digits", "dev_0123456789abcdef0123456789abcdef0\n"},
        {"not hexadecimal", "dev_0123456789abcdef0123456789abcdeg\n"},
        {"other prefix", "id_00123456789abcdef0123456789abcdef\n"},
        {"empty file", ""},
        {"only white space", " \r\n"},
        {"two ids", kId + "\n" + kId + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.stored);
#ifndef _WIN32
        // Set to 0644 first so the mode check can show that a failed load does not tighten it to
        // 0600, as a successful load of a read-only file does.
        ASSERT_FALSE(base::chmodPath(path, 0644));
#endif
        auto id = LoadOrCreate(path);
        ASSERT_FALSE(id) << "loaded " << *id;
        EXPECT_EQ(id.error().message(), "invalid device id in " + path);
        EXPECT_EQ(content(path), c.stored);
        // Only the original file: no temporary or replacement file is left beside it.
        EXPECT_EQ(entries(), std::vector<std::string>{"device-id"});
#ifndef _WIN32
        EXPECT_EQ(mode(path), 0644u);  // not even the permission changes
#endif
        // read rejects the same content with the same message.
        auto direct = read(path);
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().message(), "invalid device id in " + path);
    }
}

TEST_F(DeviceId, MissingDirectoryChainIsCreatedWithANewId) {
    const std::string nested = base::joinPath(base::joinPath(dir, "Vantral"), "sub", "device-id");
    // Neither directory exists yet.
    auto id = LoadOrCreate("  " + nested + "\t\n");  // the path itself is trimmed
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(looksLikeDeviceId(*id)) << *id;
    // 4 prefix characters plus 32 hex digits.
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(content(nested), *id + "\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"Vantral", "Vantral/sub", "Vantral/sub/device-id"}));
#ifndef _WIN32
    // The file gets 0600 and each created directory 0700.
    EXPECT_EQ(mode(nested), 0600u);
    EXPECT_EQ(mode(base::joinPath(dir, "Vantral")), 0700u);
    EXPECT_EQ(mode(base::dirName(nested)), 0700u);
#else
    EXPECT_FALSE(readOnly(nested));
#endif

    // A second call loads what the first wrote and leaves the file as it was.
    auto again = LoadOrCreate(nested);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(content(nested), *id + "\n");
}

TEST_F(DeviceId, EachNewFileGetsItsOwnId) {
    auto first = LoadOrCreate(path);
    auto second = LoadOrCreate(base::joinPath(dir, "other-id"));
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(looksLikeDeviceId(*first) && looksLikeDeviceId(*second));
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(validDeviceID(*first));
}

TEST_F(DeviceId, EmptyOrBlankPathIsRejected) {
    for (const char* p : {"", " ", "\t\r\n "}) {
        auto id = LoadOrCreate(p);
        ASSERT_FALSE(id) << "[" << p << "]";
        EXPECT_EQ(id.error().message(), "device id path is empty");
    }
    // No file or directory is created for a rejected path.
    EXPECT_TRUE(entries().empty());
}

TEST_F(DeviceId, ReadOnlyFileLoadsAndBecomesWritableAgain) {
    put(kId + "\n");
    ASSERT_FALSE(base::chmodPath(path, 0400));
    // Confirms that 0400 made the file read-only on this platform before loading.
    ASSERT_TRUE(readOnly(path));

    auto id = LoadOrCreate(path);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, kId);
    // Loading restores write permission, to exactly 0600 on POSIX, without changing the content.
    EXPECT_FALSE(readOnly(path));
#ifndef _WIN32
    EXPECT_EQ(mode(path), 0600u);
#endif
    EXPECT_EQ(content(path), kId + "\n");
}

TEST_F(DeviceId, ReadReportsAMissingFileUnchanged) {
    auto id = read(path);
    ASSERT_FALSE(id);
    // The not-exist error is passed through; read does not create the file.
    EXPECT_TRUE(base::isNotExist(id.error())) << id.error().message();
    EXPECT_TRUE(entries().empty());  // read never creates
}

TEST_F(DeviceId, UnusableLocationFailsWithoutCreatingAnything) {
    // A directory where the file should be.
    ASSERT_FALSE(base::mkdirAll(path, 0700));
    // The directory at `path` makes the load fail, but not with the invalid-content message.
    auto id = LoadOrCreate(path);
    ASSERT_FALSE(id) << "loaded " << *id;
    EXPECT_FALSE(id.error().message().starts_with("invalid device id")) << id.error().message();
    EXPECT_EQ(entries(), std::vector<std::string>{"device-id"});

    // A file where a directory should be.
    const std::string blocker = base::joinPath(dir, "blocker");
    {
        auto f = base::File::open(blocker, base::File::writeOnly | base::File::create, 0600);
        ASSERT_TRUE(f) << f.error().message();
    }
    auto below = LoadOrCreate(base::joinPath(blocker, "device-id"));
    ASSERT_FALSE(below) << "loaded " << *below;
    EXPECT_FALSE(below.error().message().starts_with("invalid device id")) << below.error().message();
    // The blocker is still an empty plain file, and nothing was created beneath or beside it.
    EXPECT_EQ(entries(), (std::vector<std::string>{"blocker", "device-id"}));
    EXPECT_EQ(content(blocker), "");
}

TEST(ValidDeviceID, AcceptsOnlyTheExactForm) {
    EXPECT_TRUE(validDeviceID(kId));
    // Each is one step away from kId: empty, trailing newline, leading blank, upper-case prefix,
    // 35 characters, 37 characters, dash for underscore; nothing is trimmed.
    for (const std::string& bad : {std::string(), kId + "\n", " " + kId, "DEV_" + kId.substr(4), kId.substr(0, 35),
                                  kId + "0", "dev-" + kId.substr(4)}) {
        EXPECT_FALSE(validDeviceID(bad)) << "[" << bad << "]";
    }
}

}  // namespace
}  // namespace vantral::deviceid
