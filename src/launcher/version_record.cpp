/*
 * Parses and compares the trailing "v" major.minor.patch part of version texts. It also reads and
 * writes the installed record: two lines, the launcher version and the lowercase hex SHA-256 of
 * the data given to it. parseInstalledRecord accepts only that exact shape and returns an empty
 * record for anything else. writeInstalledRecord builds the record from kLauncherVersion and the
 * hash, then writes it with writeAtomic.
 */
#include "launcher/version_record.h"

#include <limits>
#include <optional>

#include "base/fs.h"
#include "base/random.h"
#include "base/strings.h"
#include "launcher/safe_write.h"
#include "base/sha256.h"
#include "launcher/version.h"

namespace vantral::launcher {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the ASCII digits at `pos` (at least one) into `out`, saturating.
bool readNumber(std::string_view s, std::size_t& pos, std::int64_t& out) {
    const std::size_t start = pos;
    std::int64_t v = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    while (pos < s.size() && isDigit(s[pos])) {
        const int d = s[pos] - '0';
        // v*10+d would overflow once v exceeds (max-d)/10, so the value sticks at the int64
        // maximum. A 30-digit number therefore still compares above any smaller one.
        v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
        ++pos;
    }
    out = v;
    return pos > start;
}

// The numbers of v(\d+)\.(\d+)\.(\d+)$ in `s`. The part after the matching
// "v" holds no "v", so the only candidate is the last "v" of the text.
std::optional<VersionNumbers> matchVersion(std::string_view s) {
    const std::size_t v = s.rfind('v');
    if (v == std::string_view::npos) return std::nullopt;
    VersionNumbers n{};
    std::size_t pos = v + 1;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= s.size() || s[pos] != '.') return std::nullopt;
            ++pos;
        }
        if (!readNumber(s, pos, n[i])) return std::nullopt;
    }
    // Trailing text fails the match: "v1.2.3-rc" stops at '-', and "v1.2" fails when the third '.'
    // is missing.
    if (pos != s.size()) return std::nullopt;
    return n;
}

}  // namespace

VersionNumbers parseVersion(std::string_view text) {
    // Text that does not match reads as 0.0.0, so it compares equal to "v0.0.0" and below any
    // version with a nonzero number.
    return matchVersion(base::trimSpace(text)).value_or(VersionNumbers{0, 0, 0});
}

int compareVersions(std::string_view a, std::string_view b) {
    const VersionNumbers x = parseVersion(a);
    const VersionNumbers y = parseVersion(b);
    for (int i = 0; i < 3; ++i) {
        if (x[i] < y[i]) return -1;
        if (x[i] > y[i]) return 1;
    }
    return 0;
}

base::Result<std::string> contentHash(std::string_view data) {
    base::Result<base::Sha256Digest> digest = base::sha256(data);
    if (!digest) return base::fail(digest.error());
    return base::hexLower(*digest);
}

InstalledRecord parseInstalledRecord(std::string_view content) {
    const std::string_view text = base::trimSpace(content);
    const std::size_t nl = text.find('\n');
    // Trimming removes the newline that writeInstalledRecord puts after the hash, so exactly one
    // newline must remain. A third line or a single line gives the empty record.
    if (nl == std::string_view::npos || text.find('\n', nl + 1) != std::string_view::npos) return {};
    const std::string_view version = base::trimSpace(text.substr(0, nl));
    const std::string_view hash = base::trimSpace(text.substr(nl + 1));
    // The hash is checked by its length of 64 only; its characters are not examined.
    if (!matchVersion(version) || hash.size() != 64) return {};
    return InstalledRecord{std::string(version), std::string(hash), true};
}

InstalledRecord readInstalledRecord(const paths& p) {
    base::Result<std::string> content = base::readFile(p.versionFile);
    if (!content) return {};
    return parseInstalledRecord(*content);
}

base::Error writeInstalledRecord(const paths& p, std::string_view data) {
    base::Result<std::string> hash = contentHash(data);
    if (!hash) return hash.error();
    std::string record(kLauncherVersion);
    record += '\n';
    record += *hash;
    record += '\n';
    return writeAtomic(p.versionFile, record);
}

}  // namespace vantral::launcher
