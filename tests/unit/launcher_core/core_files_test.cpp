/*
 * Checks how the launcher puts its embedded client program and certificate bundle on disk and
 * guards them. Each file is named after shortHash, the first eight lowercase hex digits of its
 * SHA-256; chooseBuild picks the 386 build only for an Intel processor. prepareCore writes both
 * files under those names and deletes stale ones, ensure rewrites whichever file no longer
 * matches, lock holds both open against writers after checking size and content, and verifyImage
 * confirms a started process runs from the locked client file. The CoreDir fixture builds a fresh
 * install tree and an embeddedCore for each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "launcher/core/core_files.h"
#include "launcher/paths.h"
#include "unit/launcher/launcher_test_util.h"

#ifdef _WIN32
#include <windows.h>

#include "base/handle.h"
#include "base/utf.h"
#endif

namespace vantral::launcher::core {
namespace {

using testutil::content;
using testutil::put;

// Also true for an empty string; callers check the size separately.
bool isLowerHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(CoreFiles, ShortHashIsTheDigestsFirstFourBytesInLowercaseHex) {
    struct {
        std::string data;
        std::string hash;
    } cases[] = {
        {"", "e3b0c442"},     // SHA-256 e3b0c44298fc1c14...
        {"abc", "ba7816bf"},  // SHA-256 ba7816bf8f01cfea...
    };
    for (const auto& c : cases) {
        base::Result<std::string> h = shortHash(c.data);
        ASSERT_TRUE(h) << h.error().message();
        EXPECT_EQ(*h, c.hash) << c.data;
    }
    // A large input is only checked for form: eight lowercase hex characters.
    base::Result<std::string> h = shortHash(std::string(100000, 'x'));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 8u);
    EXPECT_TRUE(isLowerHex(*h)) << *h;
}

TEST(CoreFiles, TheNativeArchitectureChoosesTheBuild) {
    // Fields in order: amd64 build, 386 build, certificate bundle.
    const embeddedCore e{"amd64 bytes", "386 bytes", "ca"};
    struct {
        std::uint16_t arch;
        std::string_view name;
        std::string_view data;
    } cases[] = {
        {kProcessorArchitectureIntel, "386", "386 bytes"},
        {kProcessorArchitectureAmd64, "amd64", "amd64 bytes"},
        {kProcessorArchitectureArm64, "amd64", "amd64 bytes"},
        {6, "amd64", "amd64 bytes"},  // IA64, or anything else
    };
    for (const auto& c : cases) {
        const coreBuild b = chooseBuild(c.arch, e);
        EXPECT_EQ(b.arch, c.name) << c.arch;
        EXPECT_EQ(b.data, c.data) << c.arch;
    }
    EXPECT_EQ(coreFileName("386", "1a2b3c4d"), "core-386-1a2b3c4d.exe");
    EXPECT_EQ(caFileName("9dae8d76"), "ca-9dae8d76.pem");
}

// Stale means beginning with "core-" or "ca-" in exactly that case and not being one of the two
// current names; temporary files of the current names count as stale, while "core" alone or
// "Core-..." do not.
TEST(CoreFiles, StaleNamesBeginWithCoreOrCaCaseSensitively) {
    const std::string core = "core-amd64-1a2b3c4d.exe", ca = "ca-9dae8d76.pem";
    struct {
        std::string name;
        bool stale;
    } cases[] = {
        {core, false},
        {ca, false},
        {"core-amd64-00000000.exe", true},
        {"core-386-1a2b3c4d.exe.tmp-123", true},
        {"core-amd64-1a2b3c4d.exe.tmp-99", true},
        {"ca-old.pem", true},
        {"ca-", true},
        {"Core-amd64-00000000.exe", false},
        {"CA-old.pem", false},
        {"notes.txt", false},
        {"core", false},
        {"xcore-1.exe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isStaleName(c.name, core, ca), c.stale) << c.name;
}

class CoreDir : public ::testing::Test {
protected:
    // An ASSERT failing in SetUp ends the test before its body runs.
    void SetUp() override { ASSERT_FALSE(ensureDirs(tree.p)); }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        const base::Result<std::vector<base::DirEntry>> entries = base::listDir(tree.p.coreDir);
        if (!entries) return {"<" + entries.error().message() + ">"};
        for (const base::DirEntry& e : *entries) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string in(std::string_view name) { return base::joinPath(tree.p.coreDir, name); }

    testutil::Tree tree;
    // The two builds differ in size and bytes, so a wrong choice is visible in both.
    const std::string amd64 = std::string(5000, 'A') + "amd64 client";
    const std::string i386 = std::string(3000, 'B') + "386 client";
    const std::string bundle = "# root\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // The test at 620 expects prepareCore's result to point into these fixture strings, so they
    // are declared before embedded and outlive it.
    embeddedCore embedded{amd64, i386, bundle};
};

TEST_F(CoreDir, PrepareCoreNamesWritesAndCleansUp) {
    // Another build's client, an old bundle, a temporary file of an
    // interrupted write, and names that are not the launcher's.
    for (const char* n : {"core-amd64-00000000.exe", "ca-old.pem", "core-386-1a2b3c4d.exe.tmp-123", "notes.txt",
                          "Core-keep.exe", "CA-keep.pem"})
        put(in(n), "old");

    // Intel first, then amd64, over the same folder.
    for (const std::uint16_t arch : {kProcessorArchitectureIntel, kProcessorArchitectureAmd64}) {
        base::Result<coreSet> set = prepareCore(tree.p, embedded, arch);
        ASSERT_TRUE(set) << set.error().message();
        const bool x86 = arch == kProcessorArchitectureIntel;
        const std::string coreName = coreFileName(x86 ? "386" : "amd64", *shortHash(x86 ? i386 : amd64));
        const std::string caName = caFileName(*shortHash(bundle));
        EXPECT_EQ(set->corePath, in(coreName));
        EXPECT_EQ(set->caPath, in(caName));
        // The set refers to the embedded bytes; it holds no copy.
        EXPECT_EQ(set->coreData.data(), x86 ? i386.data() : amd64.data());
        EXPECT_EQ(set->caData.data(), bundle.data());
        EXPECT_EQ(content(set->corePath), x86 ? i386 : amd64);
        EXPECT_EQ(content(set->caPath), bundle);
        // notes.txt, Core-keep.exe and CA-keep.pem survive because the stale rule is
        // case-sensitive and needs the "core-" or "ca-" prefix.
        std::vector<std::string> want = {"CA-keep.pem", "Core-keep.exe", caName, coreName, "notes.txt"};
        std::sort(want.begin(), want.end());
        // The second round removes the first round's 386 client as stale.
        EXPECT_EQ(names(), want) << arch;
    }
}

// Sets the file's modification time an hour back and returns it.
std::filesystem::file_time_type ageFile(const std::string& path) {
    // Paths are UTF-8, so u8path converts them for the filesystem library.
    const std::filesystem::path p = std::filesystem::u8path(path);
    // An hour back, so a rewrite shows up as a newer time.
    const auto old = std::filesystem::last_write_time(p) - std::chrono::hours(1);
    std::filesystem::last_write_time(p, old);
    return old;
}

std::filesystem::file_time_type mtime(const std::string& path) {
    return std::filesystem::last_write_time(std::filesystem::u8path(path));
}

TEST_F(CoreDir, EnsureRewritesOnlyWhatDiffers) {
    base::Result<coreSet> set = prepareCore(tree.p, embedded, kProcessorArchitectureAmd64);
    ASSERT_TRUE(set) << set.error().message();

    // Intact files are left untouched.
    const auto coreTime = ageFile(set->corePath);
    const auto caTime = ageFile(set->caPath);
    ASSERT_FALSE(ensure(*set));
    EXPECT_EQ(mtime(set->corePath), coreTime);
    EXPECT_EQ(mtime(set->caPath), caTime);

    // One changed byte of the client is written back; the bundle stays untouched.
    std::string changed = amd64;
    // Flips the low bit of byte 1234, inside the 'A' prefix: 'A' (0x41) becomes '@' (0x40), same
    // size, different content.
    changed[1234] ^= 0x01;
    put(set->corePath, changed);
    ageFile(set->corePath);
    ASSERT_FALSE(ensure(*set));
    EXPECT_EQ(content(set->corePath), amd64);
    // The bundle's time is unchanged: only the file that differs is rewritten.
    EXPECT_EQ(mtime(set->caPath), caTime);

    // A missing bundle, and a bundle cut short, are written again.
    ASSERT_FALSE(base::removeFile(set->caPath));
    ASSERT_FALSE(ensure(*set));
    EXPECT_EQ(content(set->caPath), bundle);
    put(set->caPath, bundle.substr(0, 10));
    ASSERT_FALSE(ensure(*set));
    EXPECT_EQ(content(set->caPath), bundle);
}

TEST_F(CoreDir, EnsureNamesTheFileThatCannotBeWritten) {
    base::Result<coreSet> set = prepareCore(tree.p, embedded, kProcessorArchitectureAmd64);
    ASSERT_TRUE(set) << set.error().message();
    // A client file in a folder that does not exist cannot be written; the
    // bundle is then not touched.
    coreSet blocked = *set;
    blocked.corePath = base::joinPath(tree.p.coreDir, "missing", "core-amd64-blocked.exe");
    ASSERT_FALSE(base::removeFile(blocked.caPath));
    base::Error err = ensure(blocked);
    ASSERT_TRUE(err);
    // The message prefix tells which of the two files could not be written.
    EXPECT_TRUE(err.message().starts_with("无法写入核心程序：")) << err.message();
    EXPECT_FALSE(testutil::exists(blocked.caPath));

    blocked = *set;
    // Only the bundle path is blocked now; the client is intact, so the bundle's prefix is
    // expected.
    blocked.caPath = base::joinPath(tree.p.coreDir, "missing", "ca-blocked.pem");
    err = ensure(blocked);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("无法写入证书文件：")) << err.message();
}

TEST_F(CoreDir, EnsureRefusesAClientFileThatIsALink) {
    base::Result<coreSet> set = prepareCore(tree.p, embedded, kProcessorArchitectureAmd64);
    ASSERT_TRUE(set) << set.error().message();
    const std::string elsewhere = base::joinPath(tree.tmp.path, "elsewhere.exe");
    put(elsewhere, "not the client");
    ASSERT_FALSE(base::removeFile(set->corePath));
    // The client's name now points to a file outside the tree.
    if (const std::string why = testutil::makeLink(elsewhere, set->corePath, false); !why.empty()) GTEST_SKIP() << why;
    base::Error err = ensure(*set);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "无法写入核心程序：" + set->corePath + " 是链接或重解析点，已拒绝使用");
    EXPECT_EQ(content(elsewhere), "not the client");
}

// Before each start the folders are checked again: the core folder or the
// install tree's root replaced by a link since start-up is refused, and
// nothing is written into the link's target.
TEST_F(CoreDir, EnsureRefusesFoldersReplacedByLinks) {
    base::Result<coreSet> set = prepareCore(tree.p, embedded, kProcessorArchitectureAmd64);
    ASSERT_TRUE(set) << set.error().message();
    // Each round deletes the client so ensure must write, moves the folder aside and puts a folder
    // link in its place.
    for (const std::string& folder : {tree.p.coreDir, tree.p.root}) {
        ASSERT_FALSE(base::removeFile(set->corePath)) << folder;
        const std::string moved = folder + ".moved";
        ASSERT_EQ(std::rename(folder.c_str(), moved.c_str()), 0) << folder;
        if (const std::string why = testutil::makeLink(moved, folder, true); !why.empty()) {
            // The folder is put back before skipping so the tree is left as it was.
            std::rename(moved.c_str(), folder.c_str());
            GTEST_SKIP() << why;
        }
        base::Error err = ensure(*set);
        ASSERT_TRUE(err) << folder;
        // The refusal names the linked folder itself; in the root round the core folder sits below
        // the link and the root is named.
        EXPECT_EQ(err.message(), "无法写入核心程序：" + folder + " 是链接或重解析点，已拒绝使用");
        EXPECT_FALSE(testutil::exists(set->corePath)) << folder << ": written through the link";
        // Put back: the link goes, the folder returns and is filled again.
        ASSERT_FALSE(base::removeFile(folder));
        ASSERT_EQ(std::rename(moved.c_str(), folder.c_str()), 0) << folder;
        // Once restored, ensure writes the deleted client again.
        ASSERT_FALSE(ensure(*set)) << folder;
    }
}

#ifdef _WIN32
// Opens `path` as another program would; returns the error code (0 when it opened).
DWORD tryOpen(const std::string& path, DWORD access, DWORD share) {
    // Opens only an existing file and reports the system error code on failure.
    HANDLE h = CreateFileW(base::widen(path).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

// The probe itself shares everything, so any refusal comes from the lock's sharing, not from the
// probe.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST_F(CoreDir, LockDeniesWritersAndAllowsReaders) {
    base::Result<coreSet> set = prepareCore(tree.p, embedded, kProcessorArchitectureAmd64);
    ASSERT_TRUE(set) << set.error().message();
    {
        base::Result<lockHandles> locks = lock(*set);
        ASSERT_TRUE(locks) << locks.error().message();
        // Two handles: index 0 is the client and index 1 the bundle, as used at 839 and 841.
        ASSERT_EQ(locks->size(), 2u);
        for (const std::string& path : {set->corePath, set->caPath}) {
            // Writing, delete access and a rename over another name are all refused while the lock
            // is held.
            EXPECT_EQ(tryOpen(path, GENERIC_WRITE, kShareAll), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << path;
            EXPECT_EQ(tryOpen(path, DELETE, kShareAll), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << path;
            EXPECT_FALSE(MoveFileExW(base::widen(path).c_str(), base::widen(path + ".moved").c_str(),
                                     MOVEFILE_REPLACE_EXISTING))
                << path;
            // Opening with read-only sharing succeeds only if no open handle has write access, so
            // the lock itself holds no write access.
            EXPECT_EQ(tryOpen(path, GENERIC_READ, FILE_SHARE_READ), 0u) << path;
        }
        // Replacing the client while it is locked fails, and the start reports it.
        coreSet changed = *set;
        // One byte longer, so ensure must replace the client, which the lock prevents.
        const std::string other = amd64 + "!";
        changed.coreData = other;
        EXPECT_TRUE(ensure(changed));
        EXPECT_EQ(content(set->corePath), amd64);
    }
    // Closed with their owner: writers get in again.
    EXPECT_EQ(tryOpen(set->corePath, GENERIC_WRITE, kShareAll), 0u);
    EXPECT_EQ(tryOpen(set->caPath, GENERIC_WRITE, kShareAll), 0u);
}

TEST_F(CoreDir, LockChecksSizeAndContent) {
    base::Result<coreSet> set = prepareCore(tree.p, embedded, kProcessorArchitectureAmd64);
    ASSERT_TRUE(set) << set.error().message();
    std::string sameSize = amd64;
    // The last byte 't' becomes '?': same size, other content.
    sameSize.back() = '?';
    struct {
        const char* name;
        bool core;  // which file is spoilt
        std::string bytes;
        std::string message;
    } cases[] = {
        {"client cut short", true, amd64.substr(0, 100), set->corePath + " 的大小与预期不符"},
        {"client of the right size with other bytes", true, sameSize, set->corePath + " 的内容与预期不符"},
        {"bundle grown", false, bundle + "x", set->caPath + " 的大小与预期不符"},
    };
    for (const auto& c : cases) {
        put(c.core ? set->corePath : set->caPath, c.bytes);
        base::Result<lockHandles> locks = lock(*set);
        ASSERT_FALSE(locks) << c.name;
        EXPECT_EQ(locks.error().message(), c.message) << c.name;
        // Nothing stays open after a failure: both files can be written.
        EXPECT_EQ(tryOpen(set->corePath, GENERIC_WRITE, kShareAll), 0u) << c.name;
        EXPECT_EQ(tryOpen(set->caPath, GENERIC_WRITE, kShareAll), 0u) << c.name;
        // Restores the spoilt file before the next case.
        ASSERT_FALSE(ensure(*set)) << c.name;
    }
    ASSERT_FALSE(base::removeFile(set->caPath));
    base::Result<lockHandles> locks = lock(*set);
    ASSERT_FALSE(locks);
    // A missing bundle gives a not-exists error rather than a mismatch.
    EXPECT_TRUE(base::isNotExist(locks.error())) << locks.error().message();
}

// The path of the fake client program built beside this test.
// Starts `path` suspended; the process is killed when the owner goes.
struct suspended {
    base::UniqueHandle process, thread;
    DWORD pid = 0;
    // Kills the process if one was started and waits up to 10000 ms for it to end.
    ~suspended() {
        if (process) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 10000);
        }
    }
};

void startSuspended(const std::string& path, suspended& out) {
    // CreateProcessW may write into its command-line buffer, so a non-const wstring's data() is
    // passed.
    std::wstring line = L"\"" + base::widen(path) + L"\" --hold";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Created suspended, the program never runs, yet its image path is already fixed.
    ASSERT_TRUE(CreateProcessW(base::widen(path).c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        << GetLastError();
    // Owning both handles in out lets its destructor kill the process.
    out.process.reset(pi.hProcess);
    out.thread.reset(pi.hThread);
    out.pid = pi.dwProcessId;
}

TEST_F(CoreDir, VerifyImageAcceptsOnlyTheLockedFile) {
    base::Result<std::string> fake = base::readFile(testutil::fakeClientPath());
    ASSERT_TRUE(fake) << fake.error().message();
    // The real fake client replaces the amd64 bytes so the written file can start.
    embedded.coreAmd64 = *fake;
    base::Result<coreSet> set = prepareCore(tree.p, embedded, kProcessorArchitectureAmd64);
    ASSERT_TRUE(set) << set.error().message();
    base::Result<lockHandles> locks = lock(*set);
    ASSERT_TRUE(locks) << locks.error().message();

    suspended fromFile;
    ASSERT_NO_FATAL_FAILURE(startSuspended(set->corePath, fromFile));
    base::Result<std::string> image = processImagePath(fromFile.pid);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_TRUE(sameFile(*image, set->corePath)) << *image;
    // The process started from the locked client, checked against the client's handle: no error.
    EXPECT_FALSE(verifyImage(fromFile.pid, (*locks)[0].get()));
    // The bundle's handle is another file.
    base::Error err = verifyImage(fromFile.pid, (*locks)[1].get());
    EXPECT_EQ(err.message(), *image + " 不是已校验的那个文件");

    // A byte-identical copy at another path is not the verified file.
    const std::string copy = base::joinPath(tree.tmp.path, "copy of core.exe");
    // A byte-identical copy at another path is refused, so verifyImage compares file identity, not
    // content.
    put(copy, *fake);
    suspended fromCopy;
    ASSERT_NO_FATAL_FAILURE(startSuspended(copy, fromCopy));
    err = verifyImage(fromCopy.pid, (*locks)[0].get());
    ASSERT_TRUE(err);
    const std::string suffix = " 不是已校验的那个文件";
    ASSERT_TRUE(err.message().ends_with(suffix)) << err.message();
    // The path in the message must be the copy's.
    EXPECT_TRUE(sameFile(err.message().substr(0, err.message().size() - suffix.size()), copy)) << err.message();
}
#endif

}  // namespace
}  // namespace vantral::launcher::core
