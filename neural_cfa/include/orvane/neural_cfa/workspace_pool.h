#pragma once

// The arena type the convolutions, the networks and the launcher's workspace pass around.

#include "orvane/neural_cfa/cuda_slab_backend.h"
#include "orvane/neural_cfa/transient_buffer_arena.h"

namespace orvane::cuda::nn {

class WorkspacePool : public TransientBufferArena<cuda::CudaSlabBackend> {
 public:
  using TransientBufferArena<cuda::CudaSlabBackend>::TransientBufferArena;
};

}  // namespace orvane::cuda::nn
