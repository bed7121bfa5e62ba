/*
 * Hands out kernels from a map owned by the calling thread, so lookups and inserts take no lock. A
 * miss fetches the program from `ShaderForge`, which may build it first, then creates the kernel
 * and stores it. The threads share only the singleton's two atomic counters, which add up hits and
 * creations across the process.
 */
#include "orvane/opencl/opencl_kernel_cache.h"

#include <functional>
#include <stdexcept>

#include "orvane/opencl/opencl_api_counters.h"
#include "orvane/opencl/shader_forge.h"

namespace orvane {

// Constant initialisation makes the instance usable from other static initialisers, whatever order
// they run in.
constinit OpenClKernelCache OpenClKernelCache::instance_;

std::size_t OpenClKernelCache::KeyHash::operator()(const Key& key) const noexcept {
  // Both overloads must give equal hashes for equal names, or a lookup by views would miss stored
  // keys.
  return (*this)(KeyView{key.program, key.kernel});
}

std::size_t OpenClKernelCache::KeyHash::operator()(const KeyView& key) const noexcept {
  // std::hash of a string_view equals std::hash of a string with the same characters.
  const std::hash<std::string_view> hash;
  // The shift makes the order count: with a plain xor, swapped names would collide and a pair of
  // equal names would hash to 0.
  return hash(key.program) ^ (hash(key.kernel) << 1);
}

OpenClKernelCache::KernelStore::KernelStore() = default;

OpenClKernelCache::KernelStore::~KernelStore() {
  for (auto& [key, kernel] : kernels) {
    clReleaseKernel(kernel);
    NoteOpenClReleaseKernel();
  }
}

OpenClKernelCache& OpenClKernelCache::Instance() { return instance_; }

OpenClKernelCache::KernelStore& OpenClKernelCache::ThreadKernels() {
  thread_local KernelStore store;
  return store;
}

cl_kernel OpenClKernelCache::GetKernel(std::string_view program, std::string_view kernel) {
  auto& store = ThreadKernels();
  if (const auto found = store.kernels.find(KeyView{program, kernel});
      found != store.kernels.end()) {
    hit_count_.fetch_add(1);
    return found->second;
  }

  // Throws if the program is unknown or its build failed; nothing has been cached or counted by
  // then.
  cl_program built = ShaderForge::Instance().GetProgram(program);
  // A string view need not end in a null character, which `clCreateKernel` requires.
  const std::string kernel_name(kernel);
  cl_int status = CL_SUCCESS;
  cl_kernel created = clCreateKernel(built, kernel_name.c_str(), &status);
  if (status != CL_SUCCESS || created == nullptr) {
    if (created != nullptr) {
      clReleaseKernel(created);
    }
    throw std::runtime_error("OpenClKernelCache: failed to create kernel '" + kernel_name +
                             "' from program '" + std::string(program) + "': OpenCL error " +
                             std::to_string(status));
  }
  NoteOpenClCreateKernel();
  store.kernels.emplace(Key{std::string(program), kernel_name}, created);
  create_count_.fetch_add(1);
  return created;
}

// Answers for the calling thread only, and neither creates a kernel nor counts a hit.
bool OpenClKernelCache::IsCached(std::string_view program, std::string_view kernel) const {
  const auto& store = ThreadKernels();
  return store.kernels.find(KeyView{program, kernel}) != store.kernels.end();
}

std::uint64_t OpenClKernelCache::CreateCount() const { return create_count_.load(); }

std::uint64_t OpenClKernelCache::HitCount() const { return hit_count_.load(); }

}  // namespace orvane
