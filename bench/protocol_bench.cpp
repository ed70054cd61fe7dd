// Throughput of the wire codecs, in bytes of payload per second.
#include <benchmark/benchmark.h>

#include "bench_data.h"

#include <cstdint>
#include <string>

#include "protocol/message.h"
#include "protocol/mux.h"

namespace vantral::protocol {
namespace {

// Each task_output message carries 16 KiB of data.
constexpr std::size_t kChunk = 16 * 1024;

// Random bytes with the default seed, so every call and every run gets the same data that codecs
// cannot shorten by spotting patterns.
std::string payload(std::size_t n) { return bench::randomBytes(n); }

// Throughput is counted only over Data, so the time spent on the header fields set here lowers the
// bytes-per-second figure.
Message taskOutput() {
    Message m;
    m.Type = "task_output";
    m.DeviceID = "dev-3f2a9c1e";
    m.TaskID = "task-20261015-0001";
    m.Seq = 42;
    m.Stream = "stdout";
    m.Data = payload(kChunk);
    return m;
}

// The payload is as large as a mux frame allows, so the fixed header is a small share of each
// encoded frame.
MuxFrame screenFrame() {
    MuxFrame f;
    f.Kind = StreamScreen;
    f.Seq = 7;
    f.Request.fill(0xa5);
    f.Payload = payload(kMaxMuxPayload);
    return f;
}

void BM_EncodeMessage(benchmark::State& state) {
    const Message m = taskOutput();
    for (auto _ : state) benchmark::DoNotOptimize(encodeMessage(m));
    // Only payload bytes count: 1000 iterations give 1000 × 16384 = 16,384,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.Data.size()));
}
BENCHMARK(BM_EncodeMessage);

void BM_DecodeMessage(benchmark::State& state) {
    const Message m = taskOutput();
    // Encoded once before the loop, so only decoding is timed.
    const std::string frame = encodeMessage(m);
    for (auto _ : state) {
        auto decoded = decodeMessage(frame);
        if (!decoded) state.SkipWithError(decoded.error().message().c_str());
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.Data.size()));
}
BENCHMARK(BM_DecodeMessage);

void BM_EncodeMuxFrame(benchmark::State& state) {
    const MuxFrame f = screenFrame();
    for (auto _ : state) benchmark::DoNotOptimize(EncodeMuxFrame(f));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.Payload.size()));
}
BENCHMARK(BM_EncodeMuxFrame);

void BM_DecodeMuxFrame(benchmark::State& state) {
    const MuxFrame f = screenFrame();
    // Encoded once before the loop, so only decoding is timed.
    const std::string bytes = EncodeMuxFrame(f).value();
    for (auto _ : state) benchmark::DoNotOptimize(DecodeMuxFrame(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.Payload.size()));
}
BENCHMARK(BM_DecodeMuxFrame);

}  // namespace
}  // namespace vantral::protocol
