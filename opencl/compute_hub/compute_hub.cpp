/*
 * Sets up one process-wide OpenCL context with its command queues and hands out its handles.
 * Initialize lists the devices, picks one, builds the context properties and creates the context
 * and two queues, storing them in members only after all of these exist. TryInitialize wraps it
 * for callers that want a bool and a stored message instead of an exception. Initialize and the
 * getters lock the same mutex, and the destructor releases queues and context.
 */
#include "orvane/opencl/compute_hub.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "command_queue_factory.h"
#include "device_enumeration.h"
#include "device_selection.h"
#include "opencl_sharing.h"

namespace orvane {
namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("[FATAL] ComputeHub: ") + what);
}

// Builds the zero-terminated list of key and value pairs that clCreateContext expects. OpenGL
// sharing needs both the context and the device context; with only one of them the list falls
// through to the later cases. gl_sharing_ is set by the same two-handle test.
std::vector<cl_context_properties> ContextProperties(cl_platform_id platform,
                                                     const OpenClInitializationOptions& options) {
  const auto as_property = [](auto handle) {
    return reinterpret_cast<cl_context_properties>(handle);
  };
  if (platform != nullptr && options.gl_context != nullptr &&
      options.gl_device_context != nullptr) {
    return {CL_CONTEXT_PLATFORM,
            as_property(platform),
            detail::kClGlContextKhr,
            as_property(options.gl_context),
            detail::kClWglHdcKhr,
            as_property(options.gl_device_context),
            0};
  }
  if (options.d3d11_device != nullptr) {
    return {CL_CONTEXT_PLATFORM, as_property(platform), detail::kClContextD3D11DeviceKhr,
            as_property(options.d3d11_device), 0};
  }
  return {CL_CONTEXT_PLATFORM, as_property(platform), 0};
}

}  // namespace

// Constant-initialised, so it exists before any other static object can ask for it.
constinit ComputeHub ComputeHub::instance_;

ComputeHub& ComputeHub::Instance() { return instance_; }

ComputeHub::~ComputeHub() {
  // Cleared without a release: the destructor gives back just the three queues in the list below,
  // and then the context they were created on.
  override_queue_ = nullptr;
  for (cl_command_queue queue : {scope_queue_, profiling_queue_, product_queue_}) {
    if (queue != nullptr) {
      clReleaseCommandQueue(queue);
    }
  }
  if (context_ != nullptr) {
    clReleaseContext(context_);
  }
}

void ComputeHub::Initialize(const OpenClInitializationOptions& options) {
  std::lock_guard lock(mutex_);
  // A repeated call keeps the existing context and does not compare the device options. It fails
  // only if it asks for a kind of sharing that the first call did not set up, since sharing is
  // fixed when the context is created.
  if (initialized_) {
    if (options.gl_context != nullptr && !gl_sharing_) {
      Fail("OpenCL was already initialized without OpenGL sharing.");
    }
    if (options.d3d11_device != nullptr && !d3d11_sharing_) {
      Fail("OpenCL was already initialized without D3D11 sharing.");
    }
    return;
  }

  // Set before the steps that can throw, so a failed attempt is recorded as well.
  initialization_attempted_ = true;
  if (options.d3d11_device != nullptr &&
      (options.gl_context != nullptr || options.gl_device_context != nullptr)) {
    Fail("D3D11 sharing and OpenGL sharing are mutually exclusive.");
  }

  const auto records = detail::EnumerateOpenClDevices();
  const auto& chosen = detail::SelectOpenClDevice(records, options);

  const auto properties = ContextProperties(chosen.platform, options);
  cl_int status = CL_SUCCESS;
  cl_context context =
      clCreateContext(properties.data(), 1, &chosen.device, nullptr, nullptr, &status);
  if (status != CL_SUCCESS || context == nullptr) {
    if (context != nullptr) {
      clReleaseContext(context);
    }
    Fail("failed to create OpenCL context.");
  }

  cl_command_queue product =
      detail::CreateCommandQueue(context, chosen.device, CL_QUEUE_PROFILING_ENABLE);
  // Profiling is optional here: if the device refuses such a queue, a plain one is used, and only
  // a second refusal is an error.
  if (product == nullptr) {
    product = detail::CreateCommandQueue(context, chosen.device, 0);
  }
  if (product == nullptr) {
    clReleaseContext(context);
    Fail("failed to create OpenCL command queue.");
  }
  // Made without profiling from the start, so there is nothing to fall back to. On failure the
  // product queue and context are released by hand, because they are still locals that the
  // destructor does not know.
  cl_command_queue scope = detail::CreateCommandQueue(context, chosen.device, 0);
  if (scope == nullptr) {
    clReleaseCommandQueue(product);
    clReleaseContext(context);
    Fail("failed to create OpenCL scope queue.");
  }

  // From here the hub owns the handles. initialized_ is set after them, all under the lock, so
  // another thread sees either none of this or all of it through the getters.
  platform_ = chosen.platform;
  device_ = chosen.device;
  context_ = context;
  product_queue_ = product;
  scope_queue_ = scope;
  capabilities_ = chosen.capabilities;
  d3d11_sharing_ = options.d3d11_device != nullptr;
  gl_sharing_ = options.gl_context != nullptr && options.gl_device_context != nullptr;
  initialized_ = true;
  last_error_.clear();
}

bool ComputeHub::TryInitialize(const OpenClInitializationOptions& options) {
  std::string error;
  try {
    Initialize(options);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "[FATAL] ComputeHub: unknown initialization error.";
  }
  // Initialize locks mutex_ itself, so the lock is taken here only once that call has thrown and
  // let go of it. If the hub was already set up and merely lacked the requested sharing, this
  // returns false while the existing context stays usable.
  std::lock_guard lock(mutex_);
  initialization_attempted_ = true;
  last_error_ = std::move(error);
  return false;
}

std::string ComputeHub::LastInitializationError() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

bool ComputeHub::IsInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

bool ComputeHub::InitializationAttempted() const {
  std::lock_guard lock(mutex_);
  return initialization_attempted_;
}

cl_platform_id ComputeHub::Platform() const {
  std::lock_guard lock(mutex_);
  return platform_;
}

cl_device_id ComputeHub::Device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

cl_context ComputeHub::Context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

// The reference is used after the lock is gone. That works because the value is written during the
// successful initialization and, before that, this throws instead of returning.
const OpenClDeviceCapabilities& ComputeHub::Capabilities() const {
  std::lock_guard lock(mutex_);
  if (!initialized_) {
    Fail("capabilities requested before initialization.");
  }
  return capabilities_;
}

bool ComputeHub::D3D11SharingEnabled() const {
  std::lock_guard lock(mutex_);
  return d3d11_sharing_;
}

bool ComputeHub::GLSharingEnabled() const {
  std::lock_guard lock(mutex_);
  return gl_sharing_;
}

}  // namespace orvane
