// The geometry of the last screenshot sent to the operator, and the mapping
// of a point of that image back to the screen.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "desktop/backend.h"

namespace vantral::client {

struct captureView {
    std::string displayID;
    desktop::Rect source;  // the captured part of the screen, in screen pixels
    desktop::Rect output;  // the image that was sent, from (0, 0), in image pixels
};

// Maps an image point to screen pixels (integer arithmetic, remainders
// dropped). Fails with "input point is outside the last captured image" when
// the point is not inside the image or the geometry is empty.
base::Result<std::pair<int, int>> mapViewPoint(int x, int y, const captureView& view);

}  // namespace vantral::client
