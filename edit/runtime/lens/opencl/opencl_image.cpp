#include "orvane/lens/opencl_image.h"

namespace orvane::opencl {

// Out of line so that the class has one exported anchor in OpticsCorrect.
OpenClImage::OpenClImage() = default;

}  // namespace orvane::opencl
