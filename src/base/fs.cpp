#include "base/fs.h"

#include <cstdlib>

namespace vantral::base {

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    const char last = out.back();
    if (last != '/' && last != kPathSeparator) out.push_back(kPathSeparator);
    out.append(b);
    return out;
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
    return joinPath(joinPath(a, b), c);
}

std::string dirName(std::string_view path) {
    const std::size_t pos = path.find_last_of(kPathSeparator == '/' ? "/" : "\\/");
    if (pos == std::string_view::npos) return ".";
    if (pos == 0) return std::string(path.substr(0, 1));
#ifdef _WIN32
    if (pos == 2 && path[1] == ':') return std::string(path.substr(0, 3));
#endif
    return std::string(path.substr(0, pos));
}

std::string baseName(std::string_view path) {
    const std::size_t pos = path.find_last_of("\\/");
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace vantral::base
