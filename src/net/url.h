// A small absolute-URL parser for server endpoints (scheme://host[:port]/path?query#fragment).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::net {

struct Url {
    std::string scheme;    // lower case
    std::string userinfo;  // without '@'
    std::string host;      // as written, with port and IPv6 brackets
    std::string path;
    std::string rawQuery;
    std::string fragment;
    bool hasQuery = false;
    bool hasFragment = false;

    // The host without port and brackets.
    std::string hostname() const;
    // The port text ("" when none).
    std::string port() const;
    std::string toString() const;
};

// Parses an absolute URL; errors read `parse "<text>": <reason>`.
base::Result<Url> parseUrl(std::string_view text);

}  // namespace vantral::net
