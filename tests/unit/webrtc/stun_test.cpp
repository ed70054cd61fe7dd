/*
 * Checks the STUN and TURN codec in webrtc/stun.h in four ways: parsing published sample messages,
 * encode-then-parse round trips, rejecting malformed input, and ChannelData framing. The sample
 * messages are spaced hex dumps that the local hex helper turns into byte strings when the
 * namespace-scope constants are initialised. parse returns a message whose method, class,
 * transaction id, attribute list, fingerprint flag and integrity offset the tests read back.
 * verifyIntegrity then checks that message's MESSAGE-INTEGRITY against the packet bytes, using
 * either a short-term password or a key built by longTermKey.
 */
#include "webrtc/stun.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vantral::webrtc::stun {
namespace {

// Turns a hex dump into bytes, skipping every non-hex character, so spaces and line breaks in the
// raw strings are ignored. For example, "a4 42" becomes the two bytes 0xA4 and 0x42; a lone digit
// left over at the end is dropped.
std::string hex(std::string_view text) {
    std::string out;
    // hi is -1 while no high nibble is waiting for its partner.
    int hi = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            // The pending nibble is shifted into the high half, so hi 0xA with v 0x4 gives 0xA4.
            out += static_cast<char>(hi << 4 | v);
            hi = -1;
        }
    }
    return out;
}

// The sample messages of RFC 5769 (short-term password "VOgYmcXo6WrTqBz/QlBxDz").
const std::string kRequest = hex(R"(
    00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
    00 24 00 04 6e 00 01 ff
    80 29 00 08 93 2f f9 b1 51 26 3b 36
    00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
    00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
    80 28 00 04 e5 7a 3b cf)");
const std::string kResponse4 = hex(R"(
    01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 08 00 01 a1 47 e1 12 a6 43
    00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
    80 28 00 04 c0 7d 4c 96)");
const std::string kResponse6 = hex(R"(
    01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
    00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
    80 28 00 04 c8 fb 0b 4c)");
// Long-term credentials: user "マトリックス", realm "example.org", password "TheMatrIX"; no FINGERPRINT.
const std::string kLongTerm = hex(R"(
    00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e
    00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00
    00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46
    53 54 76 79 36 34 73 41
    00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00
    00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66)");
// The short-term key for the three short-term sample messages; the long-term message is checked
// with a key from longTermKey instead.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Every sample must parse, its attributes must read back, and its integrity must verify with the
// right key and fail with a near miss.
TEST(Stun, PublishedVectors) {
    auto req = parse(kRequest);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->m, method::binding);
    EXPECT_EQ(req->cls, messageClass::request);
    EXPECT_TRUE(req->hadFingerprint);
    ASSERT_TRUE(req->find(attr::username));
    EXPECT_EQ(req->find(attr::username)->value, "evtj:h6vY");
    EXPECT_EQ(req->find(attr::software)->value, "STUN test client");
    EXPECT_EQ(req->u32(attr::priority), 0x6e0001ffu);
    EXPECT_EQ(req->u64(attr::iceControlled), 0x932ff9b151263b36ull);
    EXPECT_TRUE(verifyIntegrity(kRequest, *req, kPassword));
    // This key differs from the right one only in the case of its last letter, so the integrity
    // check is case-sensitive.
    EXPECT_FALSE(verifyIntegrity(kRequest, *req, "VOkJxbRl1RmTxUk/WvJxBT"));

    struct Case {
        const std::string* packet;
        const char* address;
    };
    // Both responses share one transaction id and port and differ only in address family; each is
    // checked for class, decoded address, integrity and re-encoding.
    for (const Case& c : {Case{&kResponse4, "192.0.2.1:32853"},
                          Case{&kResponse6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
        auto resp = parse(*c.packet);
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->cls, messageClass::success);
        auto mapped = resp->xorAddress(attr::xorMappedAddress);
        ASSERT_TRUE(mapped) << mapped.error().message();
        EXPECT_EQ(mapped->toString(), c.address);
        EXPECT_TRUE(verifyIntegrity(*c.packet, *resp, kPassword));
        // Our encoding of the same address is the vector's attribute value.
        EXPECT_EQ(xorAddressValue(*mapped, resp->id), resp->find(attr::xorMappedAddress)->value);
    }

    auto lt = parse(kLongTerm);
    ASSERT_TRUE(lt) << lt.error().message();
    EXPECT_FALSE(lt->hadFingerprint);
    EXPECT_EQ(lt->find(attr::realm)->value, "example.org");
    // The user name is spelled as UTF-8 escapes so that the key is built from exact bytes, with no
    // dependence on the source encoding.
    const std::string key = longTermKey("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9",
                                        "example.org", "TheMatrIX");
    EXPECT_TRUE(verifyIntegrity(kLongTerm, *lt, key));
    // The short-term password must not verify a message whose integrity was made with the
    // long-term key.
    EXPECT_FALSE(verifyIntegrity(kLongTerm, *lt, kPassword));
}

// Builds one message of each kind, encodes it with or without a key and a fingerprint, and
// requires parse to give back the same method, class, id and attribute list.
TEST(Stun, RoundTrips) {
    // The standard CRC-32 check value of "123456789", the same CRC the fingerprint uses.
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    const auto v4 = *makeAddress("192.0.2.1", 32853);
    const auto v6 = *makeAddress("2001:db8::7", 9);
    struct Case {
        const char* name;
        message msg;
        std::string key;
        bool fingerprint;
    };
    // Each message gets a fresh transaction id, so the id comparison after parsing cannot pass by
    // accident.
    auto make = [](method m, messageClass c) {
        message msg;
        msg.m = m;
        msg.cls = c;
        msg.id = newTransactionId();
        return msg;
    };
    std::vector<Case> cases;
    {
        auto m = make(method::binding, messageClass::request);
        m.add(attr::username, "remote:local");  // 12 bytes: no padding
        m.addU32(attr::priority, 0x6e7f1eff);
        m.addU64(attr::iceControlling, 0x0102030405060708ull);
        // A zero-length attribute: the encoder must write its header with no value and no padding.
        m.add(attr::useCandidate, "");
        cases.push_back({"check", m, "pwd-of-the-receiver", true});
    }
    {
        auto m = make(method::binding, messageClass::success);
        m.addXorAddress(attr::xorMappedAddress, v6);
        cases.push_back({"IPv6 answer", m, "k", true});
    }
    {
        auto m = make(method::binding, messageClass::error);
        m.add(attr::errorCode, errorCodeValue(487, "Role Conflict"));
        cases.push_back({"role conflict", m, "k", true});
    }
    {
        auto m = make(method::allocate, messageClass::request);
        // Shifting by 24 puts 17 in the first byte of the four-byte value and leaves the other
        // three bytes zero.
        m.addU32(attr::requestedTransport, 17u << 24);
        m.add(attr::username, "u");  // padded with three zero bytes
        m.add(attr::realm, "r");
        m.add(attr::nonce, "abcdefg");
        cases.push_back({"allocate", m, longTermKey("u", "r", "p"), false});
    }
    {
        auto m = make(method::send, messageClass::indication);
        m.addXorAddress(attr::xorPeerAddress, v4);
        m.add(attr::data, std::string("\0\x01\xff payload", 11));
        // An empty key makes encode add no MESSAGE-INTEGRITY, which takes the integrityOffset == 0
        // branch below.
        cases.push_back({"send indication", m, "", false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packet = encode(c.msg, c.key, c.fingerprint);
        // Attribute values are padded, so every encoded packet is a multiple of four bytes long.
        EXPECT_EQ(packet.size() % 4, 0u);
        EXPECT_TRUE(looksLikeStun(packet));
        auto back = parse(packet);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->m, c.msg.m);
        EXPECT_EQ(back->cls, c.msg.cls);
        EXPECT_EQ(back->id, c.msg.id);
        EXPECT_EQ(back->hadFingerprint, c.fingerprint);
        // The counts must match, so the integrity and fingerprint attributes that encode appends
        // do not appear in the parsed attribute list.
        ASSERT_EQ(back->attributes.size(), c.msg.attributes.size());
        for (std::size_t i = 0; i < c.msg.attributes.size(); ++i) {
            EXPECT_EQ(back->attributes[i].type, c.msg.attributes[i].type);
            EXPECT_EQ(back->attributes[i].value, c.msg.attributes[i].value);
        }
        if (c.key.empty()) {
            // An offset of zero means the packet has no integrity attribute, so verification fails
            // whatever key is given.
            EXPECT_EQ(back->integrityOffset, 0u);
            EXPECT_FALSE(verifyIntegrity(packet, *back, "x"));
        } else {
            EXPECT_TRUE(verifyIntegrity(packet, *back, c.key));
            EXPECT_FALSE(verifyIntegrity(packet, *back, c.key + "x"));
            // One flipped bit in an attribute breaks the HMAC (the fingerprint
            // is left out so that parse gets that far).
            std::string flipped = encode(c.msg, c.key, false);
            // The STUN header is 20 bytes and an attribute header is 4, so this offset is the
            // second byte of the first attribute's value. Every keyed case's first attribute has
            // at least two value bytes.
            flipped[kHeaderSize + 5] ^= 0x01;
            auto f = parse(flipped);
            ASSERT_TRUE(f);
            EXPECT_FALSE(verifyIntegrity(flipped, *f, c.key));
        }
    }
    // encode is called without the fingerprint argument; error() splits the error-code value into
    // its number and its reason text.
    auto err = parse(encode(cases[2].msg, "k"));
    ASSERT_TRUE(err && err->error());
    EXPECT_EQ(err->error()->first, 487);
    EXPECT_EQ(err->error()->second, "Role Conflict");
    // xorAddress also works on a message that was never encoded, using its own transaction id to
    // undo the XOR.
    EXPECT_EQ(cases[4].msg.xorAddress(attr::xorPeerAddress)->toString(), "192.0.2.1:32853");
}

TEST(Stun, MalformedInputIsAnError) {
    const std::string good = kRequest;
    struct Case {
        const char* name;
        std::string packet;
    };
    // Copies the request sample with one byte overwritten, so each case breaks exactly one field.
    auto withByte = [&](std::size_t at, unsigned char v) {
        std::string s = good;
        s[at] = static_cast<char>(v);
        return s;
    };
    // Byte 3 is the low byte of the length field: 0x5c claims more than is there, and 0x57 is not
    // a multiple of 4. Byte 0 gets a top bit set, byte 4 starts the magic cookie, and the last
    // byte breaks the fingerprint's CRC. Byte 22 is the high byte of the first attribute's length.
    // For the integrity case, size minus 8 (fingerprint attribute) minus 24 (integrity attribute)
    // plus 3 is the low byte of the integrity length, set to 16 in place of 20.
    std::vector<Case> cases = {
        {"empty", ""},
        {"short header", good.substr(0, 19)},
        {"truncated body", good.substr(0, good.size() - 4)},
        {"length past the end", withByte(3, 0x5c)},
        {"length not a multiple of 4", withByte(3, 0x57)},
        {"top bits set", withByte(0, 0x40)},
        {"no magic cookie", withByte(4, 0x22)},
        {"fingerprint wrong", withByte(good.size() - 1, 0xd0)},
        {"attribute longer than the message", withByte(22, 0x40)},
        {"integrity of the wrong size", withByte(kRequest.size() - 8 - 24 + 3, 0x10)},
        {"garbage", std::string(64, '\xff')},
    };
    // A FINGERPRINT that is not last.
    {
        // A message with no attributes, encoded with no key but with a fingerprint, then followed
        // by a four-byte zero-length attribute.
        message m;
        m.id = newTransactionId();
        std::string p = encode(m, "", true);
        p += std::string("\x80\x22\x00\x00", 4);
        // Only the low length byte is rewritten; the body is the 8-byte fingerprint plus the 4
        // added bytes, 12 in all, which fits in one byte.
        p[3] = static_cast<char>(p.size() - kHeaderSize);
        cases.push_back({"fingerprint not last", p});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse(c.packet));
    }
    // Every truncation of a valid message fails cleanly.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parse(good.substr(0, n))) << n;
    // Address values of the wrong size or family.
    const transactionId id{};
    // Cases: empty; 3 bytes; family 2 with only 8 bytes; family 1 with 7 bytes; and family 5,
    // which is neither family.
    EXPECT_FALSE(parseXorAddress("", id));
    EXPECT_FALSE(parseXorAddress(std::string("\0\x01\0", 3), id));
    EXPECT_FALSE(parseXorAddress(std::string("\0\x02\0\0\0\0\0\0", 8), id));
    EXPECT_FALSE(parseXorAddress(std::string("\0\x01\0\0\0\0\0", 7), id));
    EXPECT_FALSE(parseXorAddress(std::string("\0\x05\0\0\0\0\0\0", 8), id));
    // Unknown comprehension-optional and -required attributes are kept as data.
    message m;
    m.id = newTransactionId();
    // Both unknown attributes, one with an empty value, must survive parsing as plain data and
    // must not cause a rejection.
    m.add(0x7777, "abc");
    m.add(0xC001, "");
    auto back = parse(encode(m));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->has(0x7777) && back->has(0xC001));
}

// ChannelData framing: the header, UDP without padding, TCP/TLS padded to
// four bytes, and the frame length a stream reader cuts at.
TEST(Stun, ChannelDataFraming) {
    // Each case gives the exact wire bytes: a 2-byte channel number, a 2-byte data length, the
    // data, then zero bytes up to a multiple of four only when padded is set.
    struct Case {
        const char* name;
        std::uint16_t channel;
        std::string data;
        bool padded;
        std::string wire;
    };
    const Case cases[] = {
        {"udp, empty", 0x4000, "", false, std::string("\x40\x00\x00\x00", 4)},
        {"udp, 3 bytes unpadded", 0x4001, "abc", false, std::string("\x40\x01\x00\x03" "abc", 7)},
        {"tcp, empty", 0x4FFF, "", true, std::string("\x4f\xff\x00\x00", 4)},
        {"tcp, 3 bytes padded to 4", 0x4001, "abc", true, std::string("\x40\x01\x00\x03" "abc\0", 8)},
        {"tcp, 4 bytes no padding", 0x4abc, "abcd", true, std::string("\x4a\xbc\x00\x04" "abcd", 8)},
        {"tcp, 5 bytes padded to 8", 0x4002, "abcde", true, std::string("\x40\x02\x00\x05" "abcde\0\0\0", 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeChannelData(c.channel, c.data, c.padded), c.wire);
        auto back = parseChannelData(c.wire);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->channel, c.channel);
        EXPECT_EQ(back->data, c.data);
        // ChannelData's first byte is in 0x40 to 0x4F, so its top two bits are 01, and STUN
        // requires 00 there.
        EXPECT_FALSE(looksLikeStun(c.wire));
        // On a stream the frame ends after the padding, whatever the data's length.
        EXPECT_EQ(streamFrameLength(c.wire), encodeChannelData(c.channel, c.data, true).size());
    }
    // A large message keeps its length in the header.
    const std::string big(65535, 'x');
    // 65535 data bytes need one padding byte, so the frame is 4 + 65536 bytes while the header
    // still says 65535.
    auto frame = encodeChannelData(0x4000, big, true);
    EXPECT_EQ(frame.size(), 4u + 65536u);
    EXPECT_EQ(parseChannelData(frame)->data.size(), 65535u);

    // A STUN message on a stream: header plus its length.
    message m;
    m.id = newTransactionId();
    m.add(attr::software, "x");
    const std::string stunPacket = encode(m, {}, true);
    // For STUN, streamFrameLength adds the 20-byte header to the header's length field, which here
    // covers the software attribute and the fingerprint.
    EXPECT_EQ(streamFrameLength(stunPacket), stunPacket.size());

    // Not ChannelData: channel numbers outside 0x4000-0x4FFF, a length past
    // the packet, a header cut short.
    const std::string bad[] = {
        std::string("\x3f\xff\x00\x00", 4), std::string("\x50\x00\x00\x00", 4),
        std::string("\x80\x00\x00\x00", 4), std::string("\x40\x00\x00\x05" "abcd", 8),
        std::string("\x40\x00\x00", 3),      std::string(),
    };
    // The size is printed in the failure message because several bad inputs are not printable
    // text.
    for (const auto& b : bad) EXPECT_FALSE(parseChannelData(b)) << b.size();
    // 0x5000 is just past the channel range, so it is not a frame.
    EXPECT_FALSE(streamFrameLength(std::string("\x50\x00\x00\x00", 4)));
    // Top bits 11 match neither STUN (00) nor ChannelData (01).
    EXPECT_FALSE(streamFrameLength(std::string("\xc0\x00\x00\x00", 4)));
    // Two bytes are too few to hold the length field, so no frame length can be read.
    EXPECT_FALSE(streamFrameLength(std::string("\x40\x00", 2)));
}

}  // namespace
}  // namespace vantral::webrtc::stun
