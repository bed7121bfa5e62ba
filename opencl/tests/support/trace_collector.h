/*
 * Collects build trace lines for tests. The store's sink points at the collector itself, so it
 * cannot be copied and clears the sink when destroyed.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/opencl/shader_forge.h"

namespace orvane::test {

// Installs itself as the program store's build trace sink and keeps every line.
class TraceCollector {
 public:
  TraceCollector() {
    ShaderForge::Instance().SetBuildTraceSink([this](std::string_view line) {
      // Lines may arrive from whichever thread runs the build, so writing and reading share the
      // lock.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  TraceCollector(const TraceCollector&) = delete;
  TraceCollector& operator=(const TraceCollector&) = delete;
  ~TraceCollector() { ShaderForge::Instance().SetBuildTraceSink({}); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t Count() const { return Lines().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::test
