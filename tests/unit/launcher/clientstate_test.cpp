/*
 * Tests the state that the launcher derives from the client's output and its exit. Consume reads
 * one line and may set the Phase, the assist Code and the user-facing Message. Feed splits each
 * chunk into lines and keeps an unfinished tail in `pending`, one entry per stream name. Finish
 * reads a stream's last unterminated line and then removes that stream's entry. Exited sets the
 * final phase from the exit code and from whether the user asked to stop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/clientstate/state.h"

namespace vantral::launcher::clientstate {
namespace {

const std::string kConflict(kConflictMessage);
const std::string kReconnecting(kReconnectingMessage);
const std::string kRegistering(kRegisteringMessage);
const std::string kOnline(kOnlineMessage);

// Overwrites the three fields of starting(), so `pending` stays empty as it is in a new state.
State online(const std::string& code) {
    State s = State::starting();
    s.Phase = Phase::Online;
    s.Code = code;
    s.Message = kOnline;
    return s;
}

// Of the table's lines, only a valid assist-code line moves this state out of Conflict, and Exited
// keeps it.
State conflict() {
    State s = State::starting();
    s.Phase = Phase::Conflict;
    s.Message = kConflict;
    return s;
}

// The enum's numbers are pinned, so reordering Phase fails here. A default-constructed State also
// begins in Connecting.
TEST(ClientState, PhasesKeepTheirNumbersAndANewStateConnects) {
    EXPECT_EQ(static_cast<int>(Phase::Connecting), 0);
    EXPECT_EQ(static_cast<int>(Phase::Online), 1);
    EXPECT_EQ(static_cast<int>(Phase::Reconnecting), 2);
    EXPECT_EQ(static_cast<int>(Phase::Conflict), 3);
    EXPECT_EQ(static_cast<int>(Phase::Stopped), 4);
    EXPECT_EQ(static_cast<int>(Phase::Failed), 5);

    const State zero;
    EXPECT_EQ(zero.Phase, Phase::Connecting);
    const State s = State::starting();
    EXPECT_EQ(s.Phase, Phase::Connecting);
    EXPECT_EQ(s.Code, "");
    EXPECT_EQ(s.Message, "正在连接服务器…");
    EXPECT_TRUE(s.pending.empty());
}

// Which line wins when one line holds two signals: a conflict beats a code, a stop beats a code,
// and a code beats registering. A line that changes nothing leaves `before` as it was, so the
// start state keeps its connecting message.
TEST(ClientState, ConsumeTable) {
    const State start = State::starting();
    // The code rows fix these rules. The label must open the line and be followed by the
    // full-width colon. Spaces, tabs, form feeds, CRs and LFs may come next, but not a vertical
    // tab or U+3000. Then come four upper-case letters or digits, a hyphen, and four more.
    // Anything after the eighth such character is ignored, so AB12-CD345 gives AB12-CD34.
    const struct {
        const char* name;
        State before;
        std::string line;
        Phase phase;
        std::string code, message;
    } cases[] = {
        // Another instance, or the same device identity, is online.
        {"second client", online("AB12-CD34"), "Vantral已在运行，本次重复启动已退出。", Phase::Conflict, "", kConflict},
        {"instance check failed", start, "无法检查是否已在运行：Access is denied", Phase::Conflict, "", kConflict},
        {"device already online", start, "服务器提示：设备标识已在线，请勿重复启动", Phase::Conflict, "", kConflict},
        {"conflict wins over a code", start, "协助码：AB12-CD34 已在运行", Phase::Conflict, "", kConflict},
        // Lost connection.
        {"reconnecting", online("AB12-CD34"), "client stopped: read tcp: EOF; reconnecting in 2s",
         Phase::Reconnecting, "", kReconnecting},
        {"gives up", online("AB12-CD34"), "client stopped: bad handshake", Phase::Reconnecting, "", kReconnecting},
        {"reconnecting in alone", start, "2026/11/05 09:07:03 reconnecting in 5s", Phase::Reconnecting, "",
         kReconnecting},
        {"reconnecting keeps a conflict", conflict(), "client stopped: x; reconnecting in 1s", Phase::Conflict, "",
         kConflict},
        {"stop wins over a code", start, "协助码：AB12-CD34 client stopped: x", Phase::Reconnecting, "",
         kReconnecting},
        // Registering.
        {"registering", online("AB12-CD34"), "已连接Vantral服务器，正在登记本机身份。", Phase::Connecting, "",
         kRegistering},
        {"registering keeps a conflict", conflict(), "已连接Vantral服务器，正在登记本机身份。", Phase::Conflict, "",
         kConflict},
        {"registering and a code", start, "协助码：AB12-CD34 正在登记本机身份", Phase::Online, "AB12-CD34", kOnline},
        // The assist code.
        {"code", start, "协助码：AB12-CD34", Phase::Online, "AB12-CD34", kOnline},
        {"code with text after it", start, "协助码：ZZ99-0000  电脑名：PC-1", Phase::Online, "ZZ99-0000", kOnline},
        {"space after the colon", start, "协助码： AB12-CD34", Phase::Online, "AB12-CD34", kOnline},
        {"every kind of white space", start, "协助码： \t\f\r\nAB12-CD34", Phase::Online, "AB12-CD34", kOnline},
        {"fifth character after the hyphen", start, "协助码：AB12-CD345", Phase::Online, "AB12-CD34", kOnline},
        {"code leaves a conflict", conflict(), "协助码：AB12-CD34", Phase::Online, "AB12-CD34", kOnline},
        {"new code replaces the old", online("AB12-CD34"), "协助码：QQ11-WW22", Phase::Online, "QQ11-WW22", kOnline},
        // Lines that change nothing.
        {"space before the label", online("AB12-CD34"), " 协助码：QQ11-WW22", Phase::Online, "AB12-CD34", kOnline},
        {"lower-case code", start, "协助码：ab12-cd34", Phase::Connecting, "", start.Message},
        {"ASCII colon", start, "协助码:AB12-CD34", Phase::Connecting, "", start.Message},
        {"vertical tab is no white space here", start, "协助码：\vAB12-CD34", Phase::Connecting, "", start.Message},
        {"full-width space", start, "协助码：\u3000AB12-CD34", Phase::Connecting, "", start.Message},
        {"short second half", start, "协助码：AB12-CD3", Phase::Connecting, "", start.Message},
        {"no hyphen", start, "协助码：AB12CD34", Phase::Connecting, "", start.Message},
        {"other separator", start, "协助码：AB12_CD34", Phase::Connecting, "", start.Message},
        {"short first half", start, "协助码：AB1-CD34", Phase::Connecting, "", start.Message},
        {"label alone", start, "协助码：", Phase::Connecting, "", start.Message},
        {"other text", online("AB12-CD34"), "已连接Vantral服务器", Phase::Online, "AB12-CD34", kOnline},
        {"empty line", online("AB12-CD34"), "", Phase::Online, "AB12-CD34", kOnline},
    };
    // Each row starts from its own copy of `before`, so no row's result carries into the next.
    for (const auto& c : cases) {
        State s = c.before;
        s.Consume(c.line);
        EXPECT_EQ(s.Phase, c.phase) << c.name;
        EXPECT_EQ(s.Code, c.code) << c.name;
        EXPECT_EQ(s.Message, c.message) << c.name;
    }
}

// A one-byte Feed with no newline changes nothing. The rest of the line ends in CR LF and still
// yields the code, and no tail is left pending.
TEST(ClientState, CodeLineSplitInsideACharacterAndEndedByCRLF) {
    const std::string line = "协助码：AB12-CD34\r\n";
    State s = State::starting();
    s.Feed(line.substr(0, 1), "out");  // the first byte of a three-byte character
    EXPECT_EQ(s.Phase, Phase::Connecting);
    s.Feed(line.substr(1), "out");
    EXPECT_EQ(s.Phase, Phase::Online);
    EXPECT_EQ(s.Code, "AB12-CD34");
    EXPECT_EQ(s.pending["out"], "");
}

// Complete lines are consumed in the order they arrive, so the reconnect line after the code sets
// the final phase. Its CR CR LF ending does not stop the match. The unterminated tail waits until
// "-WW22\n" completes it.
TEST(ClientState, EveryCompleteLineOfAChunkIsConsumedInOrder) {
    State s = State::starting();
    s.Feed("协助码：AB12-CD34\nclient stopped: EOF; reconnecting in 1s\r\r\n协助码：QQ11", "out");
    EXPECT_EQ(s.Phase, Phase::Reconnecting);
    EXPECT_EQ(s.pending["out"], "协助码：QQ11");
    s.Feed("-WW22\n", "out");
    EXPECT_EQ(s.Phase, Phase::Online);
    EXPECT_EQ(s.Code, "QQ11-WW22");
}

// "CD34\n" on "err" is a line of its own that matches nothing, so the "out" tail is finished only
// by more "out" data.
TEST(ClientState, StreamsKeepTheirOwnPartialLines) {
    State s = State::starting();
    s.Feed("协助码：AB12-", "out");
    // The error stream's line is not joined to the partial line of the output stream.
    s.Feed("CD34\n", "err");
    EXPECT_EQ(s.Phase, Phase::Connecting);
    s.Feed("client stopped: EOF; reconnecting in 1s\n", "err");
    EXPECT_EQ(s.Phase, Phase::Reconnecting);
    s.Feed("CD34\n", "out");
    EXPECT_EQ(s.Phase, Phase::Online);
    EXPECT_EQ(s.Code, "AB12-CD34");

    // The same line on both streams is read once on each.
    State t = State::starting();
    t.Feed("协助码：AB12-CD34\n", "out");
    t.Feed("Vantral已在运行\n", "out");
    EXPECT_EQ(t.Phase, Phase::Conflict);
    t.Feed("协助码：AB12-CD34\n", "err");
    EXPECT_EQ(t.Phase, Phase::Online);
}

// The limit applies to the unfinished tail. The tail is emptied once it exceeds 65536 bytes: 16 ×
// 4096 = 65536 is kept, and 65537 is dropped whole.
TEST(ClientState, PartialLinesLongerThanTheLimitAreDropped) {
    State s = State::starting();
    s.Feed(std::string(70000, 'x'), "out");
    EXPECT_EQ(s.pending["out"], "");

    // Exactly the limit stays, one byte more goes; 16 reads of 4096 bytes reach it.
    State t = State::starting();
    for (int i = 0; i < 16; ++i) t.Feed(std::string(4096, 'y'), "out");
    EXPECT_EQ(t.pending["out"].size(), kMaxPendingBytes);
    EXPECT_EQ(kMaxPendingBytes, 65536u);
    t.Feed("y", "out");
    EXPECT_EQ(t.pending["out"], "");

    // The end of a dropped line is read as a line of its own.
    State u = State::starting();
    // After the drop, the bytes up to the next newline ("zzz") are read as a line that matches
    // nothing.
    u.Feed("协助码：AB12-CD34\n" + std::string(70000, 'z'), "out");
    EXPECT_EQ(u.Code, "AB12-CD34");
    EXPECT_EQ(u.pending["out"], "");
    u.Feed("zzz\n协助码：QQ11-WW22\n", "out");
    EXPECT_EQ(u.Code, "QQ11-WW22");

    // The limit is for what is left after the complete lines: a long line
    // that arrives whole is read whole.
    u.Feed(std::string(70000, 'z') + "Vantral已在运行\n", "out");
    EXPECT_EQ(u.Phase, Phase::Conflict);
}

// Finish reads the pending tail even without a newline, and the trailing CRs still match. It
// touches only the named stream, so "err" keeps its tail until its own Finish. When a stream has
// nothing pending, Finish only removes its entry.
TEST(ClientState, FinishConsumesTheLastLineAndForgetsTheStream) {
    State s = State::starting();
    s.Feed("协助码：AB12-CD34", "out");
    s.Feed("client stopped: x\r\r", "err");
    EXPECT_EQ(s.Phase, Phase::Connecting);
    s.Finish("out");
    EXPECT_EQ(s.Phase, Phase::Online);
    EXPECT_EQ(s.Code, "AB12-CD34");
    EXPECT_FALSE(s.pending.contains("out"));
    EXPECT_EQ(s.pending["err"], "client stopped: x\r\r");
    s.Finish("err");
    EXPECT_EQ(s.Phase, Phase::Reconnecting);
    EXPECT_FALSE(s.pending.contains("err"));

    // A stream that never sent anything, or whose last line was complete.
    State t = online("AB12-CD34");
    t.Finish("out");
    t.Feed("hello\n", "err");
    t.Finish("err");
    EXPECT_EQ(t.Phase, Phase::Online);
    EXPECT_TRUE(t.pending.empty());
}

// A user stop or exit code 0 gives Stopped. Code 216 alone gives its own message. Any other code
// gives Failed with the signed code in the text. Conflict survives every exit, and Code ends empty
// in every row.
TEST(ClientState, ExitedTable) {
    const std::string stopped = "协助已停止。";
    const std::string incompatible =
        "Vantral程序与这台电脑的 Windows 不兼容（代码 216），请把此窗口截图发给技术人员。";
    const struct {
        State before;
        std::int32_t exitCode;
        bool userStop;
        Phase phase;
        std::string code, message;
    } cases[] = {
        {online("AB12-CD34"), 0, false, Phase::Stopped, "", stopped},
        {online("AB12-CD34"), 1, true, Phase::Stopped, "", stopped},
        {online("AB12-CD34"), 216, true, Phase::Stopped, "", stopped},
        {State::starting(), 216, false, Phase::Failed, "", incompatible},
        {online("AB12-CD34"), 1, false, Phase::Failed, "", "客户端已停止（代码 1）。"},
        {online("AB12-CD34"), -1073741819, false, Phase::Failed, "", "客户端已停止（代码 -1073741819）。"},
        {State::starting(), -1, false, Phase::Failed, "", "客户端已停止（代码 -1）。"},
        {conflict(), 1, false, Phase::Conflict, "", kConflict},
        {conflict(), 0, true, Phase::Conflict, "", kConflict},
    };
    for (const auto& c : cases) {
        State s = c.before;
        s.Exited(c.exitCode, c.userStop);
        EXPECT_EQ(s.Phase, c.phase) << c.exitCode << " " << c.userStop;
        EXPECT_EQ(s.Code, c.code) << c.exitCode << " " << c.userStop;
        EXPECT_EQ(s.Message, c.message) << c.exitCode << " " << c.userStop;
    }
}

}  // namespace
}  // namespace vantral::launcher::clientstate
