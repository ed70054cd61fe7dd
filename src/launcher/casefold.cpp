/*
 * Compares UTF-8 texts without regard to case. simpleFold maps ASCII capitals directly and other
 * code points through a binary search of the sorted kFoldPairs table, and equalFold folds both
 * texts rune by rune.
 */
#include "launcher/casefold.h"

#include <algorithm>

#include "base/utf.h"

namespace vantral::launcher {

char32_t simpleFold(char32_t r) {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
    const detail::FoldPair* begin = detail::kFoldPairs;
    const detail::FoldPair* end = begin + detail::kFoldPairCount;
    const detail::FoldPair* it =
        std::lower_bound(begin, end, r, [](const detail::FoldPair& p, char32_t v) { return p.from < v; });
    return (it != end && it->from == r) ? it->to : r;
}

bool equalFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        std::size_t wa = 0, wb = 0;
        const char32_t ra = base::decodeUtf8Rune(a, &wa);
        const char32_t rb = base::decodeUtf8Rune(b, &wb);
        if (ra != rb && simpleFold(ra) != simpleFold(rb)) return false;
        a.remove_prefix(wa);
        b.remove_prefix(wb);
    }
    // A text that runs out first, such as "ab" against "abc", does not match.
    return a.empty() && b.empty();
}

}  // namespace vantral::launcher
