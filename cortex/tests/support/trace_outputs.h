#pragma once

// The process's log outputs as the program sets them up, at trace level for every target,
// while an object of this class lives: the console's lines kept in memory and the daily file
// in a directory of its own. When it goes, the process is back to no outputs at INFO.

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

#include <mutex>
#include <string>

namespace orvane::cortex::testing {

class TraceOutputs {
 public:
  TraceOutputs();
  ~TraceOutputs();
  TraceOutputs(const TraceOutputs&) = delete;
  TraceOutputs& operator=(const TraceOutputs&) = delete;

  std::string console() const;
  // Everything the daily files hold once their writer has caught up.
  std::string files() const;

 private:
  orvane::testing::TempDir dir_;
  mutable std::mutex mutex_;
  std::string console_;
};

}  // namespace orvane::cortex::testing
