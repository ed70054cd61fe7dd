/*
 * Checks version parsing and the installed-version record. parseVersion reads the three
 * dot-separated decimal numbers after the last "v" of the trimmed text, clamps an overflowing
 * number to the int64 maximum and yields zeros for any other shape; compareVersions orders texts
 * by these numbers alone. The record is two lines, a version that parses and a 64-character hash;
 * writeInstalledRecord stores kLauncherVersion with the contentHash of the given bytes and
 * readInstalledRecord reads it back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/fs.h"
#include "launcher/version.h"
#include "launcher/version_record.h"
#include "launcher_test_util.h"

namespace vantral::launcher {
namespace {

using testutil::content;
using testutil::put;

TEST(Version, ParseTable) {
    // A 20-digit number exceeds int64, so the case expects kMax.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* text;
        VersionNumbers want;
    } cases[] = {
        {"20261105-windows-gui-v2.0.0", {2, 0, 0}},
        {"20261201-windows-gui-v2.1.0", {2, 1, 0}},
        {" \t20261105-windows-gui-v1.10.3\r\n", {1, 10, 3}},
        {"v01.002.0003", {1, 2, 3}},
        {"vv1.2.3", {1, 2, 3}},
        {"v1.2.3v4.5.6", {4, 5, 6}},
        {"v99999999999999999999.0.7", {kMax, 0, 7}},
        {"v1.2.3x", {0, 0, 0}},
        {"v1.2.3 beta", {0, 0, 0}},
        {"v1.2", {0, 0, 0}},
        {"v1..3", {0, 0, 0}},
        {"V1.2.3", {0, 0, 0}},
        {"1.2.3", {0, 0, 0}},
        {"v-1.2.3", {0, 0, 0}},
        {"v１.2.3", {0, 0, 0}},  // full-width digit
        {"", {0, 0, 0}},
        {"windows-gui", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

// Numbers are compared, not text: 1.10.0 beats 1.9.9 though "1.1" sorts before "1.9", date
// prefixes are ignored, and text with no version counts as 0.0.0.
TEST(Version, CompareByNumberNotByText) {
    const struct {
        const char *a, *b;
        int want;
    } cases[] = {
        {"x-v1.10.0", "y-v1.9.9", 1},
        {"y-v1.9.9", "x-v1.10.0", -1},
        {"20261201-windows-gui-v2.1.0", "20261105-windows-gui-v2.0.0", 1},
        {"20261105-windows-gui-v2.0.0", "20991231-windows-gui-v2.0.0", 0},
        {"v2.0.0", "v1.99.99", 1},
        {"v1.2.0", "v1.1.9", 1},
        {"v1.1.1", "v1.1.2", -1},
        {"no version", "v0.0.0", 0},
        {"no version", "v0.0.1", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Version, ContentHash) {
    // Expected values are the lowercase hex SHA-256 digests of the empty string, "abc" and a
    // million 'a'; each Result is dereferenced directly.
    EXPECT_EQ(*contentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*contentHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(*contentHash(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Surrounding blanks, CRLF and trailing empty lines are tolerated; a third line, a blank line
// between, a hash of 63 or 65 characters, a version that does not parse, or both fields on one
// line make the record invalid.
TEST(Version, RecordValidityTable) {
    const std::string hash(64, 'f');
    const struct {
        std::string text;
        bool valid;
        std::string version;
    } cases[] = {
        {"20261105-windows-gui-v2.0.0\n" + hash + "\n", true, "20261105-windows-gui-v2.0.0"},
        {"  20261105-windows-gui-v2.0.0 \r\n " + hash + "\r\n\n", true, "20261105-windows-gui-v2.0.0"},
        {"v9.8.7\n" + std::string(64, '#'), true, "v9.8.7"},  // the hash's characters are not examined
        {"20261105-windows-gui-v2.0.0\n" + hash + "\nthird\n", false, ""},
        {"20261105-windows-gui-v2.0.0\n\n" + hash + "\n", false, ""},
        {"20261105-windows-gui-v2.0.0\n" + hash.substr(1) + "\n", false, ""},
        {"20261105-windows-gui-v2.0.0\n" + hash + "0\n", false, ""},
        {"20261105-windows-gui\n" + hash + "\n", false, ""},
        {"v2.0.0 beta\n" + hash + "\n", false, ""},
        {"20261105-windows-gui-v2.0.0 " + hash + "\n", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        const InstalledRecord r = parseInstalledRecord(c.text);
        EXPECT_EQ(r.valid, c.valid) << c.text;
        EXPECT_EQ(r.version, c.version) << c.text;
        // A valid record yields its hash line as written (the 64 '#' in that case); an invalid one
        // leaves both fields empty.
        EXPECT_EQ(r.hash, c.valid ? (c.text.find('#') != std::string::npos ? std::string(64, '#') : hash) : "")
            << c.text;
    }
}

TEST(Version, RecordWrittenAndReadBack) {
    testutil::Tree t;
    ASSERT_FALSE(ensureDirs(t.p));
    EXPECT_FALSE(readInstalledRecord(t.p).valid) << "no record yet";

    // The length is given as 24 because the literal holds a zero byte; without it the string would
    // end at that byte.
    const std::string exe("MZ\x90\0\x03 pretend executable", 24);
    ASSERT_FALSE(writeInstalledRecord(t.p, exe));
    const std::string hash = *contentHash(exe);
    // The file is the version, a newline, the 64-character hash, a newline.
    EXPECT_EQ(content(t.p.versionFile), std::string(kLauncherVersion) + "\n" + hash + "\n");
    const InstalledRecord r = readInstalledRecord(t.p);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.version, kLauncherVersion);
    EXPECT_EQ(r.hash, hash);

    // Dropping one hash character invalidates the record and clears both fields.
    put(t.p.versionFile, std::string(kLauncherVersion) + "\n" + hash.substr(1) + "\n");
    const InstalledRecord damaged = readInstalledRecord(t.p);
    EXPECT_FALSE(damaged.valid);
    EXPECT_EQ(damaged.version, "");
    EXPECT_EQ(damaged.hash, "");
}

}  // namespace
}  // namespace vantral::launcher
