// JPEG through the TurboJPEG API: one compressor per call, so calls on different
// threads share nothing.
#include "imaging/jpeg.h"

#include <turbojpeg.h>

#include <memory>

#include "base/format.h"

namespace vantral::imaging {
namespace {

struct TjDestroy {
    void operator()(void* h) const { tjDestroy(h); }
};
struct TjFree {
    void operator()(unsigned char* p) const { tjFree(p); }
};

}  // namespace

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
    if (base::Error err = detail::checkImage(img)) return base::fail(err);
    if (quality < 1 || quality > 100)
        return base::fail(base::Errorf("imaging: JPEG quality %d is outside 1..100", quality));

    std::unique_ptr<void, TjDestroy> tj(tjInitCompress());
    if (!tj) return base::fail(base::Errorf("imaging: encode JPEG: %s", tjGetErrorStr2(nullptr)));

    unsigned char* raw = nullptr;
    unsigned long size = 0;
    // Flags 0: baseline (not progressive), the library's default DCT.
    const int rc = tjCompress2(tj.get(), img.pixels.data(), img.width, 0, img.height, TJPF_RGBA, &raw, &size,
                               TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, TjFree> out(raw);
    if (rc != 0) return base::fail(base::Errorf("imaging: encode JPEG: %s", tjGetErrorStr2(tj.get())));
    return std::string(reinterpret_cast<const char*>(out.get()), size_t(size));
}

}  // namespace vantral::imaging
