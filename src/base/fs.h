// File-system helpers with the operating system's errors kept as causes.
// Texts follow the form "<op> <path>: <system text>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantral::base {

// The platform's path separator.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Joins path elements with the platform separator (empty elements skipped).
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// Everything before the last separator ("." when none).
std::string dirName(std::string_view path);
// The part after the last slash or backslash.
std::string baseName(std::string_view path);

// The system's temporary directory.
std::string tempDir();
// The value of an environment variable ("" when unset).
std::string getEnv(std::string_view name);

struct FileInfo {
    bool isRegular = false;
    bool isDir = false;
    bool isSymlink = false;  // also other reparse points on Windows
    std::uint64_t size = 0;
};

// Looks a path up without following a final symbolic link.
Result<FileInfo> lstatPath(std::string_view path);
// Looks a path up, following symbolic links.
Result<FileInfo> statPath(std::string_view path);

Result<std::string> readFile(std::string_view path);
// Creates a directory and its missing parents with the given mode.
Error mkdirAll(std::string_view path, std::uint32_t mode);
// Sets the permission bits (on Windows: 0200 clear means read-only).
Error chmodPath(std::string_view path, std::uint32_t mode);
Error removeFile(std::string_view path);
Error renamePath(std::string_view from, std::string_view to);

struct DirEntry {
    std::string name;
    bool isDir = false;  // false for a symbolic link (Windows: any reparse point) to a directory
};
// The entries of a directory ("." and ".." left out), in no particular order.
Result<std::vector<DirEntry>> listDir(std::string_view dir);

// Renames `from` over `to` in one step. Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, on the disk when it
// returns; Linux: rename, whose entry reaches the disk with syncDir.
Error replaceFile(std::string_view from, std::string_view to);
// Writes a directory's entries through to the disk. Linux: fsync of the
// directory ("open <dir>: ..." or "sync <dir>: ..."); Windows: nothing to do
// (replaceFile writes through).
Error syncDir(std::string_view dir);
// The directory sync of writeFileDurably, replaceable in tests; nullptr
// restores syncDir.
using SyncDirFunc = Error (*)(std::string_view dir);
void setSyncDirForTest(SyncDirFunc f);

// What writeFileDurably did.
struct DurableWrite {
    // Nothing was replaced: the old file (if any) is untouched and the
    // temporary file is gone.
    Error err;
    // The new file is in place and read back as such, but its directory could
    // not be synced: the change might not survive a power loss.
    Error syncErr;
};

// Replaces the file at `path` by one holding `data` so that, whatever happens,
// either the old file or the whole new one is found there: the data goes to a
// new file "<tempPrefix><16 random hex digits>.tmp" beside it (made
// exclusively, its permission bits then set to `mode` whatever the umask),
// which is flushed to the disk, closed, put in place with replaceFile, and
// the directory is synced.
DurableWrite writeFileDurably(std::string_view path, std::string_view data, std::uint32_t mode,
                              std::string_view tempPrefix);

// An open file, closed once when it goes away.
class File {
public:
    enum Flags : unsigned {
        readOnly = 0,
        writeOnly = 1,
        readWrite = 2,
        create = 4,
        exclusive = 8,
        truncate = 16,
        append = 32,
    };

    static Result<File> open(std::string_view path, unsigned flags, std::uint32_t mode);

    File() = default;
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const;
    Error write(std::string_view bytes);
    Result<std::size_t> read(char* buf, std::size_t n);
    // Forces written data to the storage device.
    Error sync();
    Error close();
    const std::string& path() const { return path_; }

private:
    std::string path_;
#ifdef _WIN32
    void* h_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace vantral::base
