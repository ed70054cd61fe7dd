#include "client/console/log_file.h"

#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"

namespace vantral::client {
namespace {

class FileLogSink : public base::LogSink {
public:
    explicit FileLogSink(base::File f) : file_(std::move(f)) {}
    base::Error writeLine(std::string_view line) override {
        std::lock_guard lk(mu_);
        return file_.write(line);
    }

private:
    std::mutex mu_;
    base::File file_;
};

std::string copyName(std::string_view path, int n) { return base::format("%s.%d", path, n); }

}  // namespace

base::Error rotateLogFile(std::string_view path, std::int64_t limit, int copies) {
    if (limit <= 0 || copies <= 0) return {};
    auto info = base::statPath(path);
    if (!info) return base::isNotExist(info.error()) ? base::Error() : info.error();
    if (static_cast<std::int64_t>(info->size) < limit) return {};
    if (base::Error e = base::removeFile(copyName(path, copies)); e && !base::isNotExist(e)) return e;
    for (int n = copies - 1; n >= 1; --n) {
        if (base::Error e = base::renamePath(copyName(path, n), copyName(path, n + 1)); e && !base::isNotExist(e))
            return e;
    }
    return base::renamePath(path, copyName(path, 1));
}

base::Error setupLogFile(std::string_view rawPath) {
    const std::string path(base::trimSpace(rawPath));
    if (path.empty()) return {};
    if (base::Error e = base::mkdirAll(base::dirName(path), 0755)) return e;
    if (base::Error e = rotateLogFile(path, kLogRotateBytes, kLogCopies)) return e;
    auto file = base::File::open(path, base::File::writeOnly | base::File::create | base::File::append, 0644);
    if (!file) return file.error();
    base::setLogSink(base::fanOutLogSink({std::make_shared<FileLogSink>(std::move(*file)), base::stderrLogSink()}));
    return {};
}

}  // namespace vantral::client
