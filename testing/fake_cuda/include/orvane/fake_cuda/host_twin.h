#pragma once

// Compiles CUDA kernel sources with the host compiler, so that the very source nvcc builds for
// the device runs on the CPU in tests. Included by orvane/cuda/kernel_support.cuh only when no
// CUDA compiler is at work. Each `__global__` wrapper becomes a plain function that the fake
// runtime calls for every thread (or, for block programs, once per block) of a launch.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#define __host__
#define __device__
#define __global__
#define __forceinline__ inline
#define __noinline__
#define __launch_bounds__(...)

extern ORVANE_FAKE_CUDA_API thread_local uint3 threadIdx;
extern ORVANE_FAKE_CUDA_API thread_local uint3 blockIdx;
extern ORVANE_FAKE_CUDA_API thread_local dim3 blockDim;
extern ORVANE_FAKE_CUDA_API thread_local dim3 gridDim;
inline constexpr int warpSize = 32;

namespace orvane::fake_cuda {

using ThreadTwin = void (*)(void** args);
enum class TwinKind { kPerThread, kPerBlock };

// Registers the host twin of the kernel whose host address is `kernel`. Returns true so that a
// namespace-scope constant can hold the call.
ORVANE_FAKE_CUDA_API bool RegisterHostTwin(const void* kernel, const char* name, ThreadTwin twin, TwinKind kind);
// The dynamic shared memory of the block being run (filled with NaN bytes, as shared memory is
// never initialised on a device).
ORVANE_FAKE_CUDA_API void* CurrentDynamicSharedMemory();
// A barrier reached outside a block program cannot be honoured by a serial run: fail loudly.
[[noreturn]] ORVANE_FAKE_CUDA_API void BarrierOutsideBlockProgram();

namespace detail {

template <class F>
struct TwinCall;

template <class... Params>
struct TwinCall<void (*)(Params...)> {
  template <auto Kernel, std::size_t... I>
  static void Invoke(void** args, std::index_sequence<I...>) {
    Kernel(*static_cast<std::remove_cv_t<Params>*>(args[I])...);
  }
  template <auto Kernel>
  static void Run(void** args) {
    Invoke<Kernel>(args, std::index_sequence_for<Params...>{});
  }
};

template <auto Kernel>
bool Register(const char* name, TwinKind kind) {
  using Pointer = decltype(Kernel);
  return RegisterHostTwin(reinterpret_cast<const void*>(Kernel), name, &TwinCall<Pointer>::template Run<Kernel>, kind);
}

// Storage that starts as NaN bytes, like uninitialised device memory in a careful test.
template <class T>
struct Garbage {
  static_assert(std::is_trivially_copyable_v<T>, "block program state must be trivially copyable");
  std::unique_ptr<unsigned char[]> bytes;
  explicit Garbage(std::size_t count) : bytes(new unsigned char[sizeof(T) * (count ? count : 1)]) {
    std::memset(bytes.get(), 0xFF, sizeof(T) * (count ? count : 1));
  }
  T* get() { return reinterpret_cast<T*>(bytes.get()); }
};

}  // namespace detail

// Runs a block program over the current block: each phase for every thread, in thread order,
// so that a phase sees everything the earlier phases of all threads wrote to shared memory.
template <class Program>
void RunBlockProgramOnHost(const Program& program) {
  using Thread = typename Program::Thread;
  using Static = typename Program::Static;
  const dim3 block = blockDim;
  const std::size_t count = std::size_t{block.x} * block.y * block.z;
  detail::Garbage<Thread> threads(count);
  detail::Garbage<Static> statics(1);
  typename Program::Memory memory{statics.get(), static_cast<float*>(CurrentDynamicSharedMemory())};
  const auto each = [&](auto&& phase) {
    std::size_t i = 0;
    for (unsigned z = 0; z < block.z; ++z)
      for (unsigned y = 0; y < block.y; ++y)
        for (unsigned x = 0; x < block.x; ++x, ++i) {
          threadIdx = uint3{x, y, z};
          phase(threads.get()[i]);
        }
  };
  each([&](Thread& t) { program.Start(t, memory); });
  const int steps = program.Steps();
  for (int step = 0; step < steps; ++step) {
    each([&](Thread& t) { program.Load(t, step, memory); });
    each([&](Thread& t) { program.Compute(t, step, memory); });
  }
  each([&](Thread& t) { program.Finish(t, memory); });
}

}  // namespace orvane::fake_cuda

#define ORVANE_FAKE_CUDA_CAT2(a, b) a##b
#define ORVANE_FAKE_CUDA_CAT(a, b) ORVANE_FAKE_CUDA_CAT2(a, b)

// Registers a kernel whose threads run independently (no barrier).
#define ORVANE_CUDA_KERNEL(...)                                                             \
  [[maybe_unused]] static const bool ORVANE_FAKE_CUDA_CAT(orvane_host_twin_, __COUNTER__) = \
      ::orvane::fake_cuda::detail::Register<&__VA_ARGS__>(#__VA_ARGS__, ::orvane::fake_cuda::TwinKind::kPerThread)
// Registers a kernel whose body is one block program (see orvane/cuda/block_program.cuh).
#define ORVANE_CUDA_BLOCK_KERNEL(...)                                                       \
  [[maybe_unused]] static const bool ORVANE_FAKE_CUDA_CAT(orvane_host_twin_, __COUNTER__) = \
      ::orvane::fake_cuda::detail::Register<&__VA_ARGS__>(#__VA_ARGS__, ::orvane::fake_cuda::TwinKind::kPerBlock)

inline void __syncthreads() { ::orvane::fake_cuda::BarrierOutsideBlockProgram(); }

// Device intrinsics used by the kernels, with host arithmetic of the same meaning. The fast
// approximations (__log2f, __expf, ...) are exact here; tests compare with a tolerance.
inline float __fmaf_rn(float a, float b, float c) { return ::fmaf(a, b, c); }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fdividef(float a, float b) { return a / b; }
inline float __log2f(float x) { return ::log2f(x); }
inline float __logf(float x) { return ::logf(x); }
inline float __expf(float x) { return ::expf(x); }
inline float __exp2f(float x) { return ::exp2f(x); }
inline float __powf(float x, float y) { return ::powf(x, y); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : (x == x ? x : 0.0f)); }
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline unsigned int __float_as_uint(float x) {
  unsigned int u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
inline float __uint_as_float(unsigned int u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}
inline int __float_as_int(float x) { return static_cast<int>(__float_as_uint(x)); }
inline float __int_as_float(int i) { return __uint_as_float(static_cast<unsigned int>(i)); }
template <class T>
inline T __ldg(const T* p) {
  return *p;
}
// Blocks run one at a time and threads one after another, so plain updates are atomic.
template <class T>
inline T atomicAdd(T* address, T value) {
  const T old = *address;
  *address = old + value;
  return old;
}
template <class T>
inline T atomicMax(T* address, T value) {
  const T old = *address;
  *address = old < value ? value : old;
  return old;
}
template <class T>
inline T atomicMin(T* address, T value) {
  const T old = *address;
  *address = value < old ? value : old;
  return old;
}
