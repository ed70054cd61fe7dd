/*
 * Opens a client WebSocket connection and exchanges framed messages over it. dial picks the port,
 * connects over TCP, wraps the stream in TLS for "wss", and runs the HTTP upgrade under one
 * overall deadline. Bytes read past the response head seed the receive buffer. ReadMessage parses
 * server frames from that buffer, calling fill for more input, answers pings and close frames on
 * the spot, and joins fragments into one message. Outgoing frames go through writeFrame, which
 * masks with a per-thread stock of random bytes and holds writeMu_ only around the network write,
 * so replies sent from the reading path and WriteMessage calls cannot interleave their bytes.
 */
#include "net/websocket.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "net/sha1.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/websocket_frame.h"

namespace vantral::net {

const base::ErrorTag kBadHandshakeTag{"websocket bad handshake"};

const base::Error& errUnexpectedEOF() {
    static const base::Error e = base::Error::New("unexpected EOF");
    return e;
}
const base::ErrorTag kCloseTag{"websocket close"};

namespace {

// Appended to the request key before hashing to form the Sec-WebSocket-Accept value the server
// must return.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The cap is checked before each read, so a head can grow up to one 4096-byte read beyond it and
// still succeed if the blank line arrives in that read.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
// Pong replies and close answers use this limit, not the data-message write deadline, so they do
// not wait on a deadline meant for data.
constexpr std::chrono::seconds kControlWriteLimit{10};

base::Error badHandshake(std::string_view detail) {
    (void)detail;  // the response is not echoed: it comes from the network
    return base::Error::TaggedNew(kBadHandshakeTag, "websocket: bad handshake");
}

// True when the comma-separated header value holds `token` (any case).
bool headerHasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        // Each comma-separated item is trimmed and compared without regard to case, so
        // "keep-alive, Upgrade" holds "upgrade".
        if (base::equalFoldASCII(base::trimSpace(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Masks drawn from the system's random generator at a time: one draw per
// frame cost more than masking the frame's 8 KiB (each draw also checks the
// process id with a system call).
constexpr std::size_t kMasksPerDraw = 64;

// A fresh mask from the calling thread's stock of random bytes.
std::array<std::uint8_t, 4> newMask() {
    // Each thread has its own stock, so no lock is needed. used starts at the end of the stock, so
    // the first call on a thread draws.
    thread_local std::array<std::uint8_t, 4 * kMasksPerDraw> stock{};
    thread_local std::size_t used = stock.size();
    // The stock holds 64 masks (256 bytes) and is refilled once they are all handed out.
    if (used == stock.size()) {
        (void)base::cryptoRandom(stock);
        used = 0;
    }
    std::array<std::uint8_t, 4> m{};
    std::copy_n(stock.begin() + static_cast<std::ptrdiff_t>(used), m.size(), m.begin());
    used += m.size();
    return m;
}

// Sends the upgrade request and checks the response; returns the bytes that
// followed the response head.
base::Result<std::string> upgrade(Conn& conn, const Url& url, const DialConfig& config) {
    // The key is 16 random bytes in base64, 24 characters. Unlike the mask draw, a failure of the
    // random source here aborts the dial.
    std::array<std::uint8_t, 16> raw{};
    if (base::Error e = base::cryptoRandom(raw)) return base::fail(e);
    std::string key;
    base::appendBase64(key, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    // The request target is the path, or "/" when it is empty, plus the query. The fragment is
    // never sent.
    std::string target = url.path.empty() ? "/" : url.path;
    if (url.hasQuery) target += "?" + url.rawQuery;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + url.host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    // Extra headers follow the fixed ones as given, with no check for duplicates of the fixed
    // names.
    for (const auto& [name, value] : config.headers) req += name + ": " + value + "\r\n";
    req += "\r\n";
    if (base::Error e = conn.Write(req)) return base::fail(e);

    std::string head;
    char buf[4096];
    std::size_t end;
    // Reads until the blank line that ends the head. Whatever arrived after it is already frame
    // data and is returned to the caller.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > kMaxResponseHead) return base::fail(badHandshake("response head too long"));
        auto n = conn.Read(buf, sizeof buf);
        // An EOF before the head is complete becomes its own error. Other read errors, including
        // deadline expiry, pass through unchanged.
        if (!n) return base::fail(n.error().is(errEOF()) ? base::Errorf("unexpected EOF during the WebSocket upgrade") : n.error());
        head.append(buf, *n);
    }
    std::string rest = head.substr(end + 4);
    head.resize(end);

    std::string_view lines = head;
    const std::size_t eol = lines.find("\r\n");
    const std::string_view status = lines.substr(0, eol);
    // The status line must be at least 12 characters long, start with "HTTP/" and hold "101" at
    // offset 9, as in "HTTP/1.1 101 Switching Protocols". Any other status is a bad handshake.
    if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status.substr(9, 3) != "101")
        return base::fail(badHandshake(status));
    bool upgradeOK = false, connectionOK = false, acceptOK = false;
    std::string expect;
    // The expected accept value is the base64 of the SHA-1 of the key plus the GUID, and the
    // server's header must equal it exactly.
    const auto digest = sha1(key + std::string(kAcceptGUID));
    base::appendBase64(expect, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
    while (!lines.empty()) {
        const std::size_t e = lines.find("\r\n");
        const std::string_view line = lines.substr(0, e);
        lines.remove_prefix(e == std::string_view::npos ? lines.size() : e + 2);
        const std::size_t colon = line.find(':');
        // Lines without a colon are skipped rather than rejected.
        if (colon == std::string_view::npos) continue;
        const std::string_view name = base::trimSpace(line.substr(0, colon));
        const std::string_view value = base::trimSpace(line.substr(colon + 1));
        // Upgrade and Connection succeed if any occurrence holds the token. For
        // Sec-WebSocket-Accept the last occurrence decides. Any non-empty extension or subprotocol
        // header fails, because the request offered none.
        if (base::equalFoldASCII(name, "Upgrade")) upgradeOK = upgradeOK || headerHasToken(value, "websocket");
        if (base::equalFoldASCII(name, "Connection")) connectionOK = connectionOK || headerHasToken(value, "upgrade");
        if (base::equalFoldASCII(name, "Sec-WebSocket-Accept")) acceptOK = value == expect;
        if (base::equalFoldASCII(name, "Sec-WebSocket-Extensions") && !value.empty())
            return base::fail(badHandshake("unrequested extension"));
        if (base::equalFoldASCII(name, "Sec-WebSocket-Protocol") && !value.empty())
            return base::fail(badHandshake("unrequested subprotocol"));
    }
    if (!upgradeOK || !connectionOK || !acceptOK) return base::fail(badHandshake("missing upgrade headers"));
    return rest;
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Url& url, const DialConfig& config) {
    const bool secure = url.scheme == "wss";
    if (!secure && url.scheme != "ws") return base::fail(base::Errorf("websocket: bad scheme %q", url.scheme));
    // A single deadline spans connect, TLS and upgrade. connectLimit bounds the TCP connect on its
    // own, and the TCP dial receives both.
    const Deadline deadline = Clock::now() + config.openingLimit;
    std::string port = url.port();
    if (port.empty()) port = secure ? "443" : "80";
    auto tcp = TcpConn::dial(url.hostname(), port, config.connectLimit, deadline);
    if (!tcp) return base::fail(tcp.error());
    std::unique_ptr<Conn> conn;
    if (secure) {
        // The TLS server name is the host without port or brackets. config.roots adds trust roots.
        auto tls = TlsConn::client(std::move(*tcp), TlsConfig{url.hostname(), config.roots}, deadline);
        if (!tls) return base::fail(tls.error());
        conn = std::move(*tls);
    } else {
        conn = std::move(*tcp);
    }
    (void)conn->SetReadDeadline(deadline);
    (void)conn->SetWriteDeadline(deadline);
    auto rest = upgrade(*conn, url, config);
    if (!rest) {
        (void)conn->Close();
        return base::fail(rest.error());
    }
    (void)conn->SetReadDeadline(std::nullopt);
    (void)conn->SetWriteDeadline(std::nullopt);
    // Frame bytes that came in with the response head become the start of the receive buffer, so
    // they are not lost.
    return std::make_unique<WebSocket>(std::move(conn), std::move(*rest));
}

WebSocket::WebSocket(std::unique_ptr<Conn> conn, std::string buffered) : conn_(std::move(conn)), in_(std::move(buffered)) {}

base::Error WebSocket::fill(std::size_t need) {
    // Compacts only when the consumed prefix is at least half the buffer. With 100 bytes held and
    // inPos_ at 60, the first 60 are erased. At inPos_ 40 nothing moves, which keeps copying
    // infrequent.
    if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    char buf[65536];
    // need counts unread bytes from inPos_, not the total size of in_.
    while (in_.size() - inPos_ < need) {
        auto n = conn_->Read(buf, sizeof buf);
        if (!n) {
            // The stream ended inside a frame.
            if (n.error().is(errEOF()) && in_.size() > inPos_) return errUnexpectedEOF();
            return n.error();
        }
        in_.append(buf, *n);
    }
    return {};
}

base::Result<std::pair<WebSocket::MessageType, std::string>> WebSocket::ReadMessage() {
    // A stored error is returned again without touching the connection.
    if (readErr_) return base::fail(readErr_);
    auto failRead = [&](base::Error e) {
        readErr_ = e;
        return base::fail(e);
    };
    std::string message;
    int messageType = 0;
    for (;;) {
        ws::FrameHeader h;
        for (;;) {
            auto parsed = ws::parseServerFrameHeader(std::string_view(in_).substr(inPos_));
            if (!parsed) return failRead(parsed.error());
            if (*parsed) {
                h = **parsed;
                break;
            }
            // Asks for one byte more than is unread, so each round adds at least one read before
            // the header is parsed again. A header needs 2, 4 or 10 bytes.
            if (base::Error e = fill(in_.size() - inPos_ + 1)) return failRead(e);
        }
        // Only data frames (opcodes below close) count toward kMaxMessage, summed across
        // fragments. Control frames are already capped at 125 bytes by the header parser.
        if (h.opcode < ws::close && message.size() + h.length > ws::kMaxMessage)
            return failRead(base::Error::New("websocket: read limit exceeded"));
        if (base::Error e = fill(h.headerSize + h.length)) return failRead(e);
        // The payload is copied out before inPos_ moves past it, because a later fill may compact
        // in_.
        std::string payload = in_.substr(inPos_ + h.headerSize, h.length);
        inPos_ += h.headerSize + h.length;

        switch (h.opcode) {
        // A ping is answered with a pong carrying the same payload, and a failed reply is ignored.
        // continue keeps any partly built message, so control frames between fragments are handled
        // in place.
        case ws::ping:
            (void)writeFrame(ws::pong, payload, true);
            continue;
        case ws::pong:
            if (onPong_) onPong_(payload);
            continue;
        case ws::close: {
            // 1005 stands for a close frame with no status. A one-byte payload cannot hold a
            // status and is rejected.
            int code = 1005;
            std::string reason;
            if (payload.size() == 1) return failRead(base::Error::New("websocket: invalid close frame"));
            if (payload.size() >= 2) {
                // The status is big-endian: bytes 0x03 0xE8 give 1000.
                code = (std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]);
                reason = payload.substr(2);
            }
            std::string answer;
            // The answer echoes the received status without the reason, or is empty when none
            // came.
            if (code != 1005) {
                answer.push_back(static_cast<char>(code >> 8));
                answer.push_back(static_cast<char>(code & 0xff));
            }
            (void)writeFrame(ws::close, answer, true);
            // The error carries the status as its value. Being sticky, it also ends every later
            // read.
            return failRead(base::Error::TaggedNew(kCloseTag, ws::closeErrorText(code, reason), code));
        }
        case ws::text:
        case ws::binary:
            // text or binary opens a message only when none is open. The opcode value doubles as
            // the MessageType.
            if (messageType != 0) return failRead(base::Error::New("websocket: data frame inside a fragmented message"));
            messageType = h.opcode;
            message = std::move(payload);
            break;
        case ws::continuation:
            if (messageType == 0) return failRead(base::Error::New("websocket: continuation frame without a message"));
            message += payload;
            break;
        }
        // A frame without fin keeps the loop going, and the next data frames must be
        // continuations.
        if (h.fin) return std::make_pair(static_cast<MessageType>(messageType), std::move(message));
    }
}

base::Error WebSocket::writeFrame(int opcode, std::string_view payload, bool control) {
    std::string frame;
    // 14 is the largest header: 2 base bytes, 8 extended-length bytes and 4 mask bytes.
    frame.reserve(payload.size() + 14);
    // The frame is built and masked before the lock is taken, so writeMu_ covers only the deadline
    // and the network write.
    ws::appendClientFrame(frame, static_cast<ws::Opcode>(opcode), payload, newMask());
    std::lock_guard lk(writeMu_);
    (void)conn_->SetWriteDeadline(control ? Deadline(Clock::now() + kControlWriteLimit) : writeDeadline_);
    return conn_->Write(frame);
}

base::Error WebSocket::SetWriteDeadline(Deadline d) {
    std::lock_guard lk(writeMu_);
    // Stored under the same lock writeFrame reads it under, so a frame already being written keeps
    // its deadline.
    writeDeadline_ = d;
    return {};
}

base::Error WebSocket::WriteMessage(MessageType type, std::string_view data) { return writeFrame(type, data, false); }

}  // namespace vantral::net
