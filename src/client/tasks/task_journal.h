// The task journal: the durable record of every structured task the client
// has accepted, one small JSON file per task in the directory "tasks" under
// the task data directory, replaced atomically at each change of state.
//
// Files in the journal directory:
//   <task id>.json                     the record of that task
//   .task-<random>.tmp                 a record being written (never survives a save)
//   <record file>.corrupt-<UTC stamp>  a record that could not be read, moved aside;
//                                      exactly "<valid id>.json.corrupt-<8 digits>T<6 digits>"
//                                      (an id may itself contain ".json.corrupt-")
//
// The journal has no lock of its own: it is opened before the task manager
// exists and every save afterwards is made under the task manager's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vantral::client {

// Wall-clock time of a record, to the nanosecond.
using taskTime = base::WallTime;

// A task's status in the journal. Only accepted and running are unsettled.
// The texts ("accepted", "running", "succeeded", "failed", "cancelled",
// "timed_out", "unknown") appear only where a record is read or written and
// where a message is built.
enum class taskStatus : std::uint8_t { accepted, running, succeeded, failed, cancelled, timedOut, unknown };

// The status's text ("timed_out" for timedOut ...).
std::string_view taskStatusText(taskStatus status);
// The status a text names (exactly: the texts are lower case); nothing for any
// other text.
std::optional<taskStatus> parseTaskStatus(std::string_view text);
// succeeded, failed, cancelled, timedOut or unknown.
bool settledTaskStatus(taskStatus status);

// One task's state; JSON keys in this order. A status text the journal does
// not know (or none) reads as accepted: an end never confirmed, which opening
// the journal turns into unknown.
struct clientTaskRecord {
    std::string TaskID;                        // "taskId"; also the file name
    std::string PayloadHash;                   // "payloadHash"
    taskStatus Status = taskStatus::accepted;  // "status", as taskStatusText
    std::optional<std::int64_t> ExitCode;      // "exitCode", left out when absent
    std::string Error;                         // "error", left out when empty
    taskTime UpdatedAt{};                      // "updatedAt", base::formatRFC3339 (the local offset)

    bool operator==(const clientTaskRecord&) const = default;
};

// The journal's own error; decoding and validation failures wrap it
// ("corrupt client task record: decode: ...", "...: invalid fields").
const base::Error& errCorruptClientTaskRecord();
// Returned by Save for a record that fails validation.
const base::Error& errInvalidClientTaskRecord();

// "^task-[A-Za-z0-9._-]{1,120}$"
bool validClientTaskID(std::string_view id);
// Exactly 64 characters 0-9, A-F, a-f.
bool validPayloadHash(std::string_view hash);

// The record's file text: compact JSON ("<", ">", "&" escaped) and a line feed.
std::string encodeClientTaskRecord(const clientTaskRecord& record);
// Decodes a record file's text (no validation); unknown keys are ignored.
base::Result<clientTaskRecord> decodeClientTaskRecord(std::string_view text);

class clientTaskStore {
public:
    clientTaskStore() = default;
    explicit clientTaskStore(std::string dir) : dir_(std::move(dir)) {}

    // Validates the record and replaces its file atomically and durably
    // (base::writeFileDurably; temporary files ".task-<random>.tmp"). A save
    // that fails leaves the previous file untouched. Once the new file has
    // replaced it the save has happened: a directory sync that fails after
    // that is logged, not returned.
    base::Error Save(const clientTaskRecord& record) const;

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

struct openedClientTaskStore {
    clientTaskStore store;
    std::map<std::string, clientTaskRecord> records;  // by task id
};

// What a task id finds among the records. Ids that differ only in ASCII
// letter case name one file on a case-insensitive file system (NTFS, and
// any such file system on Linux), where the later record would overwrite
// the earlier one; a record whose id differs from the asked one only in
// letter case therefore stands in its way on every system, so that the
// client behaves the same everywhere and a journal copied between machines
// stays safe.
struct clientTaskLookup {
    clientTaskRecord* exact = nullptr;              // the record of exactly this id
    const clientTaskRecord* caseVariant = nullptr;  // else one whose id differs only in letter case
};
clientTaskLookup findClientTaskRecord(std::map<std::string, clientTaskRecord>& records, std::string_view id);

// Opens the journal under the task data directory: creates "tasks" (0700) if
// needed, reads every record, quarantines corrupt files and turns records of
// tasks that were still unsettled into "unknown" ones.
base::Result<openedClientTaskStore> openClientTaskStore(std::string_view taskDataDir, taskTime now);

// Reads and validates one record file (the name must be its task id + ".json").
base::Result<clientTaskRecord> readClientTaskRecord(std::string_view dir, std::string_view name);

// Moves a corrupt file aside to "<name>.corrupt-<UTC stamp of now>"; a failure
// is logged and the file stays.
void quarantineClientTaskFile(std::string_view dir, std::string_view name, taskTime now);

}  // namespace vantral::client
