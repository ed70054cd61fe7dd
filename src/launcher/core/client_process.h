// The seam between the supervisor's decisions and the platform's way of
// running the client: a started client process with its two output streams,
// its end, and the job that holds it and everything it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/core/core_files.h"

namespace vantral::launcher::core {

enum class clientStream : int { out = 0, err = 1 };

// One running client. The supervisor calls terminate under its lock, release
// once under its lock when the client has ended, and the other operations
// from the start's own tasks (one reader per stream, one waiter).
class clientProcess {
public:
    virtual ~clientProcess() = default;
    // Reads what the client wrote to `stream`; 0 at the end of the stream or
    // after an error (the stream is then finished).
    virtual std::size_t read(clientStream stream, char* buf, std::size_t n) = 0;
    // Waits for the client process to end: 0, its exit status as a signed
    // 32-bit number, or -1 when the wait fails.
    virtual std::int32_t wait() = 0;
    // Ends every process still in the client's job (exit code 1).
    virtual void terminate() = 0;
    // Closes the read ends of both streams (after both readers have ended).
    virtual void closeStreams() = 0;
    // Closes the job and the lock handles of the core files.
    virtual void release() = 0;
};

// Starts a client from `cores` with `args` (after the program). On failure
// the text is the status message of the window ("无法启动核心程序：..."), and
// everything made on the way has been closed.
using clientStarter = std::function<std::expected<std::unique_ptr<clientProcess>, std::string>(
    const coreSet& cores, const std::vector<std::string>& args)>;

// The platform's starter (Windows: ensure, lock, a kill-on-close job, pipes,
// the process created suspended, verifyImage, assignment to the job and
// resumption). Elsewhere it fails every start.
clientStarter platformStarter();

}  // namespace vantral::launcher::core
