/*
 * Encodes and decodes STUN messages and TURN channel-data frames. parse checks the header, splits
 * out the attributes, checks any FINGERPRINT and records where MESSAGE-INTEGRITY starts so that
 * verifyIntegrity can recompute its HMAC over the raw packet. encode writes the header and
 * attributes, then appends MESSAGE-INTEGRITY and FINGERPRINT. The header length field is rewritten
 * before each of these so that each covers the length it expects. The message accessors read and
 * write attribute values in network byte order.
 */
#include "webrtc/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "base/random.h"

namespace vantral::webrtc::stun {
namespace {

// The constant XORed into the CRC-32 of a STUN message to form its FINGERPRINT value.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kIntegritySize = 20;

// The get, put and set helpers all use big-endian byte order.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}
void set16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v);
}
// Values are padded with zeros to a multiple of 4, but the length field holds the unpadded size.
// Example: a 5-byte value is written as 4 header bytes, 5 value bytes and 3 zero bytes.
void putAttr(std::string& out, std::uint16_t type, std::string_view value) {
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(value.size()));
    out.append(value);
    out.append((4 - value.size() % 4) % 4, '\0');
}

std::string hmacSha1(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
}

// A CRC-32 lookup table built once, on first use, from the reflected polynomial.
const std::array<std::uint32_t, 256>& crcTable() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

base::Error bad(std::string_view what) { return base::Error::New("stun: " + std::string(what)); }

}  // namespace

// Standard CRC-32: all-ones initial value and final XOR, processing one byte per table lookup.
std::uint32_t crc32(std::string_view data) {
    const auto& t = crcTable();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Interleaves the class's two bits into the 12-bit method at bits 4 and 8. Example: method 0x001
// with class value 2 gives 0x0101.
std::uint16_t messageType(method m, messageClass c) {
    const auto mv = static_cast<std::uint16_t>(m);
    const auto cv = static_cast<std::uint16_t>(c);
    return static_cast<std::uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) |
                                      ((cv & 1) << 4) | ((cv & 2) << 7));
}

// The result of cryptoRandom is discarded, so a failed fill leaves the id zeroed.
transactionId newTransactionId() {
    transactionId id{};
    (void)base::cryptoRandom(id);
    return id;
}

// Returns the first attribute of the type, so later duplicates are hidden.
const attribute* message::find(std::uint16_t type) const {
    for (const auto& a : attributes)
        if (a.type == type) return &a;
    return nullptr;
}

void message::addU32(std::uint16_t type, std::uint32_t v) {
    std::string s;
    put32(s, v);
    add(type, std::move(s));
}

void message::addU64(std::uint16_t type, std::uint64_t v) {
    std::string s;
    put32(s, static_cast<std::uint32_t>(v >> 32));
    put32(s, static_cast<std::uint32_t>(v));
    add(type, std::move(s));
}

void message::addXorAddress(std::uint16_t type, const transportAddress& a) { add(type, xorAddressValue(a, id)); }

std::optional<std::uint32_t> message::u32(std::uint16_t type) const {
    const auto* a = find(type);
    if (!a || a->value.size() != 4) return std::nullopt;
    return get32(reinterpret_cast<const unsigned char*>(a->value.data()));
}

std::optional<std::uint64_t> message::u64(std::uint16_t type) const {
    const auto* a = find(type);
    if (!a || a->value.size() != 8) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(a->value.data());
    return static_cast<std::uint64_t>(get32(p)) << 32 | get32(p + 4);
}

base::Result<transportAddress> message::xorAddress(std::uint16_t type) const {
    const auto* a = find(type);
    if (!a) return base::fail(bad("address attribute missing"));
    return parseXorAddress(a->value, id);
}

// Reads the class from the low 3 bits of byte 2 and the number from byte 3. Example: 4 and 1 give
// 401. Classes outside 3 to 6 or numbers above 99 yield nothing. The reason phrase is the bytes
// after the first 4.
std::optional<std::pair<int, std::string>> message::error() const {
    const auto* a = find(attr::errorCode);
    if (!a || a->value.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(a->value.data());
    const int cls = p[2] & 0x07;
    const int num = p[3];
    if (cls < 3 || cls > 6 || num > 99) return std::nullopt;
    return std::pair<int, std::string>{cls * 100 + num, a->value.substr(4)};
}

// The inverse of error(): two zero bytes, then code/100 and code%100. Example: 401 gives bytes 4
// and 1.
std::string errorCodeValue(int code, std::string_view reason) {
    std::string v;
    put16(v, 0);
    v += static_cast<char>(code / 100);
    v += static_cast<char>(code % 100);
    v.append(reason);
    return v;
}

// The port is XORed with the top 16 bits of the magic cookie. The address mask is the cookie's 4
// bytes followed by the 12-byte transaction id. IPv4 uses only the cookie part, while IPv6 also
// uses the id.
std::string xorAddressValue(const transportAddress& a, const transactionId& id) {
    std::string v;
    v += '\0';
    v += a.ip.v4 ? '\x01' : '\x02';
    put16(v, static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16)));
    std::array<std::uint8_t, 16> mask{};
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
    std::memcpy(mask.data() + 4, id.data(), 12);
    if (a.ip.v4) {
        for (int i = 0; i < 4; ++i) v += static_cast<char>(a.ip.bytes[12 + i] ^ mask[i]);
    } else {
        for (int i = 0; i < 16; ++i) v += static_cast<char>(a.ip.bytes[i] ^ mask[i]);
    }
    return v;
}

// Byte 1 selects the family: 0x01 needs a total value size of 8 and 0x02 a size of 20. An IPv4
// result is stored in the IPv4-mapped form.
base::Result<transportAddress> parseXorAddress(std::string_view value, const transactionId& id) {
    if (value.size() < 4) return base::fail(bad("short address attribute"));
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    std::array<std::uint8_t, 16> mask{};
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
    std::memcpy(mask.data() + 4, id.data(), 12);
    transportAddress a;
    a.port = static_cast<std::uint16_t>(get16(p + 2) ^ (kMagicCookie >> 16));
    if (p[1] == 0x01) {
        if (value.size() != 8) return base::fail(bad("bad IPv4 address attribute length"));
        a.ip.v4 = true;
        a.ip.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) a.ip.bytes[12 + i] = static_cast<std::uint8_t>(p[4 + i] ^ mask[i]);
    } else if (p[1] == 0x02) {
        if (value.size() != 20) return base::fail(bad("bad IPv6 address attribute length"));
        for (int i = 0; i < 16; ++i) a.ip.bytes[i] = static_cast<std::uint8_t>(p[4 + i] ^ mask[i]);
    } else {
        return base::fail(bad("unknown address family"));
    }
    return a;
}

// A cheap check for demultiplexing: the top two bits are zero and the magic cookie is present.
// Attributes are not examined.
bool looksLikeStun(std::string_view packet) {
    if (packet.size() < kHeaderSize) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
    return (p[0] & 0xC0) == 0 && get32(p + 4) == kMagicCookie;
}

base::Result<message> parse(std::string_view packet) {
    if (packet.size() < kHeaderSize) return base::fail(bad("message shorter than its header"));
    const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
    const std::uint16_t type = get16(p);
    if (type & 0xC000) return base::fail(bad("not a STUN message"));
    if (get32(p + 4) != kMagicCookie) return base::fail(bad("no magic cookie"));
    const std::size_t length = get16(p + 2);
    if (length % 4 != 0) return base::fail(bad("length not a multiple of 4"));
    // The header's length must account for every byte after the header exactly, so trailing data
    // or a truncated packet fails.
    if (length != packet.size() - kHeaderSize) return base::fail(bad("length does not match the message"));

    message msg;
    // Undoes messageType by removing the class bits 4 and 8. Example: type 0x0101 gives method 1
    // and class value 2.
    const std::uint16_t m = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    msg.m = static_cast<method>(m);
    msg.cls = static_cast<messageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
    std::memcpy(msg.id.data(), p + 8, 12);

    std::size_t pos = kHeaderSize;
    bool afterIntegrity = false;
    while (pos < packet.size()) {
        if (packet.size() - pos < 4) return base::fail(bad("truncated attribute header"));
        const std::uint16_t at = get16(p + pos);
        const std::size_t len = get16(p + pos + 2);
        // Rounds the length up to a multiple of 4. Example: 5 becomes 8. The earlier check keeps
        // the subtraction below from underflowing.
        const std::size_t padded = (len + 3) & ~std::size_t{3};
        if (packet.size() - pos - 4 < padded) return base::fail(bad("attribute runs past the message"));
        const std::string_view value = packet.substr(pos + 4, len);
        if (at == attr::fingerprint) {
            // FINGERPRINT must be the final attribute. Its CRC covers everything before it,
            // including a header length that already counts the FINGERPRINT.
            if (len != 4 || pos + 8 != packet.size()) return base::fail(bad("FINGERPRINT is not last"));
            const std::uint32_t want = crc32(packet.substr(0, pos)) ^ kFingerprintXor;
            if (get32(p + pos + 4) != want) return base::fail(bad("wrong FINGERPRINT"));
            msg.hadFingerprint = true;
        } else if (at == attr::messageIntegrity) {
            if (len != kIntegritySize) return base::fail(bad("bad MESSAGE-INTEGRITY length"));
            // Only the first MESSAGE-INTEGRITY sets the offset. The attribute itself is never
            // stored in attributes.
            if (!afterIntegrity) msg.integrityOffset = pos;
            afterIntegrity = true;
        } else if (!afterIntegrity) {
            // Attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) are ignored.
            msg.attributes.push_back({at, std::string(value)});
        }
        pos += 4 + padded;
    }
    return msg;
}

// An empty integrityKey means no MESSAGE-INTEGRITY is added.
std::string encode(const message& msg, std::string_view integrityKey, bool fingerprint) {
    std::string out;
    out.reserve(kHeaderSize + 64);
    put16(out, messageType(msg.m, msg.cls));
    put16(out, 0);
    put32(out, kMagicCookie);
    out.append(reinterpret_cast<const char*>(msg.id.data()), msg.id.size());
    for (const auto& a : msg.attributes) putAttr(out, a.type, a.value);
    if (!integrityKey.empty()) {
        // The length counts up to and including MESSAGE-INTEGRITY while it is computed.
        set16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize + 4 + kIntegritySize));
        const std::string mac = hmacSha1(integrityKey, out);
        putAttr(out, attr::messageIntegrity, mac);
    }
    if (fingerprint) {
        // The length now counts the 8-byte FINGERPRINT attribute before the CRC is taken, which
        // matches what parse checks.
        set16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize + 8));
        std::string v;
        put32(v, crc32(out) ^ kFingerprintXor);
        putAttr(out, attr::fingerprint, v);
    }
    // The final length covers every attribute. It is unchanged when FINGERPRINT was the last step.
    set16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize));
    return out;
}

// Rebuilds the header as if the message ended right after MESSAGE-INTEGRITY, so a trailing
// FINGERPRINT does not affect the HMAC. An offset below the header size, or one whose 20-byte
// value would run past the packet, fails.
bool verifyIntegrity(std::string_view packet, const message& msg, std::string_view key) {
    const std::size_t at = msg.integrityOffset;
    if (at < kHeaderSize || at + 4 + kIntegritySize > packet.size()) return false;
    std::string head(packet.substr(0, at));
    set16(head, 2, static_cast<std::uint16_t>(at - kHeaderSize + 4 + kIntegritySize));
    const std::string mac = hmacSha1(key, head);
    const std::string_view got = packet.substr(at + 4, kIntegritySize);
    // Constant-time comparison.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < kIntegritySize; ++i) diff |= static_cast<unsigned char>(mac[i] ^ got[i]);
    return diff == 0;
}

// The long-term credential key: the MD5 of "username:realm:password".
std::string longTermKey(std::string_view username, std::string_view realm, std::string_view password) {
    std::string input;
    input.append(username).append(":").append(realm).append(":").append(password);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), len);
}

// The length field holds the unpadded data size. Example: 5 bytes of data give a 9-byte frame, or
// 12 bytes when padded.
std::string encodeChannelData(std::uint16_t channel, std::string_view data, bool padded) {
    std::string out;
    const std::size_t total = 4 + (padded ? (data.size() + 3) & ~std::size_t{3} : data.size());
    out.reserve(total);
    out.push_back(static_cast<char>(channel >> 8));
    out.push_back(static_cast<char>(channel & 0xFF));
    out.push_back(static_cast<char>(data.size() >> 8));
    out.push_back(static_cast<char>(data.size() & 0xFF));
    out.append(data);
    out.resize(total, '\0');
    return out;
}

std::optional<channelData> parseChannelData(std::string_view packet) {
    if (packet.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
    const std::uint16_t channel = get16(p);
    const std::size_t length = get16(p + 2);
    // Channels outside the kMinChannel to kMaxChannel range are rejected, as are lengths beyond
    // the packet. Any trailing padding is left out of the returned data.
    if (channel < kMinChannel || channel > kMaxChannel || length > packet.size() - 4) return std::nullopt;
    return channelData{channel, packet.substr(4, length)};
}

// Returns the full frame size on a stream transport from its first 4 bytes. A STUN message is
// kHeaderSize plus its length. Channel data is always counted as padded to 4 bytes here, for
// example length 5 gives 12. Any other first bytes yield nothing.
std::optional<std::size_t> streamFrameLength(std::string_view header) {
    if (header.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    const std::size_t length = get16(p + 2);
    if ((p[0] & 0xC0) == 0) return kHeaderSize + length;
    const std::uint16_t channel = get16(p);
    if (channel >= kMinChannel && channel <= kMaxChannel) return 4 + ((length + 3) & ~std::size_t{3});
    return std::nullopt;
}

}  // namespace vantral::webrtc::stun
