// The text of OpenSSL's error queue, for the parts that drive OpenSSL (the
// Linux TLS engine, DTLS and certificates of the WebRTC stack). Header only:
// the Windows TLS engine does not link OpenSSL, the WebRTC stack does.
#pragma once

#include <openssl/err.h>

#include <string>

namespace vantral::net {

// Drains the calling thread's OpenSSL error queue into one text, the
// entries joined by "; "; "unknown error" when the queue is empty.
inline std::string openSSLErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

}  // namespace vantral::net
