/*
 * Decides which command queue a caller gets, and lets one thread or the whole process swap it.
 * Queue() looks first at a thread-local pointer, which EnterThreadQueueScope sets and the returned
 * guard puts back, and then, under mutex_, at the override and the product queue. The scope and
 * profiling queues are created on first demand from the context and device, so creating them needs
 * an initialized hub.
 */
#include <stdexcept>

#include "command_queue_factory.h"
#include "orvane/opencl/compute_hub.h"

namespace orvane {
namespace {

// The queue pushed by the calling thread's innermost scope; only its own thread touches it.
thread_local cl_command_queue t_thread_queue = nullptr;

}  // namespace

OpenClThreadQueueScope::OpenClThreadQueueScope(cl_command_queue previous_queue) noexcept
    : previous_queue_(previous_queue), active_(true) {}

OpenClThreadQueueScope::OpenClThreadQueueScope(OpenClThreadQueueScope&& other) noexcept
    : previous_queue_(other.previous_queue_), active_(other.active_) {
  // The moved-from guard goes inactive, so only one of the two restores the queue.
  other.active_ = false;
}

OpenClThreadQueueScope& OpenClThreadQueueScope::operator=(OpenClThreadQueueScope&& other) noexcept {
  // Without this check, self-assignment would restore the previous queue at once and leave the
  // guard inactive.
  if (this == &other) {
    return *this;
  }
  if (active_) {
    t_thread_queue = previous_queue_;
  }
  previous_queue_ = other.previous_queue_;
  active_ = other.active_;
  other.active_ = false;
  return *this;
}

OpenClThreadQueueScope::~OpenClThreadQueueScope() {
  if (active_) {
    t_thread_queue = previous_queue_;
  }
}

cl_command_queue ComputeHub::ProductQueue() const {
  std::lock_guard lock(mutex_);
  return product_queue_;
}

cl_command_queue ComputeHub::ScopeQueue() {
  std::lock_guard lock(mutex_);
  if (scope_queue_ != nullptr) {
    return scope_queue_;
  }
  if (!initialized_ || context_ == nullptr || device_ == nullptr) {
    throw std::runtime_error("[FATAL] ComputeHub: ScopeQueue requires an initialized context.");
  }
  scope_queue_ = detail::CreateCommandQueue(context_, device_, 0);
  if (scope_queue_ == nullptr) {
    throw std::runtime_error("[FATAL] ComputeHub: failed to create OpenCL scope queue.");
  }
  return scope_queue_;
}

cl_command_queue ComputeHub::Queue() const {
  // Needs no lock because the pointer is thread-local. A pushed queue wins even over an installed
  // profiling override.
  if (t_thread_queue != nullptr) {
    return t_thread_queue;
  }
  std::lock_guard lock(mutex_);
  return override_queue_ != nullptr ? override_queue_ : product_queue_;
}

OpenClThreadQueueScope ComputeHub::EnterThreadQueueScope(cl_command_queue queue) {
  if (queue == nullptr) {
    throw std::invalid_argument("ComputeHub::EnterThreadQueueScope: queue must not be null.");
  }
  // The guard must save the old pointer before the next line overwrites it: with A pushed and then
  // B, B's guard holds A.
  OpenClThreadQueueScope scope(t_thread_queue);
  t_thread_queue = queue;
  return scope;
}

void ComputeHub::InstallProfilingQueueOverride() {
  std::lock_guard lock(mutex_);
  if (!initialized_ || context_ == nullptr || device_ == nullptr) {
    throw std::runtime_error(
        "[FATAL] ComputeHub: InstallProfilingQueueOverride requires an initialized context.");
  }
  // ClearQueueOverride leaves this queue in place, so a later install reuses it.
  if (profiling_queue_ == nullptr) {
    profiling_queue_ = detail::CreateCommandQueue(context_, device_, CL_QUEUE_PROFILING_ENABLE);
    if (profiling_queue_ == nullptr) {
      throw std::runtime_error(
          "[FATAL] ComputeHub: failed to create profiling-enabled command queue.");
    }
  }
  override_queue_ = profiling_queue_;
}

void ComputeHub::ClearQueueOverride() {
  std::lock_guard lock(mutex_);
  override_queue_ = nullptr;
}

bool ComputeHub::HasProfilingQueue() const {
  std::lock_guard lock(mutex_);
  return profiling_queue_ != nullptr;
}

bool ComputeHub::ProfilingQueueInstalled() const {
  std::lock_guard lock(mutex_);
  // Before any install both pointers are null and would compare equal, hence the null test.
  return override_queue_ != nullptr && override_queue_ == profiling_queue_;
}

}  // namespace orvane
