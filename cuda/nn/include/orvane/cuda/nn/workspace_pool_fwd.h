#pragma once

namespace orvane::cuda::nn {
// The scratch arena of the demosaic libraries; the convolutions accept one and need none.
class WorkspacePool;
}  // namespace orvane::cuda::nn
