// The control message exchanged with the server as one JSON object per
// WebSocket text frame, in both directions.
//
// One record carries every kind of message: "type" names the kind and each
// kind fills only its own fields. The encoder writes the keys of the fields
// that are set, in the order of the members below, and leaves every empty or
// zero field out (except "type"); the decoder matches keys to fields without
// regard to letter case and ignores keys it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantral::protocol {

// A STUN or TURN server for the peer connection.
struct ICEServer {
    std::vector<std::string> URLs;  // "urls", always written
    std::string Username;           // "username"
    std::string Credential;         // "credential"

    bool operator==(const ICEServer&) const = default;
};

// One ICE candidate in the standard WebRTC initialisation form.
struct Candidate {
    std::string Attribute;                       // "candidate": "candidate:..." text, always written
    std::optional<std::string> SDPMid;           // "sdpMid"
    std::optional<std::uint16_t> SDPMLineIndex;  // "sdpMLineIndex", written even when 0
    std::optional<std::string> UsernameFragment; // "usernameFragment"

    bool operator==(const Candidate&) const = default;
};

// A screen rectangle; every key is always written.
struct Rect {
    std::int64_t X = 0;       // "x"
    std::int64_t Y = 0;       // "y"
    std::int64_t Width = 0;   // "width"
    std::int64_t Height = 0;  // "height"

    bool operator==(const Rect&) const = default;
};

struct Message {
    std::string Type;                               // "type", always written
    std::string SessionID;                          // "sessionId"
    std::string Reason;                             // "reason"
    std::uint16_t Rows = 0;                         // "rows"
    std::uint16_t Cols = 0;                         // "cols"
    std::vector<ICEServer> ICEServers;              // "iceServers"
    std::string SDP;                                // "sdp"
    std::string SDPType;                            // "sdpType"
    std::optional<protocol::Candidate> Candidate;   // "candidate"
    std::string Command;                            // "command"
    std::string ID;                                 // "id"
    std::string Role;                               // "role"
    std::string Mode;                               // "mode"
    std::int64_t SentAt = 0;                        // "sentAt", Unix nanoseconds
    std::int64_t ServerRTT = 0;                     // "serverRttMs"
    std::int64_t EchoRTT = 0;                       // "echoRttMs"
    std::uint64_t Losses = 0;                       // "losses"
    std::uint64_t Reconnects = 0;                   // "reconnects"
    std::string DeviceID;                           // "deviceId"
    std::string ClientVersion;                      // "clientVersion"
    std::string ClientSource;                       // "clientSource"
    std::string ClientRunID;                        // "clientRunId"
    std::string ReconnectReason;                    // "reconnectReason"
    std::string AssistCode;                         // "assistCode"
    std::string Hostname;                           // "hostname"
    std::string Username;                           // "username"
    std::string OS;                                 // "os"
    std::vector<std::string> Capabilities;          // "capabilities"
    std::string ClaimID;                            // "claimId"
    std::string Actor;                              // "actor"
    std::string TaskID;                             // "taskId"
    std::string PayloadHash;                        // "payloadHash"
    std::int64_t TimeoutMS = 0;                     // "timeoutMs"
    std::string TemplateID;                         // "templateId"
    std::string TemplateVersion;                    // "templateVersion"
    std::uint64_t Seq = 0;                          // "seq"
    std::string Stream;                             // "stream"
    std::string Data;                               // "data": raw bytes, Base64 in JSON
    std::string Status;                             // "status"
    std::optional<std::int64_t> ExitCode;           // "exitCode", written (even 0) when known
    std::string Error;                              // "error"
    std::string RequestID;                          // "requestId"
    std::string Action;                             // "action"
    std::int64_t X = 0;                             // "x"
    std::int64_t Y = 0;                             // "y"
    std::string Button;                             // "button"
    std::int64_t Clicks = 0;                        // "clicks"
    std::int64_t DeltaX = 0;                        // "deltaX"
    std::int64_t DeltaY = 0;                        // "deltaY"
    std::string Text;                               // "text"
    std::string Key;                                // "key"
    std::vector<std::string> Modifiers;             // "modifiers"
    std::string DisplayID;                          // "displayId"
    std::optional<Rect> Region;                     // "region"
    std::int64_t MaxWidth = 0;                      // "maxWidth"
    std::string ImageFormat;                        // "imageFormat"
    std::int64_t JPEGQuality = 0;                   // "jpegQuality"
    std::int64_t ByteCount = 0;                     // "byteCount"
    std::string SHA256;                             // "sha256"
    std::uint32_t ChunkCount = 0;                   // "chunkCount"
    std::int64_t CapturedAt = 0;                    // "capturedAt", Unix milliseconds
    std::string PlatformError;                      // "platformError"
    std::int64_t DelayMS = 0;                       // "delayMs"

    bool operator==(const Message&) const = default;
};

// The compact JSON text of `m`.
std::string encodeMessage(const Message& m);

// Parses one frame into a fresh record. A frame that is not valid JSON for the
// record (bad syntax, trailing data, a value of the wrong type or out of range
// for its field, "data" that is not Base64) is rejected as a whole.
base::Result<Message> decodeMessage(std::string_view frame);

}  // namespace vantral::protocol
