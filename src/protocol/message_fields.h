// The JSON keys of the message records, in wire order: the one table that
// both the encoder and the decoder walk.
//
// forEachField(record, visit) calls visit(key, field) for every field. Two
// wrappers mark fields that are not written by the general rule (leave the key
// out when the value is empty, zero or absent): Always<T> for keys written
// whatever their value, Base64Bytes<T> for bytes carried as Base64 text.
#pragma once

#include <concepts>
#include <type_traits>

#include "protocol/message.h"

namespace vantral::protocol {

template <class T>
struct Always {
    T& value;
};
template <class T>
Always(T&) -> Always<T>;

template <class T>
struct Base64Bytes {
    T& value;
};
template <class T>
Base64Bytes(T&) -> Base64Bytes<T>;

// A record type with a field table, const or not.
template <class R, class Base>
concept RecordOf = std::same_as<std::remove_const_t<R>, Base>;

template <class R, class Visit>
    requires RecordOf<R, ICEServer>
void forEachField(R& s, Visit&& visit) {
    visit("urls", Always{s.URLs});
    visit("username", s.Username);
    visit("credential", s.Credential);
}

template <class R, class Visit>
    requires RecordOf<R, Candidate>
void forEachField(R& c, Visit&& visit) {
    visit("candidate", Always{c.Attribute});
    visit("sdpMid", c.SDPMid);
    visit("sdpMLineIndex", c.SDPMLineIndex);
    visit("usernameFragment", c.UsernameFragment);
}

template <class R, class Visit>
    requires RecordOf<R, Rect>
void forEachField(R& r, Visit&& visit) {
    visit("x", Always{r.X});
    visit("y", Always{r.Y});
    visit("width", Always{r.Width});
    visit("height", Always{r.Height});
}

template <class R, class Visit>
    requires RecordOf<R, Message>
void forEachField(R& m, Visit&& visit) {
    visit("type", Always{m.Type});
    visit("sessionId", m.SessionID);
    visit("reason", m.Reason);
    visit("rows", m.Rows);
    visit("cols", m.Cols);
    visit("iceServers", m.ICEServers);
    visit("sdp", m.SDP);
    visit("sdpType", m.SDPType);
    visit("candidate", m.Candidate);
    visit("command", m.Command);
    visit("id", m.ID);
    visit("role", m.Role);
    visit("mode", m.Mode);
    visit("sentAt", m.SentAt);
    visit("serverRttMs", m.ServerRTT);
    visit("echoRttMs", m.EchoRTT);
    visit("losses", m.Losses);
    visit("reconnects", m.Reconnects);
    visit("deviceId", m.DeviceID);
    visit("clientVersion", m.ClientVersion);
    visit("clientSource", m.ClientSource);
    visit("clientRunId", m.ClientRunID);
    visit("reconnectReason", m.ReconnectReason);
    visit("assistCode", m.AssistCode);
    visit("hostname", m.Hostname);
    visit("username", m.Username);
    visit("os", m.OS);
    visit("capabilities", m.Capabilities);
    visit("claimId", m.ClaimID);
    visit("actor", m.Actor);
    visit("taskId", m.TaskID);
    visit("payloadHash", m.PayloadHash);
    visit("timeoutMs", m.TimeoutMS);
    visit("templateId", m.TemplateID);
    visit("templateVersion", m.TemplateVersion);
    visit("seq", m.Seq);
    visit("stream", m.Stream);
    visit("data", Base64Bytes{m.Data});
    visit("status", m.Status);
    visit("exitCode", m.ExitCode);
    visit("error", m.Error);
    visit("requestId", m.RequestID);
    visit("action", m.Action);
    visit("x", m.X);
    visit("y", m.Y);
    visit("button", m.Button);
    visit("clicks", m.Clicks);
    visit("deltaX", m.DeltaX);
    visit("deltaY", m.DeltaY);
    visit("text", m.Text);
    visit("key", m.Key);
    visit("modifiers", m.Modifiers);
    visit("displayId", m.DisplayID);
    visit("region", m.Region);
    visit("maxWidth", m.MaxWidth);
    visit("imageFormat", m.ImageFormat);
    visit("jpegQuality", m.JPEGQuality);
    visit("byteCount", m.ByteCount);
    visit("sha256", m.SHA256);
    visit("chunkCount", m.ChunkCount);
    visit("capturedAt", m.CapturedAt);
    visit("platformError", m.PlatformError);
    visit("delayMs", m.DelayMS);
}

// A type with a field table (of either constness).
template <class R>
concept Record = RecordOf<R, ICEServer> || RecordOf<R, Candidate> || RecordOf<R, Rect> ||
                 RecordOf<R, Message>;

}  // namespace vantral::protocol
