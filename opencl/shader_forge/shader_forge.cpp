/*
 * Keeps a process-wide table of OpenCL programs and builds each one the first time it is asked
 * for. Registration stores a descriptor in a slot; GetProgram finds that slot, lets one caller
 * build while others wait, then hands out the stored handle or rethrows the stored failure. The
 * table and the slot states share one mutex, which is released during a build; the trace sink has
 * its own. Both warm-up calls go through the same GetProgram path.
 */
#include "orvane/opencl/shader_forge.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <stdexcept>

#include "program_slot.h"

namespace orvane {

ShaderForge& ShaderForge::Instance() {
  static ShaderForge instance;
  return instance;
}

ShaderForge::ShaderForge() = default;

ShaderForge::~ShaderForge() {
  // Process exit: no other caller is left, so the mutexes are not taken.
  for (auto& [name, slot] : programs_) {
    // Null here means the program was never requested or its build failed.
    if (slot->program != nullptr) {
      clReleaseProgram(slot->program);
    }
  }
}

void ShaderForge::RegisterProgram(OpenClProgramDescriptor descriptor) {
  if (descriptor.name.empty()) {
    throw std::runtime_error("ShaderForge: program name must not be empty.");
  }
  if (descriptor.sources.empty()) {
    throw std::runtime_error("ShaderForge: program must have at least one source path.");
  }
  std::lock_guard lock(programs_mutex_);
  if (programs_.contains(descriptor.name)) {
    throw std::runtime_error("ShaderForge: duplicate program registration: " + descriptor.name);
  }
  auto slot = std::make_shared<ProgramSlot>();
  // The key is copied first, because the move on the next line may empty descriptor.name.
  std::string name = descriptor.name;
  slot->descriptor = std::move(descriptor);
  programs_.emplace(std::move(name), std::move(slot));
}

std::shared_ptr<ShaderForge::ProgramSlot> ShaderForge::GetProgramSlot(
    const std::string& name) const {
  std::lock_guard lock(programs_mutex_);
  const auto found = programs_.find(name);
  if (found == programs_.end()) {
    throw std::runtime_error("ShaderForge: program is not registered: " + name);
  }
  return found->second;
}

cl_program ShaderForge::GetProgram(std::string_view name) {
  const auto slot = GetProgramSlot(std::string(name));
  std::unique_lock lock(programs_mutex_);
  // Each pass rechecks the slot under the mutex, so a spurious wakeup is harmless. If A and B ask
  // for a new program, A sets building and unlocks, B waits, and A's notify sends B round to the
  // stored handle or error.
  for (;;) {
    if (slot->program != nullptr) {
      return slot->program;
    }
    // A failure is final for the slot: later calls get the same exception and no new build starts.
    if (slot->error) {
      std::rethrow_exception(slot->error);
    }
    if (!slot->building) {
      slot->building = true;
      lock.unlock();
      try {
        cl_program program = BuildProgram(slot);
        lock.lock();
        slot->program = program;
        slot->building = false;
        slot->ready.notify_all();
        return program;
      } catch (...) {
        lock.lock();
        // Error and flag change under one lock; a waiter that saw neither would start a second
        // build.
        slot->error = std::current_exception();
        slot->building = false;
        slot->ready.notify_all();
        throw;
      }
    }
    slot->ready.wait(lock);
  }
}

bool ShaderForge::IsProgramBuilt(std::string_view name) const {
  std::lock_guard lock(programs_mutex_);
  const auto found = programs_.find(std::string(name));
  return found != programs_.end() && found->second->program != nullptr;
}

std::vector<std::string> ShaderForge::RegisteredProgramNames() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(programs_mutex_);
    names.reserve(programs_.size());
    for (const auto& [name, slot] : programs_) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::filesystem::path> ShaderForge::RegisteredSourcePaths(std::string_view name) const {
  std::lock_guard lock(programs_mutex_);
  const auto found = programs_.find(std::string(name));
  // Unknown names give an empty list here, where GetProgramSlot throws.
  return found == programs_.end() ? std::vector<std::filesystem::path>{}
                                  : found->second->descriptor.sources;
}

std::string ShaderForge::RegisteredBuildOptions(std::string_view name) const {
  std::lock_guard lock(programs_mutex_);
  const auto found = programs_.find(std::string(name));
  return found == programs_.end() ? std::string() : found->second->descriptor.build_options;
}

void ShaderForge::SetBuildTraceSink(BuildTraceSink sink) {
  std::lock_guard lock(trace_mutex_);
  trace_sink_ = std::move(sink);
}

void ShaderForge::TraceBuild(std::string_view line) {
  // The sink runs under the lock, so lines from concurrent builds arrive one at a time.
  std::lock_guard lock(trace_mutex_);
  if (trace_sink_) {
    trace_sink_(line);
  }
}

void ShaderForge::WarmUpAllPrograms() {
  // Works on a sorted copy of the names, since GetProgram locks the same mutex. The first failure
  // ends the loop by exception.
  for (const auto& name : RegisteredProgramNames()) {
    GetProgram(name);
  }
}

void ShaderForge::WarmUpRequiredPrograms() {
  std::vector<std::string> required;
  {
    std::lock_guard lock(programs_mutex_);
    for (const auto& [name, slot] : programs_) {
      if (slot->descriptor.required) {
        required.push_back(name);
      }
    }
  }
  for (const auto& name : required) {
    GetProgram(name);
  }
}

}  // namespace orvane
