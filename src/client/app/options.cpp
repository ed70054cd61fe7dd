/*
 * Declares every client option on an OptionSet, with defaults drawn from the build configuration,
 * the environment and the agent mode. It also supplies helpers used once at start: a random run id
 * and the trusted-device key read from disk. Agent mode, guessed from the program name, switches
 * the defaults of reconnect, no-stdin, quiet, single-instance and the log file together.
 */
#include "client/app/options.h"
#include "client/app/device_key_file.h"

#include <array>
#include <cstdint>

#include "base/format.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/strings.h"
#include "client/build_config.h"

namespace vantral::client {

// Must run before OptionSet::parse, since each add call stores its default into the field and
// parse then overwrites it.
void defineOptions(OptionSet& set, parsedOptions& o, bool agent) {
    using namespace std::chrono_literals;
    set.addText("server", &o.client.serverURL, defaultServerURL(), "server client websocket URL");
    set.addFlag("allow-insecure", &o.client.allowInsecure, defaultAllowInsecure(),
                "allow non-loopback plaintext only during an explicit migration");
    set.addText("ca-file", &o.client.caFile, "", "optional PEM CA certificate used to trust an internal server");
    set.addText("shell", &o.client.shell, defaultShell(), "shell to expose after approval");
    set.addFlag("reconnect", &o.client.reconnect, agent, "keep running and reconnect forever after server/network disconnects");
    set.addDuration("reconnect-delay", &o.client.reconnectDelay, 1s, "initial reconnect delay");
    set.addDuration("max-reconnect-delay", &o.client.maxReconnectDelay, 30s, "maximum reconnect delay");
    set.addFlag("no-stdin", &o.client.noStdin, agent,
                "disable q/d keyboard controls so the client only stops when the process exits");
    set.addFlag("quiet", &o.client.quiet, agent, "suppress periodic console metrics");
    set.addText("log-file", &o.client.logFile, defaultLogFile(agent), "optional file for reconnect and runtime logs");
    set.addFlag("single-instance", &o.client.singleInstance, agent, "allow only one client process on this machine");
    set.addText("device-id-file", &o.deviceIDFile, defaultDeviceIDFile(), "path used to persist the stable device id");
    set.addText("device-key-file", &o.deviceKeyFile, "", "private enrollment key file for a trusted owned device");
    set.addText("task-data-dir", &o.client.taskDataDir, defaultTaskDataDir(),
                "directory used for the durable structured-task journal");
    set.addFlag("allow-sleep", &o.allowSleep, false,
                "let the computer idle-sleep while the client runs; sleeping disconnects remote assistance");
}

bool defaultAgentMode(std::string_view programName) {
    // Both separators are searched, so a Windows path works on any platform.
    // "C:\x\Vantral-Agent.exe" becomes "vantral-agent.exe", which contains "agent", so the result
    // is true.
    const std::size_t slash = programName.find_last_of("\\/");
    const std::string name =
        base::toLowerASCII(slash == std::string_view::npos ? programName : programName.substr(slash + 1));
    // Only ASCII letters are lowercased; the two other fragments are matched byte for byte.
    return name.find("agent") != std::string::npos || name.find("常驻") != std::string::npos ||
           name.find("后台") != std::string::npos;
}

std::string defaultServerURL() { return std::string("wss://") + VANTRAL_SERVER_HOST + "/ws/client"; }

// The build constant is compared without regard to ASCII case, so "TRUE" and "True" enable it and
// any other value leaves it off.
bool defaultAllowInsecure() { return base::equalFoldASCII(VANTRAL_ALLOW_INSECURE_DEFAULT, "true"); }

std::string defaultLogFile(bool agentMode) {
    // Outside agent mode there is no default log file; an empty return also results when no base
    // directory is found.
    if (!agentMode) return "";
#ifdef _WIN32
    const std::string base = base::getEnv("LOCALAPPDATA");
    if (base.empty()) return "";
    return base::joinPath(base, "Vantral", "客户端日志.txt");
#else
    // Without XDG_STATE_HOME it falls back to HOME/.local/state, and without HOME it returns
    // empty.
    std::string state = base::getEnv("XDG_STATE_HOME");
    if (state.empty()) {
        const std::string home = base::getEnv("HOME");
        if (home.empty()) return "";
        state = base::joinPath(home, ".local/state");
    }
    return base::joinPath(state, "Vantral", "客户端日志.txt");
#endif
}

std::string configDir() {
#ifdef _WIN32
    std::string dir = base::getEnv("AppData");
#else
    std::string dir = base::getEnv("XDG_CONFIG_HOME");
    if (dir.empty()) {
        const std::string home = base::getEnv("HOME");
        if (!home.empty()) dir = base::joinPath(home, ".config");
    }
#endif
    // With no configuration directory found, the device-id file and the task-data directory both
    // end up under the temporary directory.
    return dir.empty() ? base::tempDir() : dir;
}

std::string defaultDeviceIDFile() { return base::joinPath(configDir(), "Vantral", "device-id"); }

std::string defaultTaskDataDir() { return base::joinPath(configDir(), "Vantral", "task-data"); }

std::string defaultShell() {
#ifdef _WIN32
    return "cmd.exe";
#else
    return "";  // the user's $SHELL, else /bin/sh
#endif
}

base::Result<std::string> newClientRunID() {
    // 16 random bytes give 32 lowercase hex digits, so every id is "run-" plus 32 characters. A
    // failing random source fails the call rather than returning an id.
    std::array<std::uint8_t, 16> raw{};
    if (base::Error e = base::cryptoRandom(raw)) return base::fail(e);
    return "run-" + base::hexLower(raw);
}

base::Result<std::string> readDeviceKey(std::string_view path) {
    // lstat does not follow links, so a symbolic link at the path fails here even when its target
    // is a regular file.
    auto info = base::lstatPath(path);
    if (!info || !info->isRegular) return base::fail(base::Error::New("device key must be a private regular file"));
    // Read through a descriptor that was checked itself: a link put in place
    // after the check above is refused, not followed.
    auto content = readRegularFileNoFollow(path);
    if (!content && content.error() == fileRefusal::notRegular)
        return base::fail(base::Error::New("device key must be a private regular file"));
    if (!content) return base::fail(base::Error::New("read device key failed"));
    const std::string_view key = base::trimSpace(*content);
    // After trimming, the key must be exactly 64 characters, all hex digits in either case. An
    // empty file fails by length, and the key is returned with its case unchanged.
    bool hex = key.size() == 64;
    for (char c : key) {
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (!hex) return base::fail(base::Error::New("invalid device key"));
    return std::string(key);
}

}  // namespace vantral::client
