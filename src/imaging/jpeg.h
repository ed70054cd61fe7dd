// JPEG encoding through the TurboJPEG API.
#pragma once

#include <string>

#include "base/error.h"
#include "imaging/image.h"

namespace vantral::imaging {

// Baseline JPEG at `quality` (1..100, honoured exactly), 4:2:0 chroma subsampling,
// alpha dropped. An empty image, a pixel buffer of the wrong size or a quality
// outside 1..100 is an error; so is any failure of the codec (with its message).
base::Result<std::string> EncodeJPEG(const Image& img, int quality);

}  // namespace vantral::imaging
