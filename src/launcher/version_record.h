// The launcher's version numbers and the version record ("installed.version")
// kept beside the installed executable.
//
// A version text is compared only by its trailing "v<major>.<minor>.<patch>"
// (the pattern v(\d+)\.(\d+)\.(\d+)$ with ASCII digits, anchored at the end
// only); what precedes it is not compared.
//
// The record holds two lines, each ended by a line feed: the version text of
// the launcher that wrote the installed copy, and the SHA-256 of the
// installed executable as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/paths.h"

namespace vantral::launcher {

// Major, minor and patch.
using VersionNumbers = std::array<std::int64_t, 3>;

// The three numbers of the version pattern in `text` (surrounding white space
// removed); all 0 without a match. A number too large to hold saturates.
VersionNumbers parseVersion(std::string_view text);
// -1, 0 or 1 as `a`'s numbers are lower than, equal to or higher than `b`'s,
// major first.
int compareVersions(std::string_view a, std::string_view b);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
base::Result<std::string> contentHash(std::string_view data);

struct InstalledRecord {
    std::string version;  // trimmed first line
    std::string hash;     // trimmed second line
    bool valid = false;
};

// Reads a record's text. It is valid when the text, with surrounding white
// space removed, splits at line feeds into exactly two parts, the first
// (trimmed) holds a version number, and the second (trimmed) is exactly 64
// bytes long. An invalid record comes back with empty texts.
InstalledRecord parseInstalledRecord(std::string_view content);
// parseInstalledRecord of `versionFile`; a file that cannot be read is not valid.
InstalledRecord readInstalledRecord(const paths& p);
// Replaces `versionFile` (writeAtomic) by the record of this launcher's
// version and the executable bytes `data`.
base::Error writeInstalledRecord(const paths& p, std::string_view data);

}  // namespace vantral::launcher
