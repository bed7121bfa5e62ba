#pragma once

// Kernels that share data through block memory are written as block programs: per-thread state
// and a fixed sequence of steps, each a Load phase, a block barrier, a Compute phase and another
// barrier. On the device the phases run in every thread with __syncthreads() between them; the
// fake runtime runs each phase for all threads of a block in turn, which is the same ordering.
//
// A program provides:
//   struct Thread  { ... };          per-thread registers (trivially copyable)
//   struct Static  { ... };          statically sized shared memory (an empty struct if none)
//   using Memory = BlockMemory<Static>;
//   int  Steps() const;
//   void Start(Thread&, const Memory&) const;
//   void Load(Thread&, int step, const Memory&) const;      before the step's first barrier
//   void Compute(Thread&, int step, const Memory&) const;   between the step's two barriers
//   void Finish(Thread&, const Memory&) const;              after the last barrier
// Threads never leave early; a thread with nothing to do skips the work of a phase.
#include <orvane/cuda/kernel_support.cuh>

namespace orvane::cuda {

template <class StaticShared>
struct BlockMemory {
  StaticShared* statics;
  float* dynamic;  // the launch's dynamic shared memory, 16-byte aligned
};

struct NoStaticShared {
  int unused;
};

template <class Program>
__device__ __forceinline__ void RunBlockProgram(const Program& program) {
#if defined(__CUDACC__)
  __shared__ typename Program::Static statics;
  extern __shared__ float4 orvane_dynamic_shared[];
  const typename Program::Memory memory{&statics, reinterpret_cast<float*>(orvane_dynamic_shared)};
  typename Program::Thread thread;
  program.Start(thread, memory);
  const int steps = program.Steps();
  for (int step = 0; step < steps; ++step) {
    program.Load(thread, step, memory);
    __syncthreads();
    program.Compute(thread, step, memory);
    __syncthreads();
  }
  program.Finish(thread, memory);
#else
  ::orvane::fake_cuda::RunBlockProgramOnHost(program);
#endif
}

}  // namespace orvane::cuda
