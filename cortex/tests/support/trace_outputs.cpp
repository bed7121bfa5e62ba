/*
 * Points the process-wide log pipeline at a sink that appends to a string under a mutex, and reads
 * the log files back on request.
 */
#include "tests/support/trace_outputs.h"

#include "logging/logging.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

#include <stdexcept>

namespace orvane::cortex::testing {

TraceOutputs::TraceOutputs() {
  logging::LoggingSetup setup;
  setup.directory = dir_.path() / "log";
  setup.colour = false;
  setup.filter = *logging::LogFilter::parse("trace");
  setup.console = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    console_ += line;
  };
  logging::install_logging(logging::global_log_pipeline(), std::move(setup));
}

TraceOutputs::~TraceOutputs() {
  // Runs before the members are destroyed, because the installed console sink captured `this` and
  // writes to them.
  logging::global_log_pipeline().configure(logging::LogFilter(), {});
}

std::string TraceOutputs::console() const {
  std::lock_guard lock(mutex_);
  return console_;
}

std::string TraceOutputs::files() const {
  // Lines may still be waiting for the file writer, so reading without this wait could miss some.
  if (!logging::global_log_pipeline().wait_file_idle(std::chrono::seconds(10)))
    throw std::runtime_error("the log file writer did not catch up");
  std::string text;
  for (const auto& name : orvane::testing::file_names(dir_.path() / "log"))
    text += orvane::testing::read_file(dir_.path() / "log" / name);
  return text;
}

}  // namespace orvane::cortex::testing
