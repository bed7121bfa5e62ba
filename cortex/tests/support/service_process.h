#pragma once

// The real program started as the editor starts it, for the end-to-end tests: a link of the
// binary in a scratch folder of its own (so the log folder beside it is the test's) with a
// copy of the shipped configuration beside it, as installed, its own process group, a free
// loopback port, and a gRPC channel once it listens. The process group is killed and the
// scratch folder removed when the object goes away.

#include "orvane/testing/child_process.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

#include <grpcpp/channel.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cortex::testing {

// util-linux's prlimit, which starts a program under the limits it is given.
inline constexpr const char* kPrlimit = "/usr/bin/prlimit";

// A loopback port the kernel handed out a moment ago and nobody holds now.
int free_loopback_port();

// Raises this process's own soft open-files limit to at least `needed` (for the test's ends of
// many connections); false when the hard limit does not allow it.
bool raise_own_open_files_limit(std::size_t needed);

// A process's resident memory now (VmRSS) and at its peak (VmHWM), in bytes.
struct Memory {
  std::size_t rss = 0;
  std::size_t peak = 0;
};
Memory memory_of(pid_t pid);

struct ServiceOptions {
  std::filesystem::path binary;
  // The arguments; "--port" and the port are added.
  std::vector<std::string> args;
  // On top of NO_COLOR=1 and the test's own environment; std::nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  // The soft and hard open-files limits the program starts under (through prlimit), if set.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> open_files = std::nullopt;
};

class ServiceProcess {
 public:
  // Starts the program and waits until it accepts connections; throws std::runtime_error
  // with the program's output when it does not. Another process may take the port before
  // the program binds it, so a start that fails with a report is tried again on a new port.
  explicit ServiceProcess(ServiceOptions options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  std::string address() const;
  const std::filesystem::path& scratch() const { return scratch_.path(); }
  // The link of the binary the service runs from.
  std::filesystem::path program() const;
  // Options that start the same program in the same folder, for a second instance.
  orvane::testing::ProcessOptions process_options(std::vector<std::string> args) const;
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  std::string output() const;
  std::string errors() const;
  orvane::testing::ChildProcess& child() { return *child_; }

 private:
  std::unique_ptr<orvane::testing::ChildProcess> start_child(std::vector<std::string> args) const;

  ServiceOptions options_;
  orvane::testing::TempDir scratch_;
  int port_ = 0;
  std::unique_ptr<orvane::testing::ChildProcess> child_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace orvane::cortex::testing
