// A WebSocket dial whose name lookup meets a DNS server that never answers.
// The test runs itself again in a child process with namespaces of its own
// (user, mount, network): there /etc/resolv.conf names 127.0.0.1, where a UDP
// socket takes the queries and never answers. Where the system does not allow
// such namespaces the test is skipped.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "net/lookup.h"
#include "net/url.h"
#include "net/websocket.h"

extern char** environ;

namespace vantral::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "VANTRAL_NET_TEST_IN_NAMESPACES";
constexpr const char* kSkipMark = "namespaces unavailable: ";

bool writeText(const char* path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.close();
    return f.good();
}

// Enters namespaces of our own where /etc/resolv.conf points at a black
// hole on 127.0.0.1:53; returns the black hole's socket, or an explanation.
std::string enterBlackHoleWorld(int& dnsSocket) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "cannot write the id maps";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("mount: ") + std::strerror(errno);
    char conf[] = "/tmp/vantral-resolv-XXXXXX";
    const int fd = mkstemp(conf);
    if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
    // The resolver itself waits 5 seconds for an answer: beyond the dial's limit.
    const std::string text = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const int bound = written ? mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) : -1;
    unlink(conf);  // the bind mount keeps the file for this namespace
    if (bound != 0) return "cannot bind a resolv.conf of our own";
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return "no loopback interface";
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return std::string("loopback up: ") + std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string("bind :53: ") + std::strerror(errno);
    dnsSocket = s;
    return "";
}

void childSide() {
    alarm(120);  // never outlive a broken run
    int dns = -1;
    if (const std::string why = enterBlackHoleWorld(dns); !why.empty()) GTEST_SKIP() << kSkipMark << why;

    auto url = parseUrl("ws://vantral-hung.example:9/ws");
    ASSERT_TRUE(url.has_value());
    DialConfig config;
    config.openingLimit = 1s;
    const auto start = Clock::now();
    auto ws = WebSocket::dial(*url, config);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(ws.has_value());
    EXPECT_TRUE(isTimeout(ws.error())) << ws.error().message();
    EXPECT_EQ(ws.error().message(), "dial tcp: lookup vantral-hung.example: i/o timeout");
    EXPECT_GE(took, 1s);
    // The resolver did ask the black hole and was still waiting for it when
    // the dial returned: the dial's limit ended it, not the resolver's.
    char query[512];
    EXPECT_GT(recv(dns, query, sizeof query, MSG_DONTWAIT), 0);
    EXPECT_EQ(sys::abandonedLookups(), 1u);
    // Once the resolver gives up, the request is reclaimed.
    const auto limit = Clock::now() + 60s;
    while (sys::abandonedLookups() != 0 && Clock::now() < limit) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sys::abandonedLookups(), 0u);
}

TEST(HungResolver, DialEndsAtItsOpeningLimit) {
    if (std::getenv(kChildEnv) != nullptr) return childSide();

    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string filter = "--gtest_filter=HungResolver.DialEndsAtItsOpeningLimit";
    char* argv[] = {self, filter.data(), nullptr};
    std::vector<std::string> envText{std::string(kChildEnv) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(buf, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (const std::size_t at = text.find(kSkipMark); at != std::string::npos)
        GTEST_SKIP() << text.substr(at, text.find('\n', at) - at);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantral::net
