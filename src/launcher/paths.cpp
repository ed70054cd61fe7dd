/*
 * Builds the install tree's paths from the local application data folder and creates its three
 * directories, with a link check around each. Two paths are compared by cleaning both lexically
 * under Windows rules and folding case. cleanPath takes the volume length from volumeLen,
 * normalises the rest element by element, and rebuilds it with backslashes. sameFile applies it to
 * both sides.
 */
#include "launcher/paths.h"

#include <vector>

#include "base/fs.h"
#include "launcher/casefold.h"
#include "launcher/safe_write.h"

namespace vantral::launcher {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of a UNC volume: `prefix` bytes, then a server and a share element.
std::size_t uncLen(std::string_view path, std::size_t prefix) {
    int seps = 0;
    for (std::size_t i = prefix; i < path.size(); ++i) {
        // The second separator after `prefix` ends the share, so "\\srv\share\x" with prefix 2
        // gives 11. With fewer than two separators the whole path is the volume.
        if (isSep(path[i]) && ++seps == 2) return i;
    }
    return path.size();
}

// The length of the volume at the start of `path`: "C:", "\\server\share",
// "\\?\C:", "\\.\UNC\server\share" ... (0 when there is none).
std::size_t volumeLen(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
    if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
        // A "\\.\" or "\\?\" prefix: the volume runs to the next separator, so "\\?\C:\x" gives 6.
        // When that element is UNC, a server and a share follow from offset 8 instead.
        if (path.size() >= 4 && (path[2] == '.' || path[2] == '?') && isSep(path[3])) {
            if (path.size() >= 8 && (path[4] == 'U' || path[4] == 'u') && (path[5] == 'N' || path[5] == 'n') &&
                (path[6] == 'C' || path[6] == 'c') && isSep(path[7]))
                return uncLen(path, 8);
            std::size_t i = 4;
            while (i < path.size() && !isSep(path[i])) ++i;
            return i;
        }
        return uncLen(path, 2);
    }
    return 0;
}

std::string backslashes(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

bool isAbsolute(std::string_view path) {
#ifdef _WIN32
    // On Windows a drive path counts as absolute only with its separator: "C:x" is relative to the
    // drive's current directory. A leading double separator counts as absolute.
    if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSep(path[2])) return true;
    return path.size() >= 2 && isSep(path[0]) && isSep(path[1]);
#else
    return !path.empty() && path[0] == '/';
#endif
}

}  // namespace

base::Result<paths> resolvePaths() { return resolvePaths(base::getEnv("LOCALAPPDATA")); }

base::Result<paths> resolvePaths(std::string_view localAppData) {
    if (localAppData.empty() || !isAbsolute(localAppData))
        return base::fail(base::Error::New("找不到当前用户的本地应用数据目录"));
    paths p;
    p.root = base::joinPath(localAppData, "Vantral");
    p.appDir = base::joinPath(p.root, "app");
    p.appExe = base::joinPath(p.appDir, "Vantral.exe");
    p.coreDir = base::joinPath(p.root, "core");
    p.clientLog = base::joinPath(p.root, "client.log");
    p.launcherLog = base::joinPath(p.root, "launcher.log");
    p.choiceFile = base::joinPath(p.root, "login-at-startup.choice");
    p.versionFile = base::joinPath(p.root, "installed.version");
    p.manifest = base::joinPath(p.root, "ui.manifest");
    return p;
}

base::Error ensureDirs(const paths& p) {
    // The list runs root first, so each parent has been checked before its children are created
    // under it.
    for (const std::string* dir : {&p.root, &p.appDir, &p.coreDir}) {
        if (base::Error e = rejectReparse(*dir)) return e;
        if (base::Error e = base::mkdirAll(*dir, 0700)) return e;
        if (base::Error e = rejectReparse(*dir)) return e;
    }
    return {};
}

std::string cleanPath(std::string_view path) {
    const std::size_t vol = volumeLen(path);
    const std::string volume = backslashes(path.substr(0, vol));
    const std::string_view rest = path.substr(vol);
    if (rest.empty()) {
        // A bare UNC volume stays as it is; "C:" (the drive's current directory) becomes "C:.".
        if (vol > 1 && isSep(path[0]) && isSep(path[1])) return volume;
        return volume + ".";
    }
    // `rooted` decides what ".." does when nothing precedes it. A rooted path drops it, so "\..\b"
    // becomes "\b". A relative path keeps it, so "a\..\..\b" becomes "..\b".
    const bool rooted = isSep(rest[0]);
    std::vector<std::string_view> elems;
    for (std::size_t i = 0; i < rest.size();) {
        while (i < rest.size() && isSep(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !isSep(rest[j])) ++j;
        const std::string_view elem = rest.substr(i, j - i);
        i = j;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // A ".." already kept is never popped, so "..\..\x" keeps both.
            if (!elems.empty() && elems.back() != "..") elems.pop_back();
            else if (!rooted) elems.push_back(elem);
            continue;
        }
        elems.push_back(elem);
    }
    std::string out = volume;
    if (rooted) out.push_back('\\');
    for (std::size_t k = 0; k < elems.size(); ++k) {
        if (k > 0) out.push_back('\\');
        out.append(elems[k]);
    }
    // A relative path that cleans to nothing, such as "a\.." or "C:a\..", ends in ".", giving "."
    // and "C:.".
    if (!rooted && elems.empty()) out.push_back('.');
    return out;
}

// Both sides are cleaned first, so "C:/X/./y/" and "c:\x\Y" both become a drive, then two
// elements, and match after folding.
bool sameFile(std::string_view a, std::string_view b) { return equalFold(cleanPath(a), cleanPath(b)); }

}  // namespace vantral::launcher
