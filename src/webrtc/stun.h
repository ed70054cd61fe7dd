// STUN messages (RFC 8489) with the attributes ICE (RFC 8445) and TURN
// (RFC 8656) use. Parsing is strict: any length, padding or attribute that
// does not fit is an error, never a read past the input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "webrtc/address.h"

namespace vantral::webrtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

enum class method : std::uint16_t {
    binding = 0x001,
    allocate = 0x003,
    refresh = 0x004,
    send = 0x006,
    data = 0x007,
    createPermission = 0x008,
    channelBind = 0x009,
};
enum class messageClass : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

namespace attr {
inline constexpr std::uint16_t mappedAddress = 0x0001;
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t messageIntegrity = 0x0008;
inline constexpr std::uint16_t errorCode = 0x0009;
inline constexpr std::uint16_t unknownAttributes = 0x000A;
inline constexpr std::uint16_t channelNumber = 0x000C;
inline constexpr std::uint16_t lifetime = 0x000D;
inline constexpr std::uint16_t xorPeerAddress = 0x0012;
inline constexpr std::uint16_t data = 0x0013;
inline constexpr std::uint16_t realm = 0x0014;
inline constexpr std::uint16_t nonce = 0x0015;
inline constexpr std::uint16_t xorRelayedAddress = 0x0016;
inline constexpr std::uint16_t requestedTransport = 0x0019;
inline constexpr std::uint16_t dontFragment = 0x001A;
inline constexpr std::uint16_t xorMappedAddress = 0x0020;
inline constexpr std::uint16_t priority = 0x0024;
inline constexpr std::uint16_t useCandidate = 0x0025;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t fingerprint = 0x8028;
inline constexpr std::uint16_t iceControlled = 0x8029;
inline constexpr std::uint16_t iceControlling = 0x802A;
}  // namespace attr

using transactionId = std::array<std::uint8_t, 12>;
transactionId newTransactionId();

struct attribute {
    std::uint16_t type = 0;
    std::string value;
};

struct message {
    method m = method::binding;
    messageClass cls = messageClass::request;
    transactionId id{};
    // In wire order. MESSAGE-INTEGRITY and FINGERPRINT are not in this list;
    // parse() reports them below and encode() adds them.
    std::vector<attribute> attributes;

    // Set by parse(): where MESSAGE-INTEGRITY starts in the input (0: absent)
    // and whether a FINGERPRINT was present (and valid: otherwise parse fails).
    std::size_t integrityOffset = 0;
    bool hadFingerprint = false;

    const attribute* find(std::uint16_t type) const;
    bool has(std::uint16_t type) const { return find(type) != nullptr; }
    void add(std::uint16_t type, std::string value) { attributes.push_back({type, std::move(value)}); }
    void addU32(std::uint16_t type, std::uint32_t v);
    void addU64(std::uint16_t type, std::uint64_t v);
    void addXorAddress(std::uint16_t type, const transportAddress& a);

    std::optional<std::uint32_t> u32(std::uint16_t type) const;
    std::optional<std::uint64_t> u64(std::uint16_t type) const;
    // XOR-MAPPED-ADDRESS and the other XOR-coded addresses; an error when absent or malformed.
    base::Result<transportAddress> xorAddress(std::uint16_t type) const;
    // ERROR-CODE as (code, reason); nothing when absent or malformed.
    std::optional<std::pair<int, std::string>> error() const;
};

// The first two bits are zero and the magic cookie is in place: the packet
// is meant as STUN (the demultiplexing rule of RFC 7983 and RFC 8489 6).
bool looksLikeStun(std::string_view packet);

// Parses one message. The FINGERPRINT, when present, must be last and right.
base::Result<message> parse(std::string_view packet);

// Encodes a message; with a non-empty key a MESSAGE-INTEGRITY (HMAC-SHA1)
// follows the attributes, then a FINGERPRINT when asked.
std::string encode(const message& msg, std::string_view integrityKey = {}, bool fingerprint = true);

// Checks the MESSAGE-INTEGRITY of a parsed message against its raw bytes.
bool verifyIntegrity(std::string_view packet, const message& msg, std::string_view key);

// The long-term credential key: MD5("username:realm:password").
std::string longTermKey(std::string_view username, std::string_view realm, std::string_view password);

// Attribute value helpers.
std::string errorCodeValue(int code, std::string_view reason);
std::string xorAddressValue(const transportAddress& a, const transactionId& id);
base::Result<transportAddress> parseXorAddress(std::string_view value, const transactionId& id);

// ChannelData (RFC 8656 12.4): a 4-byte header (channel number, length)
// before the data. Over TCP and TLS a frame is padded to a multiple of four
// bytes; over UDP it is not.
inline constexpr std::uint16_t kMinChannel = 0x4000;
inline constexpr std::uint16_t kMaxChannel = 0x4FFF;
std::string encodeChannelData(std::uint16_t channel, std::string_view data, bool padded);
struct channelData {
    std::uint16_t channel = 0;
    std::string_view data;
};
// A ChannelData message of a valid channel whose length fits the packet
// (padding after the data is allowed); nothing otherwise.
std::optional<channelData> parseChannelData(std::string_view packet);
// On a TCP or TLS stream to a TURN server: the length of the frame (STUN
// message or padded ChannelData) that starts with these 4 bytes, or nothing
// when they start neither.
std::optional<std::size_t> streamFrameLength(std::string_view header);

// CRC-32 (ISO-HDLC, as FINGERPRINT uses before its XOR).
std::uint32_t crc32(std::string_view data);

// The message type field of a method and class, and back.
std::uint16_t messageType(method m, messageClass c);

}  // namespace vantral::webrtc::stun
