/*
 * Prepares the client's executable and certificate bundle on disk. prepareCore picks the build for
 * the processor and names each file after a hash of its data. It writes both files through ensure,
 * then deletes older core and certificate files in the folder.
 */
#include "launcher/core/core_files.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "launcher/safe_write.h"

namespace vantral::launcher::core {

coreBuild chooseBuild(std::uint16_t processorArchitecture, const embeddedCore& embedded) {
    // Only the Intel value selects the 386 build; every other architecture gets amd64.
    if (processorArchitecture == kProcessorArchitectureIntel) return {"386", embedded.core386};
    return {"amd64", embedded.coreAmd64};
}

base::Result<std::string> shortHash(std::string_view data) {
    base::Result<base::Sha256Digest> digest = base::sha256(data);
    if (!digest) return base::fail(digest.error());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Keeps the first four digest bytes as eight lowercase hex digits, high nibble first: a byte
    // 0x3f becomes "3f".
    for (int i = 0; i < 4; ++i) {
        out.push_back(kHex[(*digest)[i] >> 4]);
        out.push_back(kHex[(*digest)[i] & 0x0f]);
    }
    return out;
}

std::string coreFileName(std::string_view arch, std::string_view hash) {
    // For example, arch "amd64" with hash "0a1b2c3d" gives "core-amd64-0a1b2c3d.exe".
    return "core-" + std::string(arch) + "-" + std::string(hash) + ".exe";
}

std::string caFileName(std::string_view hash) { return "ca-" + std::string(hash) + ".pem"; }

bool isStaleName(std::string_view name, std::string_view coreName, std::string_view caName) {
    // Only names with the core- or ca- prefix are candidates, and the two current names are always
    // kept.
    if (!name.starts_with("core-") && !name.starts_with("ca-")) return false;
    return name != coreName && name != caName;
}

void removeStale(std::string_view dir, std::string_view coreName, std::string_view caName) {
    base::Result<std::vector<base::DirEntry>> entries = base::listDir(dir);
    // Listing and removal failures are ignored, leaving those files in place.
    if (!entries) return;
    for (const base::DirEntry& e : *entries) {
        if (isStaleName(e.name, coreName, caName)) (void)base::removeFile(base::joinPath(dir, e.name));
    }
}

base::Result<coreSet> prepareCore(const paths& p, const embeddedCore& embedded) {
    return prepareCore(p, embedded, nativeProcessorArchitecture());
}

base::Result<coreSet> prepareCore(const paths& p, const embeddedCore& embedded,
                                  std::uint16_t processorArchitecture) {
    const coreBuild build = chooseBuild(processorArchitecture, embedded);
    base::Result<std::string> coreHash = shortHash(build.data);
    if (!coreHash) return base::fail(coreHash.error());
    base::Result<std::string> caHash = shortHash(embedded.caBundle);
    if (!caHash) return base::fail(caHash.error());
    const std::string coreName = coreFileName(build.arch, *coreHash);
    const std::string caName = caFileName(*caHash);

    coreSet set;
    set.corePath = base::joinPath(p.coreDir, coreName);
    set.caPath = base::joinPath(p.coreDir, caName);
    set.coreData = build.data;
    set.caData = embedded.caBundle;
    // Stale files are removed only after both current files were written, so a failed write keeps
    // the older ones.
    if (base::Error e = ensure(set)) return base::fail(e);
    removeStale(p.coreDir, coreName, caName);
    return set;
}

base::Error ensure(const coreSet& cores) {
    // The core folder lies in the install tree's root: that folder, too, may
    // have been replaced by a link since start-up (ensureFile checks the core
    // folder itself).
    if (base::Error e = rejectReparse(base::dirName(base::dirName(cores.corePath))))
        return base::Errorf("无法写入核心程序：%w", e);
    // Each failure gets a prefix naming which file could not be written.
    if (base::Error e = ensureFile(cores.corePath, cores.coreData)) return base::Errorf("无法写入核心程序：%w", e);
    if (base::Error e = ensureFile(cores.caPath, cores.caData)) return base::Errorf("无法写入证书文件：%w", e);
    return {};
}

}  // namespace vantral::launcher::core
