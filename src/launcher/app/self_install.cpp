/*
 * Decides whether this copy's bytes replace the installed executable. The installed file is
 * compared with its version record, so an unverified or newer install is left alone. Otherwise the
 * executable is written first and the record second.
 */
#include "launcher/app/self_install.h"

#include "base/format.h"
#include "base/fs.h"
#include "launcher/app/texts.h"
#include "launcher/launcher_log.h"
#include "launcher/safe_write.h"
#include "launcher/version.h"
#include "launcher/version_record.h"

namespace vantral::launcher::app {

const base::Error& errUnverifiedInstall() {
    static const base::Error err = base::Error::New(
        "已安装的程序无法核验版本（版本记录缺失、损坏，或与已安装的文件对不上）。为避免被旧包或来路不明的文件覆盖，"
        "没有做任何改动。\n\n如需重装：先在运行中的窗口点“停止并退出”，再删除文件夹 %LOCALAPPDATA%\\Vantral\\app，"
        "然后重新打开。");
    return err;
}

base::Result<bool> installSelf(const paths& p, std::string_view selfPath) {
    if (base::Error err = rejectReparse(p.appExe)) return base::fail(err);
    base::Result<std::string> self = base::readFile(selfPath);
    if (!self) return base::fail(self.error());

    base::Result<std::string> installed = base::readFile(p.appExe);
    if (installed) {
        base::Result<std::string> installedHash = contentHash(*installed);
        if (!installedHash) return base::fail(installedHash.error());
        const InstalledRecord record = readInstalledRecord(p);
        // With identical bytes there is nothing to copy, and only a stale record is refreshed. A
        // failure there is logged, not returned, so the caller still starts the installed copy.
        if (*installed == *self) {
            if (!record.valid || record.hash != *installedHash || record.version != kLauncherVersion) {
                if (base::Error err = writeInstalledRecord(p, *installed)) logf(p, kLogRecordRefreshFailed, err);
            }
            return false;
        }
        // A differing installed file must match its record's hash before its version is trusted;
        // otherwise nothing is written.
        if (!record.valid || record.hash != *installedHash) return base::fail(errUnverifiedInstall());
        // Equal versions fall through and overwrite.
        if (compareVersions(record.version, kLauncherVersion) > 0) {
            logf(p, kLogInstalledNewer, record.version, kLauncherVersion);
            return false;
        }
    }

    if (base::Error err = writeAtomic(p.appExe, *self)) return base::fail(err);
    if (base::Error err = writeInstalledRecord(p, *self)) return base::fail(base::Errorf("写入版本记录失败：%w", err));
    return true;
}

}  // namespace vantral::launcher::app
