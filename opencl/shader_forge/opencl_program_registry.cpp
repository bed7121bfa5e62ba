/*
 * Collects manifests under a mutex and later passes their descriptors to `ShaderForge`, one by
 * one. Registering only stores a manifest; a separate hand-over call makes its programs known to
 * the store. The mutex stays held during the hand-over, so two threads cannot pass on the same
 * descriptor.
 */
#include "orvane/opencl/opencl_program_registry.h"

#include <algorithm>
#include <stdexcept>

#include "orvane/opencl/shader_forge.h"

namespace orvane {

OpenClBackendProgramRegistry& OpenClBackendProgramRegistry::Instance() {
  static OpenClBackendProgramRegistry instance;
  return instance;
}

OpenClBackendProgramRegistry::OpenClBackendProgramRegistry() = default;
OpenClBackendProgramRegistry::~OpenClBackendProgramRegistry() = default;

void OpenClBackendProgramRegistry::RegisterManifest(OpenClProgramManifest manifest) {
  if (manifest.name.empty()) {
    throw std::runtime_error("OpenClBackendProgramRegistry: manifest name must not be empty.");
  }
  if (manifest.programs.empty()) {
    throw std::runtime_error("OpenClBackendProgramRegistry: manifest must contain programs: " +
                             manifest.name);
  }
  std::lock_guard lock(mutex_);
  if (manifests_.contains(manifest.name)) {
    throw std::runtime_error("OpenClBackendProgramRegistry: duplicate manifest registration: " +
                             manifest.name);
  }
  // The key is copied first because the slot takes the original string by move.
  std::string name = manifest.name;
  manifests_.emplace(name, ManifestSlot{std::move(manifest.name), std::move(manifest.programs)});
}

// The caller must hold `mutex_`. With three programs and a throw on the second, `handed_over`
// stays 1 and `registered` false, so the next call starts again at index 1.
void OpenClBackendProgramRegistry::HandOver(ManifestSlot& slot) {
  auto& store = ShaderForge::Instance();
  while (slot.handed_over < slot.programs.size()) {
    store.RegisterProgram(slot.programs[slot.handed_over]);
    ++slot.handed_over;
  }
  slot.registered = true;
}

void OpenClBackendProgramRegistry::RegisterAllPrograms() {
  std::lock_guard lock(mutex_);
  // The map has no fixed order, and a throw ends the loop, leaving the remaining manifests for a
  // later call.
  for (auto& [name, slot] : manifests_) {
    if (!slot.registered) {
      HandOver(slot);
    }
  }
}

void OpenClBackendProgramRegistry::RegisterProgramsForManifest(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto found = manifests_.find(std::string(name));
  if (found == manifests_.end()) {
    throw std::runtime_error("OpenClBackendProgramRegistry: manifest is not registered: " +
                             std::string(name));
  }
  if (!found->second.registered) {
    HandOver(found->second);
  }
}

std::vector<std::string> OpenClBackendProgramRegistry::RegisteredManifestNames() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, slot] : manifests_) {
      names.push_back(name);
    }
  }
  // Sorting works on the copied names, so it needs no lock.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvane
