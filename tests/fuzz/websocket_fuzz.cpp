// Feeds arbitrary bytes to the WebSocket client's reader as if a server had
// sent them: every message must come out whole or the read must fail with an
// error; nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "net/websocket.h"

namespace {

// A connection that delivers the input in small reads and swallows writes.
class ReplayConn : public vantral::net::Conn {
public:
    explicit ReplayConn(std::string data) : data_(std::move(data)) {}
    vantral::base::Result<std::size_t> Read(char* buf, std::size_t n) override {
        if (pos_ >= data_.size()) return vantral::base::fail(vantral::net::errEOF());
        const std::size_t k = std::min({n, data_.size() - pos_, std::size_t{7} + pos_ % 13});
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    vantral::base::Error Write(std::string_view) override { return {}; }
    vantral::base::Error SetReadDeadline(vantral::net::Deadline) override { return {}; }
    vantral::base::Error SetWriteDeadline(vantral::net::Deadline) override { return {}; }
    vantral::base::Error Close() override { return {}; }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantral::net::WebSocket;
    WebSocket ws(std::make_unique<ReplayConn>(std::string(reinterpret_cast<const char*>(data), size)));
    std::size_t pongs = 0;
    ws.SetPongHandler([&](std::string_view payload) {
        if (payload.size() > 125) __builtin_trap();  // control payloads are bounded
        ++pongs;
    });
    std::size_t total = 0;
    for (;;) {
        auto m = ws.ReadMessage();
        if (!m) break;
        if (m->first != WebSocket::text && m->first != WebSocket::binary) __builtin_trap();
        total += m->second.size();
        if (total > size) __builtin_trap();  // nothing appears that was not sent
    }
    // A failed read stays failed.
    if (ws.ReadMessage()) __builtin_trap();
    return 0;
}
