// Throughput of WebSocket framing: masking and framing client messages, and
// reading server frames back through the client's reader.
#include <benchmark/benchmark.h>

#include "bench_data.h"

#include <cstring>
#include <memory>
#include <string>

#include "net/websocket.h"
#include "net/websocket_frame.h"

namespace vantral::net {
namespace {

// Both benchmarks draw their payload through here with the same seed argument.
std::string payload(std::size_t n) { return bench::randomBytes(n, 88172645u); }

void BM_ClientFrame(benchmark::State& state) {
    const std::string data = payload(static_cast<std::size_t>(state.range(0)));
    // The mask is fixed, so every iteration frames identical input.
    const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
    std::string out;
    for (auto _ : state) {
        // Clearing rather than making a new string lets each iteration reuse the buffer the first
        // one grew.
        out.clear();
        ws::appendClientFrame(out, ws::binary, data, mask);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts payload bytes only, not frame headers.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ClientFrame)->Arg(16 * 1024)->Arg(1 << 20);

// Serves the same stream of server frames again and again.
class LoopConn : public Conn {
public:
    explicit LoopConn(std::string stream) : stream_(std::move(stream)) {}
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
        // A read never runs past the end of the stream; pos_ then wraps to 0, so the reader sees
        // the same frame again and again without end.
        const std::size_t k = std::min(n, stream_.size() - pos_);
        std::memcpy(buf, stream_.data() + pos_, k);
        pos_ = (pos_ + k) % stream_.size();
        return k;
    }
    // Writes, deadlines and close are accepted and ignored; only Read matters here.
    base::Error Write(std::string_view) override { return {}; }
    base::Error SetReadDeadline(Deadline) override { return {}; }
    base::Error SetWriteDeadline(Deadline) override { return {}; }
    base::Error Close() override { return {}; }

private:
    std::string stream_;
    std::size_t pos_ = 0;
};

void BM_ReadServerFrames(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::string data = payload(n);
    std::string frame;
    // 0x82 is FIN with the binary opcode; 127 in the length byte selects the 8-byte big-endian
    // length that follows, with the mask bit clear as in server frames.
    frame.push_back(static_cast<char>(0x82));
    frame.push_back(127);
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    frame += data;
    // The connection serves one frame's bytes in a loop, so each ReadMessage call parses one whole
    // message of n bytes.
    WebSocket reader(std::make_unique<LoopConn>(frame));
    for (auto _ : state) {
        auto m = reader.ReadMessage();
        if (!m) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(m->second.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReadServerFrames)->Arg(16 * 1024)->Arg(1 << 20);

}  // namespace
}  // namespace vantral::net
