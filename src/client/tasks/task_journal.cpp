#include "client/tasks/task_journal.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace vantral::client {
namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kCorruptMarker = ".json.corrupt-";
constexpr std::string_view kUnreadable = "task journal record is unreadable";
constexpr std::string_view kRestarted = "client restarted before terminal state was confirmed";

struct statusName {
    taskStatus status;
    std::string_view text;
};
// The one table of the status texts, those of the record files and messages.
constexpr statusName kStatusNames[] = {
    {taskStatus::accepted, "accepted"},   {taskStatus::running, "running"},     {taskStatus::succeeded, "succeeded"},
    {taskStatus::failed, "failed"},       {taskStatus::cancelled, "cancelled"}, {taskStatus::timedOut, "timed_out"},
    {taskStatus::unknown, "unknown"},
};

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "20260302T083000": the UTC stamp of a quarantined file.
std::string utcStamp(taskTime t) {
    const base::CivilTime c = base::civilTime(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02u", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

// The task id of a quarantined copy, whose name is exactly
// "<valid id>.json.corrupt-<8 digits>T<6 digits>"; nothing for any other
// name (a valid id may itself contain ".json.corrupt-").
std::optional<std::string_view> quarantinedTaskID(std::string_view name) {
    constexpr std::string_view stampShape = "dddddddd" "T" "dddddd";
    if (name.size() < kCorruptMarker.size() + stampShape.size()) return std::nullopt;
    const std::string_view stamp = name.substr(name.size() - stampShape.size());
    for (std::size_t i = 0; i < stampShape.size(); ++i) {
        const bool ok = stampShape[i] == 'd' ? stamp[i] >= '0' && stamp[i] <= '9' : stamp[i] == stampShape[i];
        if (!ok) return std::nullopt;
    }
    const std::string_view rest = name.substr(0, name.size() - stampShape.size());
    if (!endsWith(rest, kCorruptMarker)) return std::nullopt;
    const std::string_view id = rest.substr(0, rest.size() - kCorruptMarker.size());
    if (!validClientTaskID(id)) return std::nullopt;
    return id;
}

clientTaskRecord unreadableRecord(std::string id, taskTime now) {
    clientTaskRecord r;
    r.TaskID = std::move(id);
    r.Status = taskStatus::unknown;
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
            else if (base::equalFoldASCII(key, "status")) status(r.Status);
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

    // A text the journal does not know reads as accepted (see clientTaskRecord).
    void status(taskStatus& field) {
        if (json_.peek() != Kind::string) {
            std::string ignored;
            text(ignored, "status");  // null changes nothing; any other kind is a mismatch
            return;
        }
        std::string_view value;
        if (json_.readString(value)) field = parseTaskStatus(value).value_or(taskStatus::accepted);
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
            base::Result<taskTime> t = base::parseRFC3339(value);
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

std::string_view taskStatusText(taskStatus status) {
    for (const statusName& n : kStatusNames) {
        if (n.status == status) return n.text;
    }
    return {};
}

std::optional<taskStatus> parseTaskStatus(std::string_view text) {
    for (const statusName& n : kStatusNames) {
        if (n.text == text) return n.status;
    }
    return std::nullopt;
}

bool settledTaskStatus(taskStatus status) {
    return status != taskStatus::accepted && status != taskStatus::running;
}

std::string encodeClientTaskRecord(const clientTaskRecord& r) {
    std::string out = "{\"taskId\":";
    protocol::appendJSONString(out, r.TaskID);
    out += ",\"payloadHash\":";
    protocol::appendJSONString(out, r.PayloadHash);
    out += ",\"status\":";
    protocol::appendJSONString(out, taskStatusText(r.Status));
    if (r.ExitCode) {
        out += ",\"exitCode\":";
        out += std::to_string(*r.ExitCode);
    }
    if (!r.Error.empty()) {
        out += ",\"error\":";
        protocol::appendJSONString(out, r.Error);
    }
    out += ",\"updatedAt\":";
    protocol::appendJSONString(out, base::formatRFC3339(r.UpdatedAt));
    out += "}\n";
    return out;
}

base::Result<clientTaskRecord> decodeClientTaskRecord(std::string_view text) { return recordReader(text).read(); }

base::Error clientTaskStore::Save(const clientTaskRecord& record) const {
    if (!validRecord(record)) return errInvalidClientTaskRecord();
    const std::string data = encodeClientTaskRecord(record);

    const std::string target = base::joinPath(dir_, record.TaskID + std::string(kRecordSuffix));
    const base::DurableWrite written = base::writeFileDurably(target, data, 0600, ".task-");
    if (written.err) return written.err;
    // The new record is in place and is what the next open reads: the save
    // has happened, and the replies built on it must not depend on the sync.
    if (written.syncErr) {
        base::logPrintf("结构化任务记录 %s 已保存，但目录未能同步到磁盘：%v", base::baseName(target), written.syncErr);
    }
    return {};
}

clientTaskLookup findClientTaskRecord(std::map<std::string, clientTaskRecord>& records, std::string_view id) {
    clientTaskLookup found;
    if (auto it = records.find(std::string(id)); it != records.end()) {
        found.exact = &it->second;
        return found;
    }
    for (const auto& [other, record] : records) {
        if (base::equalFoldASCII(other, id)) {
            found.caseVariant = &record;
            break;
        }
    }
    return found;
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

    base::Result<std::vector<base::DirEntry>> entries = base::listDir(dir);
    if (!entries) return base::fail(entries.error());
    std::sort(entries->begin(), entries->end(),
              [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });

    openedClientTaskStore out{clientTaskStore(dir), {}};
    auto& records = out.records;
    for (const base::DirEntry& entry : *entries) {
        if (entry.isDir) continue;
        const std::string& name = entry.name;

        if (const std::optional<std::string_view> copyOf = quarantinedTaskID(name)) {
            const std::string id(*copyOf);
            if (!records.contains(id)) records[id] = unreadableRecord(id, now);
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
            r->Status = taskStatus::unknown;
            r->Error = std::string(kRestarted);
            r->UpdatedAt = now;
            if (base::Error e = out.store.Save(*r)) base::logPrintf("结构化任务记录 %s 无法改写为 unknown：%v", name, e);
        }
        records[r->TaskID] = std::move(*r);
    }
    return out;
}

}  // namespace vantral::client
