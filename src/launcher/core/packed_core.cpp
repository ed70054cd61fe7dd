#include "launcher/core/packed_core.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/sha256.h"

namespace vantral::launcher::core {
namespace {

base::Error damaged(std::string_view detail) { return base::Errorf("内置的核心程序已损坏：%s", detail); }

}  // namespace

base::Result<std::string> unpackCore(std::string_view packed) {
    if (packed.size() < kPackedCoreHeader || packed.substr(0, 4) != kPackedCoreMagic)
        return base::fail(damaged("no packed client header"));
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(packed[4 + i]);
    // A 32-bit launcher holds the client in memory: a recorded length past
    // what inflating can produce is damage, not a request to allocate.
    if (length == 0 || length > (std::uint64_t{1} << 30) || length > std::numeric_limits<std::size_t>::max())
        return base::fail(damaged(base::format("recorded length %d", static_cast<long long>(length))));
    const std::string_view recordedDigest = packed.substr(12, 32);
    std::string_view in = packed.substr(kPackedCoreHeader);

    // Both counts fit zlib's 32-bit units: the length is at most 1 GiB, and
    // deflate never makes its input much larger.
    if (in.size() > (std::size_t{1} << 31)) return base::fail(damaged("packed client too large"));

    std::string out(static_cast<std::size_t>(length), '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return base::fail(damaged("inflateInit failed"));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const std::string msg = z.msg ? z.msg : "";
    const uInt leftIn = z.avail_in, leftOut = z.avail_out;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) {
        if (leftOut != 0) return base::fail(damaged("shorter than its recorded length"));
        if (leftIn != 0) return base::fail(damaged("bytes after the zlib stream"));
    } else if (rc == Z_BUF_ERROR && leftOut == 0) {
        return base::fail(damaged("longer than its recorded length"));
    } else if (rc == Z_BUF_ERROR) {
        return base::fail(damaged("zlib stream cut short"));
    } else {
        return base::fail(damaged(base::format("inflate: %s", msg.empty() ? std::to_string(rc) : msg)));
    }
    base::Result<base::Sha256Digest> digest = base::sha256(out);
    if (!digest) return base::fail(digest.error());
    if (std::memcmp(digest->data(), recordedDigest.data(), digest->size()) != 0)
        return base::fail(damaged("SHA-256 digest differs"));
    return out;
}

base::Result<std::string> packCore(std::string_view data, int level) {
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    std::string deflated(bound, '\0');
    if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &bound, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), level) != Z_OK)
        return base::fail(base::Error::New("compress2 failed"));
    deflated.resize(bound);
    base::Result<base::Sha256Digest> digest = base::sha256(data);
    if (!digest) return base::fail(digest.error());
    std::string out(kPackedCoreMagic);
    std::uint64_t length = data.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    out.append(reinterpret_cast<const char*>(digest->data()), digest->size());
    out += deflated;
    return out;
}

}  // namespace vantral::launcher::core
