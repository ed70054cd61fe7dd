// Catmull-Rom down-scaling of RGBA images.
#pragma once

#include "imaging/image.h"

namespace vantral::imaging {

// Down-scales to exactly `width` pixels wide and src.height*width/src.width rows
// (integer division; at least 1 row), resampling with the Catmull-Rom cubic kernel
// (separable, two passes, the kernel widened by the scale factor so that down-scaling
// averages instead of aliasing). Requires 0 < width < src.width; an image no wider than
// `width` is returned unchanged (a copy) — the caller never enlarges.
// A width of zero or less, or an image whose buffer is not width*height*4 bytes, gives
// an empty Image, which the encoders refuse.
Image scaleToWidth(const Image& src, int width);

}  // namespace vantral::imaging
