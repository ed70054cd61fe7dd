// The client's entry: "--version", options, and the process preparation in
// its fixed order, then the session(s), then the ordered shutdown.
#pragma once

#include <string>
#include <vector>

namespace vantral::client {

// Runs the client with the command line (program name first); returns the
// exit status.
int clientMain(const std::vector<std::string>& args);

}  // namespace vantral::client
