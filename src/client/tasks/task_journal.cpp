#include "client/tasks/task_journal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/random.h"
#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace vantral::client {
namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kCorruptMarker = ".json.corrupt-";
constexpr std::string_view kUnreadable = "task journal record is unreadable";
constexpr std::string_view kRestarted = "client restarted before terminal state was confirmed";

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}


// Splits a time into whole seconds since 1970 (rounded down) and nanoseconds.
void splitTime(taskTime t, std::int64_t& secs, std::int64_t& nanos) {
    const std::int64_t ns = t.time_since_epoch().count();
    secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
}

struct civilTime {
    int year;
    unsigned month, day, hour, minute, second;
};

civilTime civilOf(std::int64_t secs) {
    std::int64_t dayCount = secs / 86400;
    std::int64_t rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --dayCount;
    }
    const std::chrono::year_month_day ymd{std::chrono::sys_days{days{dayCount}}};
    return civilTime{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), static_cast<unsigned>(rest / 3600),
                     static_cast<unsigned>(rest % 3600 / 60), static_cast<unsigned>(rest % 60)};
}

// "20260302T083000": the UTC stamp of a quarantined file.
std::string utcStamp(taskTime t) {
    std::int64_t secs, nanos;
    splitTime(t, secs, nanos);
    const civilTime c = civilOf(secs);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02u", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

clientTaskRecord unreadableRecord(std::string id, taskTime now) {
    clientTaskRecord r;
    r.TaskID = std::move(id);
    r.Status = std::string(kTaskUnknown);
    r.Error = std::string(kUnreadable);
    r.UpdatedAt = now;
    return r;
}

// The reader of a record file, in the manner of the message decoder: keys
// matched without regard to ASCII letter case (a repeated key: the last one
// wins), unknown keys skipped, null leaves a field as it is (and unsets the
// exit code). A value that does not fit its field is remembered and the text
// still read to its end, so that a syntax error anywhere takes precedence.
class recordReader {
public:
    explicit recordReader(std::string_view text) : json_(text) {}

    base::Result<clientTaskRecord> read() {
        clientTaskRecord r;
        using Kind = protocol::JSONReader::Kind;
        switch (json_.peek()) {
        case Kind::object:
            members(r);
            break;
        case Kind::null:
            json_.readNull();
            break;
        default:
            mismatch("", "main.clientTaskRecord");
        }
        json_.finish();
        if (json_.failed()) return base::fail(json_.error());
        if (fieldError_) return base::fail(fieldError_);
        return r;
    }

private:
    using Kind = protocol::JSONReader::Kind;

    void members(clientTaskRecord& r) {
        if (!json_.enterObject()) return;
        std::string_view key;
        while (json_.nextMember(key)) {
            if (base::equalFoldASCII(key, "taskId")) text(r.TaskID, "taskId");
            else if (base::equalFoldASCII(key, "payloadHash")) text(r.PayloadHash, "payloadHash");
            else if (base::equalFoldASCII(key, "status")) text(r.Status, "status");
            else if (base::equalFoldASCII(key, "exitCode")) exitCode(r.ExitCode);
            else if (base::equalFoldASCII(key, "error")) text(r.Error, "error");
            else if (base::equalFoldASCII(key, "updatedAt")) time(r.UpdatedAt);
            else json_.skipValue();
        }
    }

    void text(std::string& field, std::string_view name) {
        const Kind kind = json_.peek();
        std::string_view value;
        if (kind == Kind::null) {
            json_.readNull();
        } else if (kind != Kind::string) {
            mismatch(name, "string");
        } else if (json_.readString(value)) {
            field.assign(value);
        }
    }

    void exitCode(std::optional<std::int64_t>& field) {
        const Kind kind = json_.peek();
        std::string_view literal;
        if (kind == Kind::null) {
            json_.readNull();
            field.reset();
        } else if (kind != Kind::number) {
            mismatch("exitCode", "int");
        } else if (json_.readNumber(literal)) {
            std::int64_t v = 0;
            const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
            if (ec == std::errc() && end == literal.data() + literal.size()) {
                field = v;
            } else {
                remember(base::Errorf("json: cannot unmarshal number %s into Go struct field clientTaskRecord.exitCode "
                                      "of type int",
                                      literal));
            }
        }
    }

    void time(taskTime& field) {
        const Kind kind = json_.peek();
        std::string_view value;
        if (kind == Kind::null) {
            json_.readNull();
        } else if (kind != Kind::string) {
            json_.skipValue();
            remember(base::Error::New("Time.UnmarshalJSON: input is not a JSON string"));
        } else if (json_.readString(value)) {
            base::Result<taskTime> t = parseTaskTime(value);
            if (t) field = *t;
            else remember(t.error());
        }
    }

    void mismatch(std::string_view field, std::string_view type) {
        const Kind kind = json_.peek();
        std::string_view what = "value";
        switch (kind) {
        case Kind::object: what = "object"; break;
        case Kind::array: what = "array"; break;
        case Kind::string: what = "string"; break;
        case Kind::number: what = "number"; break;
        case Kind::boolean: what = "bool"; break;
        default: break;
        }
        if (kind != Kind::invalid) {
            if (field.empty()) {
                remember(base::Errorf("json: cannot unmarshal %s into Go value of type %s", what, type));
            } else {
                remember(base::Errorf("json: cannot unmarshal %s into Go struct field clientTaskRecord.%s of type %s",
                                      what, field, type));
            }
        }
        json_.skipValue();
    }

    void remember(base::Error err) {
        if (!fieldError_) fieldError_ = std::move(err);
    }

    protocol::JSONReader json_;
    base::Error fieldError_;
};

// Reads `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool validRecord(const clientTaskRecord& r) { return validClientTaskID(r.TaskID) && validPayloadHash(r.PayloadHash); }

}  // namespace

const base::Error& errCorruptClientTaskRecord() {
    static const base::Error e = base::Error::New("corrupt client task record");
    return e;
}

const base::Error& errInvalidClientTaskRecord() {
    static const base::Error e = base::Error::New("invalid client task record");
    return e;
}

bool validClientTaskID(std::string_view id) {
    constexpr std::string_view prefix = "task-";
    if (id.size() <= prefix.size() || id.size() > prefix.size() + 120 || id.substr(0, prefix.size()) != prefix)
        return false;
    for (char c : id.substr(prefix.size())) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool validPayloadHash(std::string_view hash) {
    if (hash.size() != 64) return false;
    for (char c : hash) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

bool settledTaskStatus(std::string_view status) {
    return status == kTaskSucceeded || status == kTaskFailed || status == kTaskCancelled || status == kTaskTimedOut ||
           status == kTaskUnknown;
}

std::string formatTaskTime(taskTime t) {
    std::int64_t secs, nanos;
    splitTime(t, secs, nanos);
    const std::int32_t offset = localUTCOffsetSeconds(secs);
    const civilTime c = civilOf(secs + offset);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    std::string out = buf;
    if (nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    if (offset == 0) {
        out += 'Z';
    } else {
        const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
        out += buf;
    }
    return out;
}

base::Result<taskTime> parseTaskTime(std::string_view s) {
    const auto bad = [&] { return base::fail(base::Errorf("parsing time %q: not an RFC 3339 date-time", s)); };
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return bad();
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return bad();
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return bad();
        offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
        return base::fail(base::Errorf("parsing time %q: a field is out of range", s));
    }
    const std::int64_t secs = static_cast<std::int64_t>(std::chrono::sys_days{ymd}.time_since_epoch().count()) * 86400 +
                              hour * 3600 + minute * 60 + second - offset;
    // The range of nanosecond time points: about the years 1678 to 2261.
    constexpr std::int64_t limit = INT64_MAX / 1'000'000'000 - 1;
    if (secs > limit || secs < -limit) return base::fail(base::Errorf("parsing time %q: year out of range", s));
    return taskTime{nanoseconds{secs * 1'000'000'000 + nanos}};
}

std::string encodeClientTaskRecord(const clientTaskRecord& r) {
    std::string out = "{\"taskId\":";
    protocol::appendJSONString(out, r.TaskID);
    out += ",\"payloadHash\":";
    protocol::appendJSONString(out, r.PayloadHash);
    out += ",\"status\":";
    protocol::appendJSONString(out, r.Status);
    if (r.ExitCode) {
        out += ",\"exitCode\":";
        out += std::to_string(*r.ExitCode);
    }
    if (!r.Error.empty()) {
        out += ",\"error\":";
        protocol::appendJSONString(out, r.Error);
    }
    out += ",\"updatedAt\":";
    protocol::appendJSONString(out, formatTaskTime(r.UpdatedAt));
    out += "}\n";
    return out;
}

base::Result<clientTaskRecord> decodeClientTaskRecord(std::string_view text) { return recordReader(text).read(); }

base::Error clientTaskStore::Save(const clientTaskRecord& record) const {
    if (!validRecord(record)) return errInvalidClientTaskRecord();
    const std::string data = encodeClientTaskRecord(record);

    std::string tmp;
    base::File file;
    for (int attempt = 0;; ++attempt) {
        std::array<std::uint8_t, 8> raw{};
        if (base::Error e = base::cryptoRandom(raw)) return e;
        tmp = base::joinPath(dir_, ".task-" + base::hexLower(raw) + ".tmp");
        base::Result<base::File> f =
            base::File::open(tmp, base::File::writeOnly | base::File::create | base::File::exclusive, 0600);
        if (f) {
            file = std::move(*f);
            break;
        }
        if (!base::isExist(f.error()) || attempt >= 100) return f.error();
    }
    // From here on the temporary file goes away on every way out; after the
    // move there is nothing left to remove.
    bool moved = false;
    struct cleanup {
        base::File& file;
        const std::string& path;
        const bool& moved;
        ~cleanup() {
            (void)file.close();
            if (!moved) (void)base::removeFile(path);
        }
    } guard{file, tmp, moved};

    if (base::Error e = base::chmodPath(tmp, 0600)) return e;
    if (base::Error e = file.write(data)) return e;
    if (base::Error e = file.sync()) return e;
    if (base::Error e = file.close()) return e;

    const std::string target = base::joinPath(dir_, record.TaskID + std::string(kRecordSuffix));
    if (base::Error e = replaceClientTaskFile(tmp, target)) return e;
    moved = true;
    return base::chmodPath(target, 0600);
}

base::Result<clientTaskRecord> readClientTaskRecord(std::string_view dir, std::string_view name) {
    base::Result<std::string> text = base::readFile(base::joinPath(dir, name));
    if (!text) return base::fail(text.error());
    base::Result<clientTaskRecord> r = decodeClientTaskRecord(*text);
    if (!r) return base::fail(base::Errorf("%w: decode: %v", errCorruptClientTaskRecord(), r.error()));
    if (!validRecord(*r) || name != r->TaskID + std::string(kRecordSuffix))
        return base::fail(base::Errorf("%w: invalid fields", errCorruptClientTaskRecord()));
    return r;
}

void quarantineClientTaskFile(std::string_view dir, std::string_view name, taskTime now) {
    const std::string from = base::joinPath(dir, name);
    const std::string to = from + ".corrupt-" + utcStamp(now);
    if (base::Error e = base::renamePath(from, to)) base::logPrintf("无法隔离损坏的结构化任务记录 %s：%v", name, e);
}

base::Result<openedClientTaskStore> openClientTaskStore(std::string_view taskDataDir, taskTime now) {
    const std::string dir = base::joinPath(taskDataDir, "tasks");
    if (base::Error e = base::mkdirAll(dir, 0700)) return base::fail(e);
    if (base::Error e = base::chmodPath(dir, 0700)) return base::fail(e);

    base::Result<std::vector<journalDirEntry>> entries = listJournalDir(dir);
    if (!entries) return base::fail(entries.error());
    std::sort(entries->begin(), entries->end(),
              [](const journalDirEntry& a, const journalDirEntry& b) { return a.name < b.name; });

    openedClientTaskStore out{clientTaskStore(dir), {}};
    auto& records = out.records;
    for (const journalDirEntry& entry : *entries) {
        if (entry.isDir) continue;
        const std::string& name = entry.name;

        if (const std::size_t at = name.find(kCorruptMarker); at != std::string::npos) {
            const std::string id = name.substr(0, at);
            if (validClientTaskID(id) && !records.contains(id)) records[id] = unreadableRecord(id, now);
            continue;
        }
        if (!endsWith(name, kRecordSuffix)) continue;

        base::Result<clientTaskRecord> r = readClientTaskRecord(dir, name);
        if (!r) {
            base::logPrintf("结构化任务记录 %s 无法读取，已跳过：%v", name, r.error());
            if (r.error().is(errCorruptClientTaskRecord())) quarantineClientTaskFile(dir, name, now);
            const std::string id = name.substr(0, name.size() - kRecordSuffix.size());
            if (validClientTaskID(id)) records[id] = unreadableRecord(id, now);
            continue;
        }
        if (!settledTaskStatus(r->Status)) {
            r->Status = std::string(kTaskUnknown);
            r->Error = std::string(kRestarted);
            r->UpdatedAt = now;
            if (base::Error e = out.store.Save(*r)) base::logPrintf("结构化任务记录 %s 无法改写为 unknown：%v", name, e);
        }
        records[r->TaskID] = std::move(*r);
    }
    return out;
}

}  // namespace vantral::client
