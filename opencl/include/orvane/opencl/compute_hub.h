#pragma once

#include <mutex>
#include <string>

#include "orvane/opencl/compute_hub_export.h"
#include "orvane/opencl/opencl_api.h"
#include "orvane/opencl/opencl_device_capabilities.h"
#include "orvane/opencl/opencl_initialization_options.h"

namespace orvane {

class ComputeHub;

// Restores the calling thread's previous queue when it ends. Guards on one thread nest and
// must end in reverse order, on the thread that entered them. It owns no queue.
class ORVANE_COMPUTEHUB_API OpenClThreadQueueScope {
 public:
  OpenClThreadQueueScope(OpenClThreadQueueScope&& other) noexcept;
  OpenClThreadQueueScope& operator=(OpenClThreadQueueScope&& other) noexcept;
  OpenClThreadQueueScope(const OpenClThreadQueueScope&) = delete;
  OpenClThreadQueueScope& operator=(const OpenClThreadQueueScope&) = delete;
  ~OpenClThreadQueueScope();

 private:
  friend class ComputeHub;
  explicit OpenClThreadQueueScope(cl_command_queue previous_queue) noexcept;

  cl_command_queue previous_queue_ = nullptr;
  bool active_ = false;
};

// The process-wide OpenCL device, context and standing command queues. Initialised once;
// handles it returns are borrowed and stay valid until the process ends.
class ORVANE_COMPUTEHUB_API ComputeHub {
 public:
  static ComputeHub& Instance();

  ComputeHub(const ComputeHub&) = delete;
  ComputeHub& operator=(const ComputeHub&) = delete;

  // Chooses the device and creates context and queues, or, once initialised, checks that the
  // request asks for no sharing the context lacks. Throws std::runtime_error on failure.
  void Initialize(const OpenClInitializationOptions& options);
  // Initialize that reports failure as false and keeps the text for LastInitializationError.
  bool TryInitialize(const OpenClInitializationOptions& options);
  std::string LastInitializationError() const;

  bool IsInitialized() const;
  bool InitializationAttempted() const;

  cl_platform_id Platform() const;
  cl_device_id Device() const;
  cl_context Context() const;
  // Throws std::runtime_error before initialisation.
  const OpenClDeviceCapabilities& Capabilities() const;

  bool D3D11SharingEnabled() const;
  bool GLSharingEnabled() const;

  // The default queue for everyone; null before initialisation.
  cl_command_queue ProductQueue() const;
  // A second in-order queue without profiling, recreated on demand.
  cl_command_queue ScopeQueue();
  // The calling thread's queue: its pushed scope queue, else the override, else the product queue.
  cl_command_queue Queue() const;
  // Pushes `queue` for the calling thread until the returned guard ends.
  OpenClThreadQueueScope EnterThreadQueueScope(cl_command_queue queue);
  // Creates the profiling queue on first use and makes it replace the product queue.
  void InstallProfilingQueueOverride();
  void ClearQueueOverride();
  bool HasProfilingQueue() const;
  bool ProfilingQueueInstalled() const;

 private:
  constexpr ComputeHub() = default;
  ~ComputeHub();

  static ComputeHub instance_;

  cl_platform_id platform_ = nullptr;
  cl_device_id device_ = nullptr;
  cl_context context_ = nullptr;
  cl_command_queue product_queue_ = nullptr;
  cl_command_queue scope_queue_ = nullptr;
  cl_command_queue profiling_queue_ = nullptr;
  cl_command_queue override_queue_ = nullptr;
  OpenClDeviceCapabilities capabilities_;
  bool initialized_ = false;
  bool initialization_attempted_ = false;
  bool d3d11_sharing_ = false;
  bool gl_sharing_ = false;
  std::string last_error_;
  mutable std::mutex mutex_;
};

}  // namespace orvane
