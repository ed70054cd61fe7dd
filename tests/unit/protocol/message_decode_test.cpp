/*
 * Exercises decodeMessage, which turns one JSON text frame into a Message or rejects the frame
 * with a single error whose wording the tests fix exactly. Keys match without regard to case, the
 * last of repeated keys wins, unknown keys are skipped whatever they hold, and null leaves plain
 * fields alone while clearing optional and list fields. Further tests cover string escapes, the
 * nesting limit and a round trip through encodeMessage.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/message.h"
#include "sample_message.h"

namespace vantral::protocol {
namespace {

// Records a non-fatal failure and returns a default Message so the caller's comparison still runs;
// m.error() is evaluated only when the expectation fails, that is when no value exists.
Message decodeOK(std::string_view frame) {
    auto m = decodeMessage(frame);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(Message{});
}

TEST(DecodeMessage, ReadsAServerMessage) {
    const Message m = decodeOK(R"( {"type":"server_connected", "sessionId":"s1",
        "iceServers":[{"urls":["stun:a"]},{"urls":["turn:b"],"username":"u","credential":"p"}],
        "deviceId":"dev"} )");
    // Whitespace around the object is accepted, and an ICE server without username or credential
    // keeps them empty.
    EXPECT_EQ(m, (Message{.Type = "server_connected",
                          .SessionID = "s1",
                          .ICEServers = {{{"stun:a"}, "", ""}, {{"turn:b"}, "u", "p"}},
                          .DeviceID = "dev"}));
}

TEST(DecodeMessage, MatchesKeysWithoutRegardToCase) {
    for (const char* key : {"sessionId", "SessionID", "SESSIONID", "sessionid", R"(\u0053essionID)"}) {
        SCOPED_TRACE(key);
        const Message m = decodeOK(std::string(R"({"TYPE":"Server_Online",")") + key + R"(":"s1"})");
        EXPECT_EQ(m.SessionID, "s1");
        EXPECT_EQ(m.Type, "Server_Online");  // values keep their case
    }
    // Case-blind matching also holds for the keys of nested objects.
    EXPECT_EQ(decodeOK(R"({"Candidate":{"SDPMLINEINDEX":3}})").Candidate->SDPMLineIndex, 3);
}

TEST(DecodeMessage, LastOfRepeatedKeysWins) {
    // Keys that differ only in case count as repeats, and a later array replaces the earlier one
    // rather than adding to it, so Capabilities ends as {"c"}.
    const Message m = decodeOK(R"({"rows":1,"ROWS":2,"capabilities":["a","b"],"Capabilities":["c"]})");
    EXPECT_EQ(m.Rows, 2);
    EXPECT_EQ(m.Capabilities, std::vector<std::string>{"c"});
}

TEST(DecodeMessage, IgnoresUnknownKeysWhateverTheirValue) {
    // Unknown values are skipped as whole values, so a nested "type" key and a string ending in "}
    // change nothing; only rows reaches the Message.
    const Message m = decodeOK(R"({"extra":{"a":[1,{"b":null,"type":"inner"}],"c":"\u0041"},"rows":3,
        "more":[true,false,null,-1.5e3,"x",[],{}],"n":0,"s":"\"}"})");
    EXPECT_EQ(m, (Message{.Rows = 3}));
}

TEST(DecodeMessage, NullLeavesOrResetsFields) {
    // On a fresh Message every null leaves the default, and a null inside iceServers still yields
    // one default ICEServer element.
    EXPECT_EQ(decodeOK(R"({"type":null,"rows":null,"candidate":null,"capabilities":null,"data":null,
        "exitCode":null,"region":null,"iceServers":[null]})"),
              (Message{.ICEServers = {ICEServer{}}}));
    // A top-level null is accepted and gives an empty Message.
    EXPECT_EQ(decodeOK("null"), Message{});
    // After a value, null leaves Type as "a" but clears Capabilities and ExitCode; the second
    // candidate object keeps Candidate present and leaves SDPMid unset.
    const Message m = decodeOK(R"({"type":"a","type":null,"capabilities":["x"],"capabilities":null,
        "exitCode":0,"exitCode":null,"candidate":{"sdpMid":"0"},"candidate":{"sdpMid":null}})");
    EXPECT_EQ(m.Type, "a");
    EXPECT_TRUE(m.Capabilities.empty());
    EXPECT_FALSE(m.ExitCode.has_value());
    ASSERT_TRUE(m.Candidate.has_value());
    EXPECT_FALSE(m.Candidate->SDPMid.has_value());
}

TEST(DecodeMessage, ReadsOptionalAndByteFields) {
    // Zero and empty values are kept as set, distinct from absent fields; data is base64 text;
    // region members not given stay zero.
    const Message m = decodeOK(R"({"exitCode":0,"data":"AP8=","region":{"x":-1,"height":5},
        "candidate":{"candidate":"c","sdpMid":"","sdpMLineIndex":0}})");
    EXPECT_EQ(m.ExitCode, 0);
    EXPECT_EQ(m.Data, std::string("\x00\xff", 2));
    EXPECT_EQ(m.Region, (Rect{-1, 0, 0, 5}));
    EXPECT_EQ(m.Candidate, (Candidate{"c", "", 0, std::nullopt}));
}

TEST(DecodeMessage, DecodesStringEscapes) {
    const struct {
        std::string json;
        std::string want;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},                       // surrogate pair
        {R"("\ud83d|\ude00")", "\xef\xbf\xbd|\xef\xbf\xbd"},             // lone surrogates
        {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},                       // high surrogate, then no low one
        {"\"协助码\"", "协助码"},
        {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},                          // invalid UTF-8
        {"\"\xe2\x82\\n\"", "\xef\xbf\xbd\xef\xbf\xbd\n"},
        {"\"\x7f\"", "\x7f"},
    };
    // Each literal is tried as a value and as a key; as a key it names no field, so decoding must
    // still succeed and yield an empty Message. Invalid UTF-8 bytes and unpaired surrogates become
    // U+FFFD, one per byte or per escape.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeOK(R"({"text":)" + c.json + "}").Text, c.want);
        EXPECT_EQ(decodeOK("{" + c.json + R"(:"v"})"), Message{}) << "as an unknown key";
    }
}

// Any failure rejects the entire frame with no partial Message. A syntax error anywhere is
// reported before a field mismatch that comes earlier in the text, and among mismatches the first
// one wins.
TEST(DecodeMessage, RejectsTheWholeFrame) {
    const struct {
        std::string frame;
        std::string error;
    } cases[] = {
        // Syntax.
        {"", "unexpected end of JSON input"},
        {R"({"type":"x")", "unexpected end of JSON input"},
        {R"({"type":"x)", "unexpected end of JSON input"},
        {R"({"type":x})", "invalid character 'x' looking for beginning of value"},
        {R"({"type":"a",})", "invalid character '}' looking for beginning of object key string"},
        {R"({type:"a"})", "invalid character 't' looking for beginning of object key string"},
        {R"({"type" "a"})", R"(invalid character '"' after object key)"},
        {R"({"type":"a" "rows":1})", R"(invalid character '"' after object key:value pair)"},
        {R"({"x":[1 2]})", "invalid character '2' after array element"},
        {R"({"x":[1,]})", "invalid character ']' looking for beginning of value"},
        {"{\"type\":\"a\nb\"}", R"(invalid character '\n' in string literal)"},
        {R"({"type":"\q"})", "invalid character 'q' in string escape code"},
        {R"({"type":"\u12x4"})", R"(invalid character 'x' in \u hexadecimal character escape)"},
        {R"({"rows":01})", "invalid character '1' after object key:value pair"},
        {R"({"rows":-})", "invalid character '}' in numeric literal"},
        {R"({"x":1.})", "invalid character '}' after decimal point in numeric literal"},
        {R"({"x":1e+})", "invalid character '}' in exponent of numeric literal"},
        {R"({"u":tru})", "invalid character '}' in literal true (expecting 'e')"},
        {R"({"u":nul})", "invalid character '}' in literal null (expecting 'l')"},
        {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
        // Trailing data.
        {R"({"type":"a"} x)", "invalid character 'x' after top-level value"},
        {R"({"type":"a"}{})", "invalid character '{' after top-level value"},
        // Values that do not fit their field.
        {"[]", "json: cannot unmarshal array into Go value of type protocol.Message"},
        {R"({"rows":"3"})", "json: cannot unmarshal string into Go struct field Message.rows of type uint16"},
        {R"({"type":3})", "json: cannot unmarshal number into Go struct field Message.type of type string"},
        {R"({"type":true})", "json: cannot unmarshal bool into Go struct field Message.type of type string"},
        {R"({"rows":70000})", "json: cannot unmarshal number 70000 into Go struct field Message.rows of type uint16"},
        {R"({"rows":-1})", "json: cannot unmarshal number -1 into Go struct field Message.rows of type uint16"},
        {R"({"rows":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Message.rows of type uint16"},
        {R"({"x":1e2})", "json: cannot unmarshal number 1e2 into Go struct field Message.x of type int64"},
        {R"({"sentAt":9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into Go struct field Message.sentAt of type int64"},
        {R"({"losses":18446744073709551616})",
         "json: cannot unmarshal number 18446744073709551616 into Go struct field Message.losses of type uint64"},
        {R"({"chunkCount":4294967296})",
         "json: cannot unmarshal number 4294967296 into Go struct field Message.chunkCount of type uint32"},
        {R"({"candidate":{"sdpMLineIndex":65536}})",
         "json: cannot unmarshal number 65536 into Go struct field Message.candidate.sdpMLineIndex of type uint16"},
        {R"({"iceServers":[{"urls":"stun:a"}]})",
         "json: cannot unmarshal string into Go struct field Message.iceServers.urls of type []string"},
        {R"({"capabilities":[1]})",
         "json: cannot unmarshal number into Go struct field Message.capabilities of type string"},
        {R"({"region":[]})", "json: cannot unmarshal array into Go struct field Message.region of type protocol.Rect"},
        {R"({"candidate":"c"})",
         "json: cannot unmarshal string into Go struct field Message.candidate of type protocol.Candidate"},
        {R"({"data":5})", "json: cannot unmarshal number into Go struct field Message.data of type []uint8"},
        {R"({"data":"abc"})", "illegal base64 data at input byte 0"},
        {R"({"data":"ab!="})", "illegal base64 data at input byte 2"},
        // The first unfit value is reported; any syntax error comes first.
        {R"({"rows":"3","cols":-1})", "json: cannot unmarshal string into Go struct field Message.rows of type uint16"},
        {R"({"rows":"3",])", "invalid character ']' looking for beginning of object key string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const auto m = decodeMessage(c.frame);
        // ASSERT stops the test at the first frame that decodes, so m.error() below is read only
        // on a failed result.
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message(), c.error);
    }
}

TEST(DecodeMessage, LimitsNestingDepth) {
    // The message object is the first level.
    const auto nested = [](int levels) {
        // nested(2) gives {"type":"t","deep":[[]]}, three levels counting the object.
        return R"({"type":"t","deep":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // 9999 brackets plus the object make 10000 levels, which is accepted; one more bracket is
    // refused.
    EXPECT_EQ(decodeOK(nested(9999)).Type, "t");
    const auto tooDeep = decodeMessage(nested(10000));
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_EQ(tooDeep.error().message(), "invalid character '[' exceeded max depth");
    // A million unclosed brackets fail with the depth error rather than the end-of-input error, so
    // the limit is hit before the input runs out.
    const auto hostile = decodeMessage(std::string(1000000, '['));
    ASSERT_FALSE(hostile.has_value());
    EXPECT_EQ(hostile.error().message(), "invalid character '[' exceeded max depth");
}

TEST(DecodeMessage, RoundTripsAFullMessage) {
    // Whatever fullMessage() sets must survive encodeMessage followed by decodeMessage unchanged.
    const Message full = fullMessage();
    EXPECT_EQ(decodeOK(encodeMessage(full)), full);
}

}  // namespace
}  // namespace vantral::protocol
