// Any DATA_CHANNEL_OPEN the reader accepts writes back to the bytes it
// covers (the label and protocol exactly as long as their lengths say).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webrtc/data_channel.h"

using namespace vantral::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    dcepOpen open;
    if (!parseDcepOpen(input, open)) return 0;
    const std::string bytes = writeDcepOpen(open);
    if (bytes.size() > input.size() || input.substr(0, bytes.size()) != bytes) std::abort();
    return 0;
}
