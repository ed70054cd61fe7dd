/*
 * Checks how the launcher builds a Windows command line. quoteArgument leaves an argument bare
 * unless it is empty or holds a space, tab or quote; otherwise it wraps it in quotes, escapes each
 * quote with a backslash and doubles backslashes only where they precede a quote or the closing
 * quote. commandLine quotes the program and arguments the same way and joins them with single
 * spaces. On Windows the result is parsed back with CommandLineToArgvW to prove it round-trips.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/core/command_line.h"
#include "launcher/core/supervisor.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/utf.h"
#endif

namespace vantral::launcher::core {
namespace {

struct quoteCase {
    const char* name;
    std::string arg;
    std::string quoted;
};

// Example: a\"b becomes "a\\\"b": the backslash before the quote is doubled and one more escapes
// the quote itself.
const quoteCase kQuoteCases[] = {
    {"plain", "--reconnect", "--reconnect"},
    {"empty", "", "\"\""},
    {"space", "C:\\Program Files\\a.exe", "\"C:\\Program Files\\a.exe\""},
    {"tab", "a\tb", "\"a\tb\""},
    {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"only a quote", "\"", "\"\\\"\""},
    {"backslashes without quote stay", "C:\\dir\\", "C:\\dir\\"},
    {"backslashes in the middle stay", "a b\\c", "\"a b\\c\""},
    {"backslash before an inner quote doubled", "a\\\"b", "\"a\\\\\\\"b\""},
    {"two backslashes before an inner quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
    {"trailing backslash before the closing quote doubled", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
    {"chinese stays", "协助码", "协助码"},
    {"chinese with space", "C:\\用户 目录\\客户端日志.txt", "\"C:\\用户 目录\\客户端日志.txt\""},
};

TEST(CommandLine, QuotesEachArgumentByTheWindowsRules) {
    for (const quoteCase& c : kQuoteCases) EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.name;
}

TEST(CommandLine, JoinsTheProgramAndItsArgumentsWithSingleSpaces) {
    const std::vector<std::string> args = {"--server", "", "a b", "x\"y"};
    EXPECT_EQ(commandLine("C:\\Users\\u v\\core.exe", args),
              "\"C:\\Users\\u v\\core.exe\" --server \"\" \"a b\" \"x\\\"y\"");
    // With no arguments the line is the program alone, with no trailing space.
    EXPECT_EQ(commandLine("core.exe", {}), "core.exe");
}

#ifdef _WIN32
// The system's own parser gives back exactly what was quoted.
TEST(CommandLine, TheSystemParserRecoversEveryArgument) {
    std::vector<std::string> args;
    for (const quoteCase& c : kQuoteCases) args.push_back(c.arg);
    // Adds the client's real argument list, whose paths hold spaces and Chinese characters.
    const std::vector<std::string> client =
        clientArguments("wss://h/ws/client", "C:\\数据 x\\ca-1234abcd.pem", "C:\\a b\\client.log");
    args.insert(args.end(), client.begin(), client.end());
    const std::string line = commandLine("C:\\Program Files\\Vantral\\core-amd64-00000000.exe", args);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(base::widen(line).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    // argv[0] is the program, so arguments are compared from index 1.
    for (int i = 1; i < argc; ++i) back.push_back(base::narrow(argv[i]));
    const std::string program = argc > 0 ? base::narrow(argv[0]) : "";
    // The array from CommandLineToArgvW is one LocalAlloc block and is freed with LocalFree.
    LocalFree(argv);
    EXPECT_EQ(program, "C:\\Program Files\\Vantral\\core-amd64-00000000.exe");
    EXPECT_EQ(back, args);
}
#endif

}  // namespace
}  // namespace vantral::launcher::core
