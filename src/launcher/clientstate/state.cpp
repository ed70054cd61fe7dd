/*
 * Turns the client's console output into the window state. Feed splits each stream's bytes into
 * lines, Consume matches each line against fixed markers and the assist-code pattern, and Finish
 * flushes a stream's last partial line. Exited sets the final phase from the exit code.
 */
#include "launcher/clientstate/state.h"

#include "base/format.h"

namespace vantral::launcher::clientstate {
namespace {

constexpr std::string_view kCodePrefix = "协助码：";

// The white space of the code pattern: space, tab, line feed, form feed,
// carriage return (not the vertical tab).
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only capitals and digits count, so a lowercase code does not match.
bool isCodeChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

std::string_view trimTrailingCR(std::string_view s) {
    while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string matchAssistCode(std::string_view line) {
    if (!line.starts_with(kCodePrefix)) return {};
    std::size_t i = kCodePrefix.size();
    while (i < line.size() && isPatternSpace(line[i])) ++i;
    // The white space never overlaps the code's characters, so the greedy
    // skip above is the only way the rest can match.
    const std::string_view code = line.substr(i, 9);
    // substr clamps at the end, so a line too short for nine characters fails the size check. For
    // example, "协助码： AB12-CD34 ok" yields "AB12-CD34".
    if (code.size() != 9 || code[4] != '-') return {};
    for (std::size_t k = 0; k < code.size(); ++k) {
        if (k != 4 && !isCodeChar(code[k])) return {};
    }
    return std::string(code);
}

State State::starting() {
    State s;
    s.Message = std::string(kConnectingMessage);
    return s;
}

void State::Feed(std::string_view bytes, std::string_view stream) {
    auto it = pending.find(stream);
    // Each stream keeps its own partial line, so interleaved stdout and stderr output never joins
    // halves of different lines.
    if (it == pending.end()) it = pending.emplace(std::string(stream), std::string()).first;
    std::string& buf = it->second;
    buf.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        Consume(trimTrailingCR(std::string_view(buf).substr(start, nl - start)));
    }
    // Keeps only the bytes after the last line feed for the next call.
    buf.erase(0, start);
    // An unterminated run over 64 KiB is dropped; the bytes after it, up to the next line feed,
    // are then read as a line of their own.
    if (buf.size() > kMaxPendingBytes) buf.clear();
}

void State::Finish(std::string_view stream) {
    auto it = pending.find(stream);
    if (it == pending.end()) return;
    const std::string rest = std::move(it->second);
    pending.erase(it);
    if (!rest.empty()) Consume(trimTrailingCR(rest));
}

void State::Consume(std::string_view line) {
    // Conflict is checked first and, once set, is not overwritten by the stop or registering
    // markers. An assist-code line still moves the phase to Online.
    if (contains(line, "已在运行") || contains(line, "设备标识已在线")) {
        Phase = clientstate::Phase::Conflict;
        Code.clear();
        Message = std::string(kConflictMessage);
        return;
    }
    if (contains(line, "client stopped:") || contains(line, "reconnecting in")) {
        if (Phase != clientstate::Phase::Conflict) {
            Phase = clientstate::Phase::Reconnecting;
            Code.clear();
            Message = std::string(kReconnectingMessage);
        }
        return;
    }
    if (contains(line, "正在登记本机身份") && Phase != clientstate::Phase::Conflict) {
        Phase = clientstate::Phase::Connecting;
        Code.clear();
        Message = std::string(kRegisteringMessage);
    }
    // Checked even after the registering marker, so a line holding both ends in Online.
    if (std::string code = matchAssistCode(line); !code.empty()) {
        Phase = clientstate::Phase::Online;
        Code = std::move(code);
        Message = std::string(kOnlineMessage);
    }
}

void State::Exited(std::int32_t exitCode, bool userStop) {
    // A conflict stays shown after the client exits. Otherwise, exit code -1 with no user stop
    // reads "客户端已停止（代码 -1）。".
    if (Phase == clientstate::Phase::Conflict) return;
    Code.clear();
    if (userStop || exitCode == 0) {
        Phase = clientstate::Phase::Stopped;
        Message = std::string(kStoppedMessage);
    } else if (exitCode == 216) {
        Phase = clientstate::Phase::Failed;
        Message = std::string(kIncompatibleMessage);
    } else {
        Phase = clientstate::Phase::Failed;
        Message = base::format("客户端已停止（代码 %d）。", exitCode);
    }
}

}  // namespace vantral::launcher::clientstate
