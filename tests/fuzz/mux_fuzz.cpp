// Any frame the decoder accepts must encode back to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/mux.h"

using namespace vantral::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto frame = DecodeMuxFrame(input);
    if (!frame) return 0;
    const auto bytes = EncodeMuxFrame(*frame);
    if (!bytes || *bytes != input) std::abort();
    return 0;
}
