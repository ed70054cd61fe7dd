// PNG encoding through libpng.
#pragma once

#include <string>

#include "base/error.h"
#include "imaging/image.h"

namespace vantral::imaging {

// 8-bit RGBA PNG with the library's default compression settings (zlib's default
// level, adaptive row filters). An empty image or a pixel buffer of the wrong size is
// an error; so is any failure of the codec (with its message).
base::Result<std::string> EncodePNG(const Image& img);

}  // namespace vantral::imaging
