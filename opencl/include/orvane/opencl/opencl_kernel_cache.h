#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvane/opencl/opencl_api.h"
#include "orvane/opencl/shader_forge_export.h"

namespace orvane {

// One kernel object per (program, kernel) per thread, since a kernel carries its argument
// values. A thread's kernels are released when the thread ends; callers never release them and
// use them only on the thread that asked.
class ORVANE_SHADERFORGE_API OpenClKernelCache {
 public:
  struct Key {
    std::string program;
    std::string kernel;
    bool operator==(const Key& other) const = default;
  };

  // Lets a lookup by two string views find a key without building one.
  struct KeyView {
    std::string_view program;
    std::string_view kernel;
  };

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& key) const noexcept;
    std::size_t operator()(const KeyView& key) const noexcept;
  };

  struct KeyEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.program == b.program && a.kernel == b.kernel;
    }
  };

  // One thread's kernels; releases each of them (counted) when the thread ends.
  class ORVANE_SHADERFORGE_API KernelStore {
   public:
    KernelStore();
    KernelStore(const KernelStore&) = delete;
    KernelStore& operator=(const KernelStore&) = delete;
    ~KernelStore();

    std::unordered_map<Key, cl_kernel, KeyHash, KeyEqual> kernels;
  };

  static OpenClKernelCache& Instance();

  // The calling thread's kernel, created from the program store's program on first request.
  cl_kernel GetKernel(std::string_view program, std::string_view kernel);
  bool IsCached(std::string_view program, std::string_view kernel) const;
  std::uint64_t CreateCount() const;
  std::uint64_t HitCount() const;

 private:
  constexpr OpenClKernelCache() = default;

  static KernelStore& ThreadKernels();
  static OpenClKernelCache instance_;

  std::atomic<std::uint64_t> create_count_{0};
  std::atomic<std::uint64_t> hit_count_{0};
};

}  // namespace orvane
