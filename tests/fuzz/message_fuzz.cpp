// Any frame the decoder accepts must survive encoding: the encoded text
// decodes to an equal message and encodes to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/message.h"

using namespace vantral::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto first = decodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!first) return 0;
    const std::string text = encodeMessage(*first);
    const auto second = decodeMessage(text);
    if (!second || *second != *first || encodeMessage(*second) != text) std::abort();
    return 0;
}
