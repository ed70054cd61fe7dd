// The client ("core") files of the launcher: the embedded client builds and
// the certificate bundle written into the core directory under names that
// follow their content, kept exactly as embedded, held against change while a
// client runs, and the proof that a started process maps the very file that
// was checked.
//
// For one start of the client the supervisor calls, in this order: ensure,
// lock, create the process suspended, verifyImage with its process id and the
// first lock handle, then put the process into its job and resume it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/paths.h"

#ifdef _WIN32
#include <windows.h>

#include "base/handle.h"
#endif

namespace vantral::launcher::core {

// The bytes compiled into the launcher: both client builds and the PEM bundle
// of root certificates. The app fills it from its resources; the views refer
// to data that lives as long as the program.
struct embeddedCore {
    std::string_view coreAmd64;
    std::string_view core386;
    std::string_view caBundle;
};

// The client and certificate files of this launcher. Never changes after
// prepareCore; the data views refer to the embedded bytes (not copies).
struct coreSet {
    std::string corePath;   // the client file that is run
    std::string caPath;     // the certificate file given as "--ca-file"
    std::string_view coreData;
    std::string_view caData;
};

// wProcessorArchitecture of GetNativeSystemInfo: 0 is 32-bit x86.
inline constexpr std::uint16_t kProcessorArchitectureIntel = 0;
inline constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr std::uint16_t kProcessorArchitectureArm64 = 12;

// The client build for a machine: "386" with core386 for
// kProcessorArchitectureIntel, "amd64" with coreAmd64 for every other value
// (x64, ARM64 and any other).
struct coreBuild {
    std::string_view arch;
    std::string_view data;
};
coreBuild chooseBuild(std::uint16_t processorArchitecture, const embeddedCore& embedded);

// The machine's native processor architecture (GetNativeSystemInfo on
// Windows, so a 32-bit launcher on 64-bit Windows sees x64; elsewhere the
// value of the build's own processor).
std::uint16_t nativeProcessorArchitecture();

// The first 4 bytes of the SHA-256 digest of `data` as 8 lowercase
// hexadecimal digits ("9dae8d76"). Fails only when the hash cannot be made.
base::Result<std::string> shortHash(std::string_view data);

// "core-<arch>-<hash>.exe" and "ca-<hash>.pem".
std::string coreFileName(std::string_view arch, std::string_view hash);
std::string caFileName(std::string_view hash);

// Whether prepareCore deletes the core directory entry `name`: it begins with
// "core-" or "ca-" (byte for byte, so case matters) and is neither of the
// current pair's names. This takes other builds' files and the leftover
// temporary files of interrupted writes ("<name>.tmp-<n>").
bool isStaleName(std::string_view name, std::string_view coreName, std::string_view caName);

// Deletes the stale entries of `dir` (see isStaleName). A listing that fails
// skips the clean-up; a failed deletion is ignored.
void removeStale(std::string_view dir, std::string_view coreName, std::string_view caName);

// Chooses the build for this machine, names both files in p.coreDir, writes
// them where needed (ensure, whose error is returned unchanged) and removes
// stale files. Only p.coreDir is used.
base::Result<coreSet> prepareCore(const paths& p, const embeddedCore& embedded);
// The same for a given processor architecture value.
base::Result<coreSet> prepareCore(const paths& p, const embeddedCore& embedded, std::uint16_t processorArchitecture);

// Makes both files hold their expected bytes, writing only what differs
// (ensureFile): the client file first ("无法写入核心程序：%w"), and only then
// the certificate file ("无法写入证书文件：%w").
base::Error ensure(const coreSet& cores);

#ifdef _WIN32
// The two open lock handles of a running client: the client file's first,
// the certificate file's second.
using lockHandles = std::vector<base::UniqueHandle>;

// Opens both files (openLocked), the client file first. When the second
// fails the first is closed and the second's error returned unchanged.
base::Result<lockHandles> lock(const coreSet& cores);

// Opens `path` for reading with only read sharing (no one may write, rename
// or delete it while the handle is open), the reparse point itself rather
// than what it points to, and checks it through that handle:
//   "<path> 是重解析点，已拒绝使用"   it carries a reparse point
//   "<path> 的大小与预期不符"         its size is not expected.size()
//   "读取 <path> 失败：<error>"       a read failed or ended early
//   "<path> 的内容与预期不符"         its bytes differ
// A failed open or GetFileInformationByHandle is the system's error. The
// handle is closed on every failure.
base::Result<base::UniqueHandle> openLocked(std::string_view path, std::string_view expected);

// The full Win32 path of the image of process `pid`
// (QueryFullProcessImageNameW, at most 1023 UTF-16 units). Without an error
// code from the system the error is "call failed".
base::Result<std::string> processImagePath(DWORD pid);

// Succeeds when `path` (opened for attributes only, so the open works while
// a lock handle denies write sharing) is the file open as `file`: same volume
// serial number and file index. Otherwise "<path> 不是已校验的那个文件".
base::Error sameFileAs(HANDLE file, std::string_view path);

// processImagePath of `pid` (its error unchanged), then sameFileAs of `file`
// and that path.
base::Error verifyImage(DWORD pid, HANDLE file);
#endif

}  // namespace vantral::launcher::core
