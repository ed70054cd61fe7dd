// The launcher program's portable pieces: its arguments, the start-at-login
// choice, self-install, and the window's layout and state texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "launcher/app/autostart.h"
#include "launcher/app/command_line.h"
#include "launcher/app/self_install.h"
#include "launcher/app/single_instance.h"
#include "launcher/app/view.h"
#include "launcher/version.h"
#include "launcher/version_record.h"
#include "unit/launcher/launcher_test_util.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include "base/handle.h"
#include "base/utf.h"
#include "launcher/app/texts.h"
#endif

namespace vantral::launcher::app {
namespace {

using testutil::content;
using testutil::exists;
using testutil::put;
using testutil::Tree;

// Only the exact, case-sensitive argument --background counts, and it counts at any position. A
// form with a prefix, a suffix, a single dash or other casing does not count.
TEST(LauncherArgs, BackgroundOption) {
    const struct {
        std::vector<std::string> args;
        bool want;
    } cases[] = {
        {{}, false},
        {{"--background"}, true},
        {{"x", "--background", "y"}, true},
        {{"--Background"}, false},
        {{"--background=1"}, false},
        {{" --background"}, false},
        {{"-background"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasBackgroundOption(c.args), c.want) << ::testing::PrintToString(c.args);
}

// Makes `path` a place no file can be written to: a link (refused at once)
// where the system can make one, else a directory (refused after the retries
// of the atomic replace).
void blockFile(const Tree& t, const std::string& path) {
    // makeLink needs an existing target, so one is written first. makeLink returns an empty string
    // on success and the reason otherwise.
    const std::string target = base::joinPath(t.tmp.path, "link-target");
    put(target, "x");
    if (testutil::makeLink(target, path, false).empty()) return;
    // ASSERT inside a void helper returns from the helper only, so the calling test goes on and
    // checks what follows anyway.
    ASSERT_FALSE(base::mkdirAll(path, 0700));
}

// After spaces, tabs, CR and LF around the text are trimmed, only the exact lowercase word off
// turns login start off. Empty content, other casing, an inner space or a second line all read as
// on.
TEST(LauncherAutostart, ChoiceFromContent) {
    const struct {
        const char* content;
        bool want;
    } cases[] = {
        {"off\n", false}, {"  off \r\n", false}, {"off", false},  {"\toff\t", false}, {"on\n", true},
        {"OFF\n", true},  {"Off", true},         {"", true},      {"of f", true},     {"off\noff", true},
    };
    for (const auto& c : cases) EXPECT_EQ(choiceFromContent(c.content), c.want) << base::quote(c.content);
}

TEST(LauncherAutostart, SavedChoiceRoundTrip) {
    Tree t;
    // ensureDirs returns an error value that is false on success, hence ASSERT_FALSE. The same
    // convention holds for setRunValue and deleteRunValue below.
    ASSERT_FALSE(ensureDirs(t.p));
    EXPECT_TRUE(loginDesired(t.p));  // no file: on
    saveLoginChoice(t.p, false);
    // The choice is stored as a single word with a trailing newline.
    EXPECT_EQ(content(t.p.choiceFile), "off\n");
    EXPECT_FALSE(loginDesired(t.p));
    saveLoginChoice(t.p, true);
    EXPECT_EQ(content(t.p.choiceFile), "on\n");
    EXPECT_TRUE(loginDesired(t.p));
    // A save that succeeds writes nothing to the launcher log.
    EXPECT_FALSE(exists(t.p.launcherLog));
}

TEST(LauncherAutostart, UnwritableChoiceIsLogged) {
    Tree t;
    ASSERT_FALSE(ensureDirs(t.p));
    blockFile(t, t.p.choiceFile);
    // The blocked path makes this save fail. The failure goes to the launcher log rather than
    // being returned.
    saveLoginChoice(t.p, false);
    EXPECT_NE(content(t.p.launcherLog).find("保存自启动选择失败："), std::string::npos) << content(t.p.launcherLog);
    // The failed save left no readable choice, so the default of on applies.
    EXPECT_TRUE(loginDesired(t.p));  // unreadable: on
}

TEST(LauncherAutostart, RunValueData) {
    // The executable path is wrapped in quotes so that spaces in it stay one argument. The
    // --background option follows after a space.
    EXPECT_EQ(runValueData(R"(C:\Users\u\AppData\Local\Vantral\app\Vantral.exe)"),
              R"("C:\Users\u\AppData\Local\Vantral\app\Vantral.exe" --background)");
}

#ifdef _WIN32
// RegGetValueW takes the buffer size in bytes, so sizeof buf passes 2048 bytes for 1024 wide
// characters. On any failure the text is empty, and the status out-parameter tells absence apart
// from other errors.
std::string readRunValue(const wchar_t* name, LSTATUS* status) {
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    *status = RegGetValueW(HKEY_CURRENT_USER, std::wstring(kRunKey).c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size);
    return *status == ERROR_SUCCESS ? base::narrow(buf) : std::string();
}

// Run values of another name than the launcher's, so that the launcher's own
// entry in the test prefix is left alone.
TEST(LauncherAutostart, RunValueSetAndDelete) {
    // A name with a non-ASCII character is only found again if the UTF-8 name given to setRunValue
    // and the widened name read here convert alike.
    const char* name = "Vantral unit test 中";
    const std::wstring wname = base::widen(name);
    // This uses a name other than the launcher's, so the launcher's own Run entry is never
    // touched.
    const std::string data = runValueData(R"(C:\Users\u\AppData\Local\Vantral\app\Vantral.exe)");
    ASSERT_FALSE(setRunValue(name, data));
    LSTATUS st = 0;
    // The data read back must match the text setRunValue was given exactly.
    EXPECT_EQ(readRunValue(wname.c_str(), &st), data);
    ASSERT_FALSE(deleteRunValue(name));
    (void)readRunValue(wname.c_str(), &st);
    // Only the status matters here: after the delete, the value must report as not found.
    EXPECT_EQ(st, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(deleteRunValue(name)) << "removing an absent value succeeds";
    // A text with an embedded NUL must be rejected with an error. The value was deleted just
    // above, so its absence afterwards shows that the rejected call wrote nothing.
    const base::Error nul = setRunValue(name, std::string("a\0b", 3));
    ASSERT_TRUE(nul);
    (void)readRunValue(wname.c_str(), &st);
    EXPECT_EQ(st, ERROR_FILE_NOT_FOUND) << "a refused text writes nothing";
}
#endif

// A launcher executable for the install tests: any bytes will do.
struct InstallCase : ::testing::Test {
    Tree t;
    std::string download;
    void SetUp() override {
        // Each test starts with the launcher's directories and a download file that installSelf is
        // given as the running executable's path.
        ASSERT_FALSE(ensureDirs(t.p));
        download = base::joinPath(t.tmp.path, "Vantral-download.exe");
        put(download, "this launcher's bytes");
    }
    // This is the hash that installSelf's record must carry, as the record check in
    // FirstInstallWritesExecutableAndRecord shows.
    std::string hashOf(std::string_view bytes) { return *contentHash(bytes); }
    // Puts a different installed executable in place. An empty recordVersion leaves the record
    // file as it is, and callers remove it first. matchingHash false records the hash of other
    // bytes, so the record does not describe the installed file.
    void installOther(std::string_view bytes, std::string_view recordVersion, bool matchingHash = true) {
        put(t.p.appExe, bytes);
        if (recordVersion.empty()) return;
        const std::string hash = matchingHash ? hashOf(bytes) : hashOf("something else");
        put(t.p.versionFile, std::string(recordVersion) + "\n" + hash + "\n");
    }
    // The record installSelf writes for this build is the version line, then the download's hash,
    // each followed by a newline.
    std::string ownRecord() { return std::string(kLauncherVersion) + "\n" + hashOf(content(download)) + "\n"; }
};

TEST_F(InstallCase, FirstInstallWritesExecutableAndRecord) {
    base::Result<bool> r = installSelf(t.p, download);
    ASSERT_TRUE(r) << r.error().message();
    // A true result means the executable and record were written.
    EXPECT_TRUE(*r);
    EXPECT_EQ(content(t.p.appExe), "this launcher's bytes");
    EXPECT_EQ(content(t.p.versionFile), ownRecord());
}

TEST_F(InstallCase, SameBuildTwiceWritesNothing) {
    ASSERT_TRUE(installSelf(t.p, download));
    // A valid record with extra white space: a rewrite would show as the plain form.
    const std::string spaced = " " + std::string(kLauncherVersion) + " \r\n\t" + hashOf(content(download)) + "\n\n";
    put(t.p.versionFile, spaced);
    base::Result<bool> r = installSelf(t.p, download);
    ASSERT_TRUE(r) << r.error().message();
    // False means nothing was replaced. The record checks out despite the white space, so it is
    // not rewritten either.
    EXPECT_FALSE(*r);
    EXPECT_EQ(content(t.p.versionFile), spaced);
    EXPECT_EQ(content(t.p.appExe), content(download));
    // A no-op install logs nothing.
    EXPECT_FALSE(exists(t.p.launcherLog)) << content(t.p.launcherLog);
}

// The same bytes installed with a record that is missing, damaged or stale:
// nothing is replaced, the record is written afresh.
TEST_F(InstallCase, IdenticalCopyGetsItsRecordBack) {
    const std::string good = ownRecord();
    const std::string records[] = {
        "",  // no record
        "garbage",
        std::string(kLauncherVersion) + "\n" + hashOf("other") + "\n",            // other hash
        "20250101-windows-gui-v1.0.0\n" + hashOf(content(download)) + "\n",       // other version
        good + "third line\n",
    };
    for (const std::string& rec : records) {
        // The installed executable is reset to bytes identical to the download in every round.
        put(t.p.appExe, content(download));
        // An empty entry means no record at all: the file is removed rather than written empty.
        if (rec.empty()) (void)base::removeFile(t.p.versionFile);
        else put(t.p.versionFile, rec);
        base::Result<bool> r = installSelf(t.p, download);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(*r) << rec;
        // Whatever the old record said, even another version, identical bytes get this build's
        // record written afresh.
        EXPECT_EQ(content(t.p.versionFile), good) << rec;
    }
}

TEST_F(InstallCase, DifferentInstalledCopyByRecord) {
    // The second case has the oldest date, yet it counts as newer. Versions compare by the numbers
    // after v, part by part, so 10 beats a single digit where plain text order would not.
    const struct {
        const char* name;
        const char* recordVersion;  // "" = no record
        bool matchingHash;
        bool wantReplaced;
        bool wantUnverified;
    } cases[] = {
        {"newer installed copy stays", "20261201-windows-gui-v2.1.0", true, false, false},
        {"newer by number, not text", "20200101-windows-gui-v2.0.10", true, false, false},
        {"same version, other bytes", "20261105-windows-gui-v2.0.0", true, true, false},
        {"older installed copy", "20251001-windows-gui-v1.10.9", true, true, false},
        {"no record", "", true, false, true},
        {"record of other bytes", "20261201-windows-gui-v2.1.0", false, false, true},
        {"record without a version", "windows-gui", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)base::removeFile(t.p.versionFile);
        (void)base::removeFile(t.p.launcherLog);
        installOther("an installed launcher", c.recordVersion, c.matchingHash);
        const std::string recordBefore = content(t.p.versionFile);
        base::Result<bool> r = installSelf(t.p, download);
        // For an unverified install, installSelf fails with errUnverifiedInstall and leaves both
        // the executable and the record exactly as they were.
        if (c.wantUnverified) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(errUnverifiedInstall()));
            EXPECT_EQ(content(t.p.appExe), "an installed launcher");
            EXPECT_EQ(content(t.p.versionFile), recordBefore);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.wantReplaced);
        // A replaced copy carries this build's bytes and record. A newer copy is kept untouched,
        // and the log names both versions.
        if (c.wantReplaced) {
            EXPECT_EQ(content(t.p.appExe), content(download));
            EXPECT_EQ(content(t.p.versionFile), ownRecord());
        } else {
            EXPECT_EQ(content(t.p.appExe), "an installed launcher");
            EXPECT_EQ(content(t.p.versionFile), recordBefore);
            const std::string log = content(t.p.launcherLog);
            EXPECT_NE(log.find(base::format("已安装的版本 %s 比这份（%s）新，不覆盖，直接打开已安装的版本",
                                            c.recordVersion, kLauncherVersion)),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(InstallCase, UnverifiedInstallText) {
    // The whole message is pinned, including %LOCALAPPDATA%, which stays in the text as written.
    EXPECT_EQ(errUnverifiedInstall().message(),
              "已安装的程序无法核验版本（版本记录缺失、损坏，或与已安装的文件对不上）。为避免被旧包或来路不明的文件覆盖，"
              "没有做任何改动。\n\n如需重装：先在运行中的窗口点“停止并退出”，再删除文件夹 "
              "%LOCALAPPDATA%\\Vantral\\app，然后重新打开。");
}

TEST_F(InstallCase, Failures) {
    // The running executable cannot be read.
    base::Result<bool> r = installSelf(t.p, base::joinPath(t.tmp.path, "missing.exe"));
    ASSERT_FALSE(r);
    // A missing download gives a not-exist error before anything is installed.
    EXPECT_TRUE(base::isNotExist(r.error())) << r.error().message();
    EXPECT_FALSE(exists(t.p.appExe));

    // The record cannot be written after the executable was: wrapped.
    blockFile(t, t.p.versionFile);
    // The download is readable now, so the executable is written; only the record write fails.
    r = installSelf(t.p, download);
    ASSERT_FALSE(r);
    // rfind with position 0 checks that the message starts with the prefix, with the wrapped cause
    // following it.
    EXPECT_EQ(r.error().message().rfind("写入版本记录失败：", 0), 0u) << r.error().message();
}

TEST_F(InstallCase, InstalledLinkIsRefused) {
    const std::string target = base::joinPath(t.tmp.path, "elsewhere.exe");
    put(target, "not the launcher");
    const std::string why = testutil::makeLink(target, t.p.appExe, false);
    // Systems that cannot make links skip this test rather than fail it.
    if (!why.empty()) GTEST_SKIP() << why;
    base::Result<bool> r = installSelf(t.p, download);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("是链接或重解析点，已拒绝使用"), std::string::npos) << r.error().message();
    // The link's target keeps its bytes, since installSelf refuses before writing through the
    // link.
    EXPECT_EQ(content(target), "not the launcher");
}

TEST(LauncherView, ScaledLayout) {
    const struct {
        int units;
        double scale;
        int want;
    } cases[] = {
        {520, 1.0, 520}, {520, 1.5, 780}, {410, 1.5, 615}, {140, 1.5, 210}, {36, 1.5, 54},
        {30, 1.5, 45},   {240, 1.5, 360}, {1, 1.5, 2},     {3, 1.25, 4},    {5, 1.25, 6},
        {22, 1.75, 39},  {460, 2.0, 920},
    };
    // Results round to the nearest whole number, halves upward. For example, 1 × 1.5 = 1.5 gives
    // 2, 3 × 1.25 = 3.75 gives 4, 5 × 1.25 = 6.25 gives 6, and 22 × 1.75 = 38.5 gives 39.
    for (const auto& c : cases) EXPECT_EQ(scaled(c.units, c.scale), c.want) << c.units << " at " << c.scale;
}

TEST(LauncherView, FontHeights) {
    const struct {
        FontRole role;
        int dpi;
        int want;
    } cases[] = {
        {FontRole::body, 96, -13}, {FontRole::body, 144, -20}, {FontRole::title, 96, -27},
        {FontRole::code, 96, -40}, {FontRole::note, 96, -12},  {FontRole::note, 120, -15},
    };
    // Heights are negative and grow with dpi: body is -13 at 96 and -20 at 144, and note is -12 at
    // 96 and -15 at 120.
    for (const auto& c : cases) EXPECT_EQ(fontHeight(fontSpec(c.role).points, c.dpi), c.want);
    EXPECT_EQ(fontSpec(FontRole::code).face, "Consolas");
    EXPECT_TRUE(fontSpec(FontRole::title).bold);
    EXPECT_FALSE(fontSpec(FontRole::note).bold);
}

TEST(LauncherView, CenteredOrigin) {
    // The origin is the area's origin plus half the leftover size. For x, (1280 - 526) / 2 = 377.
    // For y, (800 - 439) / 2 = 180.5, which truncates to 180.
    EXPECT_EQ(centeredOrigin(0, 0, 1280, 800, 526, 439).x, 377);
    EXPECT_EQ(centeredOrigin(0, 0, 1280, 800, 526, 439).y, 180);
    // A second monitor left of the first: negative coordinates divide towards zero.
    EXPECT_EQ(centeredOrigin(-1920, 0, 1920, 1040, 527, 440).x, -1920 + 696);
    // A window larger than its area gets an origin before the area, with no clamping. (300 - 501)
    // / 2 = -100.5 truncates toward zero to -100, so x is 0 and y is 50 - 100 = -50.
    EXPECT_EQ(centeredOrigin(100, 50, 300, 200, 501, 401).x, 100 + (300 - 501) / 2);
    EXPECT_EQ(centeredOrigin(100, 50, 300, 200, 501, 401).y, 50 - 100);
}

TEST(LauncherView, StateTable) {
    using clientstate::Phase;
    const struct {
        Phase phase;
        const char* code;
        bool running;
        const char* wantCode;
        bool wantCopy;
    } cases[] = {
        {Phase::Connecting, "", true, "等待连接", false},
        {Phase::Reconnecting, "", true, "等待连接", false},
        {Phase::Online, "AB12-CD34", true, "AB12-CD34", true},
        {Phase::Online, "", true, "等待连接", false},
        {Phase::Conflict, "", false, "已有协助在运行", false},
        {Phase::Stopped, "", false, "已停止", false},
        {Phase::Failed, "", false, "未连接", false},
        {Phase::Failed, "AB12-CD34", false, "AB12-CD34", false},
    };
    // Connecting, reconnecting, and online without a code all show the waiting text. Copy is
    // enabled only when online with a code. A failed phase still shows its code but cannot copy
    // it. Reconnect is enabled exactly when not running, and the status text passes through
    // unchanged.
    for (const auto& c : cases) {
        const View v = viewOf(c.phase, c.code, "a message", c.running);
        EXPECT_EQ(v.code, c.wantCode) << static_cast<int>(c.phase);
        EXPECT_EQ(v.status, "a message");
        EXPECT_EQ(v.copyEnabled, c.wantCopy) << static_cast<int>(c.phase);
        EXPECT_EQ(v.reconnectEnabled, !c.running);
    }
}

TEST(LauncherView, FixedTexts) {
    const std::string_view m = manifestText();
    // The manifest is pinned by its size and shape: 372 bytes across six lines, five newlines with
    // none at the end.
    EXPECT_EQ(m.size(), 372u);
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 5);
    EXPECT_NE(m.back(), '\n');
    EXPECT_NE(m.find("publicKeyToken=\"6595b64144ccf1df\""), std::string_view::npos);

    const std::string note = noteText();
    EXPECT_EQ(note.rfind("安装位置：%LOCALAPPDATA%\\Vantral。", 0), 0u) << note;
    EXPECT_TRUE(note.ends_with(std::string("协助码立即失效。\n版本 ") + std::string(kLauncherVersion))) << note;

    // These are the expected ids in kLayout order; rows without a command id hold 0.
    const int ids[] = {0, 0, 0, 0, kIdCopy, kIdReconnect, kIdStop, kIdLogin, 0};
    for (int i = 0; i < kControlCount; ++i) EXPECT_EQ(kLayout[i].id, ids[i]) << i;
    // x plus width gives a row's right edge.
    EXPECT_EQ(kLayout[kCopyRow].x + kLayout[kCopyRow].width, 170);
    EXPECT_EQ(kLayout[kStopRow].x + kLayout[kStopRow].width, 490);
}

// What the system's answers about the instance mutex mean; access denied is a
// launcher running with other rights (elevated), never a fatal error.
TEST(LauncherInstance, MutexAnswers) {
    // openAnswer reads a handle, or access denied without one, as exists, and any other failure as
    // absent. createAnswer reads a handle as created unless the error says it already existed.
    // Access denied is also exists, and other failures are failed.
    constexpr std::uint32_t kNone = 0, kFileNotFound = 2, kAccessDenied = 5, kAlreadyExists = 183, kNoMemory = 8;
    struct {
        bool handle;
        std::uint32_t error;
        mutexAnswer open, create;
    } cases[] = {
        {true, kNone, mutexAnswer::exists, mutexAnswer::created},
        {true, kAlreadyExists, mutexAnswer::exists, mutexAnswer::exists},
        {false, kFileNotFound, mutexAnswer::absent, mutexAnswer::failed},
        {false, kAccessDenied, mutexAnswer::exists, mutexAnswer::exists},
        {false, kNoMemory, mutexAnswer::absent, mutexAnswer::failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(openAnswer(c.handle, c.error), c.open) << c.handle << " " << c.error;
        EXPECT_EQ(createAnswer(c.handle, c.error), c.create) << c.handle << " " << c.error;
    }
}

#ifdef _WIN32
// A launcher started elevated holds the instance mutex under a security
// descriptor that a normal start may not open: that start sees a running
// launcher, and creating the mutex reports it as existing, not as a failure.
TEST(LauncherInstance, MutexWithoutAccessCountsAsRunning) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The descriptor's only entry denies all access to everyone, so an ordinary open of this mutex
    // is refused.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const std::wstring name(kInstanceMutex);
    base::UniqueHandle held(CreateMutexW(&sa, FALSE, name.c_str()));
    // The descriptor is only needed while the mutex is created, so it is freed right after.
    LocalFree(sd);
    ASSERT_TRUE(held) << GetLastError();
    base::UniqueHandle probe(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    // Where the system lets the open succeed anyway, the situation under test cannot be built, so
    // the test is skipped.
    if (probe || GetLastError() != ERROR_ACCESS_DENIED)
        GTEST_SKIP() << "this system opens a mutex its descriptor denies (error " << GetLastError() << ")";

    EXPECT_TRUE(peerRunning());
    base::Result<instanceMutex> m = createInstanceMutex();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->alreadyExists);
    // The mutex exists, but this start gets no handle to it.
    EXPECT_FALSE(m->handle);
}

// Copies started at once take turns: a second one waits for the holder and
// gets the lock once the holder lets go; a holder that died leaves it free.
TEST(LauncherInstance, InstallLockTakesTurns) {
    // A zero wait takes the lock only if it is free at that moment.
    installLock first = installLock::acquire(std::chrono::milliseconds(0));
    ASSERT_TRUE(first.held());
    std::atomic<bool> second{false};
    std::thread other([&] {
        installLock lock = installLock::acquire(std::chrono::seconds(30));
        second = lock.held();
    });
    // 200 ms gives the other thread time to block in acquire. If the flag were already set, that
    // thread took the lock without waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second.load()) << "the second copy did not wait for the first";
    { installLock done = std::move(first); }
    other.join();
    EXPECT_TRUE(second.load());

    // Held elsewhere beyond the wait: the start goes on without the lock.
    std::atomic<bool> ready{false}, acquired{false}, release{false};
    std::thread holder([&] {
        installLock lock = installLock::acquire(std::chrono::seconds(30));
        acquired = lock.held();
        ready = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(acquired.load());
    // A 50 ms wait against a lock held longer returns a lock that is not held, instead of
    // blocking.
    installLock late = installLock::acquire(std::chrono::milliseconds(50));
    EXPECT_FALSE(late.held());
    release = true;
    holder.join();
}
#endif

}  // namespace
}  // namespace vantral::launcher::app
