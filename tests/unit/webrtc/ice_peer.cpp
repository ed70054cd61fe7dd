// A controlled ICE agent of ours driven over standard input and output, for
// the black-box tests against other ICE implementations and TURN servers.
//
// Options: --host ADDR (repeatable; host candidates only there),
//          --server URL [--user U --pass P] (repeatable URL), --relay-only,
//          --ca FILE (roots for a "turns:" server's certificate).
// Output lines: "ufrag U", "pwd P", "candidate <text>", "gathered",
//               "state <name>", "selected <local type> <remote type>",
//               "recv <text>", "echoing" (after "echo"), and for "relay":
//               "relay none" or "relay channel N channeldata-sent A
//               channeldata-received B indications-sent C indications-received D",
//               "flooded <taken> <refused>" (after "flood"), "closed <ms close took>".
// Input lines:  "remote <ufrag> <pwd>", "candidate <text>", "send <text>",
//               "echo" (send every received datagram back), "relay",
//               "flood <count> <bytes>" (datagrams of that size, as fast as
//               Send returns), "quit".
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "webrtc/ice_agent.h"

using namespace vantral::webrtc;

namespace {
std::mutex outMu;
void out(const std::string& line) {
    std::lock_guard lk(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    iceOptions opt;
    iceServer server;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host") {
            opt.hostAddresses.push_back(next());
            opt.includeLoopback = true;  // a host address given may be loopback
        }
        else if (a == "--server") server.urls.push_back(next());
        else if (a == "--user") server.username = next();
        else if (a == "--pass") server.credential = next();
        else if (a == "--relay-only") opt.relayOnly = true;
        else if (a == "--ca") {
            auto roots = vantral::tlsutil::LoadRootCAs(next());
            if (!roots) {
                std::fprintf(stderr, "%s\n", roots.error().message().c_str());
                return 2;
            }
            opt.tlsRoots = *roots;
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (!server.urls.empty()) opt.servers.push_back(server);
    opt.timers.consentInterval = std::chrono::milliseconds(500);
    opt.timers.consentDisconnected = std::chrono::milliseconds(2000);
    opt.timers.consentFailed = std::chrono::milliseconds(5000);
    auto made = iceAgent::create(opt);
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().message().c_str());
        return 1;
    }
    auto& agent = **made;
    bool echo = false;
    std::mutex echoMu;
    agent.onStateChange([&](iceState s) {
        out(std::string("state ") + iceStateName(s));
        if (s == iceState::connected)
            if (auto sel = agent.selected()) out("selected " + sel->local.type + " " + sel->remote.type);
    });
    agent.setReceiver([&](std::string_view d) {
        out("recv " + std::string(d));
        std::lock_guard lk(echoMu);
        if (echo) (void)agent.Send(d);
    });
    out("ufrag " + agent.localUfrag());
    out("pwd " + agent.localPwd());
    agent.startGathering([](std::optional<iceCandidate> c) { out(c ? "candidate " + formatCandidate(*c) : "gathered"); });
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("remote ")) {
            const auto sp = line.find(' ', 7);
            agent.setRemoteCredentials(line.substr(7, sp - 7), sp == std::string::npos ? "" : line.substr(sp + 1));
        } else if (line.starts_with("candidate ")) {
            if (auto err = agent.addRemoteCandidate(line.substr(10))) out("error " + err.message());
        } else if (line.starts_with("send ")) {
            if (auto err = agent.Send(line.substr(5))) out("error " + err.message());
        } else if (line == "echo") {
            {
                std::lock_guard lk(echoMu);
                echo = true;
            }
            out("echoing");
        } else if (line == "relay") {
            auto c = agent.relayStats();
            out(!c ? std::string("relay none")
                   : "relay channel " + std::to_string(c->channel) + " channeldata-sent " +
                         std::to_string(c->channelDataSent) + " channeldata-received " +
                         std::to_string(c->channelDataReceived) + " indications-sent " +
                         std::to_string(c->indicationsSent) + " indications-received " +
                         std::to_string(c->indicationsReceived));
        } else if (line.starts_with("flood ")) {
            const auto sp = line.find(' ', 6);
            const long count = std::stol(line.substr(6, sp - 6));
            const std::size_t bytes = sp == std::string::npos ? 1200 : std::stoul(line.substr(sp + 1));
            const std::string datagram = std::string("\x17\xfe\xfd", 3) + std::string(bytes > 3 ? bytes - 3 : 0, 'f');
            long taken = 0, refused = 0;
            for (long i = 0; i < count; ++i) (agent.Send(datagram) ? refused : taken)++;
            out("flooded " + std::to_string(taken) + " " + std::to_string(refused));
        } else if (line == "quit") {
            break;
        }
    }
    const auto closing = std::chrono::steady_clock::now();
    agent.close();
    out("closed " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - closing).count()));
    return 0;
}
