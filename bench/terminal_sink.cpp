// Terminal output throughput through the client's WebSocket relay, with a
// C++ server as the receiver (so the receiver is not what is measured),
// beside the rate of reading the same shell output straight from a pty.
//
//     build/linux/bench/vantral_terminal_sink build/linux/src/client/vantral-client [megabytes] [runs]
//
// Prints one JSON object: MB/s read from a raw pty, MB/s through the client,
// their ratio (median over the runs), the client's CPU time per MB, and the
// receivers' own (the raw pty reader's and the sink's).
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_time.h"
#include "protocol/mux.h"
#include "test_util.h"
#include "ws_test_server.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

std::string outputCommand(long megabytes) {
    return "head -c " + std::to_string(megabytes * 1000000) + " /dev/zero | tr '\\0' x; echo; echo END$((1+1))";
}

// Counts bytes until the end marker has been seen; returns MB/s. `read`
// returns a view of the next chunk (empty at the end); the chunks are only
// counted, not copied, so the count costs the same for both receivers.
template <typename ReadFn>
double measure(ReadFn read) {
    std::size_t total = 0;
    std::string tail;  // the last bytes seen, enough to hold the marker
    const auto start = clock_type::now();
    while (tail.find("END2") == std::string::npos) {
        const std::string_view chunk = read();
        if (chunk.empty()) return 0;
        total += chunk.size();
        if (chunk.size() >= 16) {
            tail.assign(chunk.substr(chunk.size() - 16));
        } else {
            tail.append(chunk);
            if (tail.size() > 16) tail.erase(0, tail.size() - 16);
        }
    }
    return total / std::chrono::duration<double>(clock_type::now() - start).count() / 1e6;
}

struct rawRun {
    double rate = 0;
    double readerCpuMsPerMB = 0;
};

rawRun rawPty(long megabytes) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execl("/bin/sh", "/bin/sh", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string cmd = outputCommand(megabytes) + "\n";
    (void)!::write(master, cmd.data(), cmd.size());
    // Skip the echo of the command line itself.
    static char buf[65536];
    rawRun run;
    const double cpu0 = vantral::bench::cpuMs(false);  // the reader's own
    run.rate = measure([&] {
        const ssize_t n = ::read(master, buf, sizeof buf);
        return n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view();
    });
    run.readerCpuMsPerMB = (vantral::bench::cpuMs(false) - cpu0) / static_cast<double>(megabytes);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return run;
}

std::string mux(std::uint32_t seq, std::string payload) {
    vantral::protocol::MuxFrame f;
    f.Kind = vantral::protocol::StreamTerminal;
    f.Seq = seq;
    f.Payload = std::move(payload);
    return *vantral::protocol::EncodeMuxFrame(f);
}

struct clientRun {
    double rate = 0;
    double cpuMsPerMB = 0;
    double sinkCpuMsPerMB = 0;
};

clientRun viaClient(const std::string& client, long megabytes) {
    vantral::testing::wsTestServer server;
    const std::string dir = vantral::testing::makeTempDir("vantral-sink");
    std::vector<std::string> args{client, "--server", server.url(), "--device-id-file", dir + "/id",
                                  "--task-data-dir", dir + "/tasks", "--allow-sleep", "--no-stdin", "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("SHELL", "/bin/sh", 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, client.c_str(), &actions, nullptr, argv.data(), environ) != 0) return {};
    posix_spawn_file_actions_destroy(&actions);

    clientRun run;
    if (server.accept() && server.readTextContaining("client_register")) {
        server.sendText(R"({"type":"server_online","sessionId":"s","assistCode":"BNCH-0001"})");
        server.sendText(R"({"type":"server_connected","sessionId":"s2"})");
        server.sendText(R"({"type":"server_relay_start","reason":"bench"})");
        std::uint32_t seq = 0;
        std::optional<vantral::testing::wsTestServer::frame> f;  // the frame `next` returned a view of
        auto next = [&]() -> std::string_view {
            for (;;) {
                f = server.read();
                if (!f) return {};
                if (f->opcode == 2) {
                    // The terminal's bytes follow the 32-byte mux header.
                    return f->payload.size() > 32 ? std::string_view(f->payload).substr(32) : std::string_view(" ");
                }
                if (f->opcode == 1 && f->payload.find("metric_ping") != std::string::npos) {
                    const std::size_t at = f->payload.find("\"id\":\"");
                    const std::string id = f->payload.substr(at + 6, f->payload.find('"', at + 6) - at - 6);
                    server.sendText(R"({"type":"metric_pong","id":")" + id + "\"}");
                }
            }
        };
        server.sendBinary(mux(++seq, "echo ready$((1+1))\r"));
        std::string seen;
        while (seen.find("ready2") == std::string::npos) {
            const std::string_view c = next();
            if (c.empty()) break;
            seen += c;
        }
        server.sendBinary(mux(++seq, outputCommand(megabytes) + "\r"));
        // The client is our child: its CPU time is read from /proc, summed
        // over its threads in nanoseconds (the ticks of /proc/PID/stat are
        // 10 ms, too coarse for a run of a few seconds). Its threads that
        // matter (the terminal's copier and sender) live through the run.
        auto cpuSeconds = [&] {
            const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
            double total = 0;
            DIR* d = ::opendir(tasks.c_str());
            if (!d) return 0.0;
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
                if (!f) continue;
                unsigned long long ns = 0;
                if (std::fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns) / 1e9;
                std::fclose(f);
            }
            ::closedir(d);
            return total;
        };
        const double cpu0 = cpuSeconds();
        const double sink0 = vantral::bench::cpuMs(false);  // the sink's own
        run.rate = measure(next);
        run.sinkCpuMsPerMB = (vantral::bench::cpuMs(false) - sink0) / static_cast<double>(megabytes);
        run.cpuMsPerMB = (cpuSeconds() - cpu0) * 1000.0 / static_cast<double>(megabytes);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CLIENT [megabytes] [runs]\n", argv[0]);
        return 2;
    }
    const long megabytes = argc > 2 ? std::atol(argv[2]) : 200;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    std::vector<double> raw, relay, cpu, readerCpu, sinkCpu;
    for (int i = 0; i < runs; ++i) {
        const rawRun p = rawPty(megabytes);
        raw.push_back(p.rate);
        readerCpu.push_back(p.readerCpuMsPerMB);
        const clientRun r = viaClient(argv[1], megabytes);
        relay.push_back(r.rate);
        cpu.push_back(r.cpuMsPerMB);
        sinkCpu.push_back(r.sinkCpuMsPerMB);
    }
    std::printf("{\"megabytes\": %ld, \"runs\": %d, \"raw_pty_MBps\": %.1f, \"client_relay_MBps\": %.1f, "
                "\"ratio\": %.3f, \"client_cpu_ms_per_MB\": %.2f, \"raw_reader_cpu_ms_per_MB\": %.2f, "
                "\"sink_cpu_ms_per_MB\": %.2f}\n",
                megabytes, runs, median(raw), median(relay), median(relay) / median(raw), median(cpu),
                median(readerCpu), median(sinkCpu));
    return 0;
}
