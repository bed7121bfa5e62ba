#include "tests/support/service_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvane::cortex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool raise_own_open_files_limit(std::size_t needed) {
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) return false;
  if (limits.rlim_cur >= needed) return true;
  if (limits.rlim_max != RLIM_INFINITY && limits.rlim_max < needed) return false;
  limits.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limits) == 0;
}

Memory memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    std::size_t kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") memory.rss = kib * 1024;
    if (name == "VmHWM:") memory.peak = kib * 1024;
  }
  return memory;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot reserve a loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The program, under the open-files limits asked for: prlimit sets them and runs it in its
// place, so the program starts with them as it would from a shell that set them.
std::unique_ptr<orvane::testing::ChildProcess> ServiceProcess::start_child(
    std::vector<std::string> args) const {
  if (!options_.open_files) {
    return std::make_unique<orvane::testing::ChildProcess>(program(), process_options(args));
  }
  const auto [soft, hard] = *options_.open_files;
  std::vector<std::string> limited{"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                                   "--", program().string()};
  limited.insert(limited.end(), args.begin(), args.end());
  return std::make_unique<orvane::testing::ChildProcess>(kPrlimit, process_options(limited));
}

ServiceProcess::ServiceProcess(ServiceOptions options) : options_(std::move(options)) {
  std::error_code linked;
  fs::create_hard_link(options_.binary, program(), linked);
  if (linked) fs::copy_file(options_.binary, program());
  // The shipped configuration goes beside the program, as an install puts it: a build that
  // does not search the source tree finds its prompt file only there.
  const fs::path shipped = options_.binary.parent_path() / "configs";
  if (fs::is_directory(shipped))
    fs::copy(shipped, scratch() / "configs", fs::copy_options::recursive);

  grpc::ChannelArguments channel_args;
  channel_args.SetMaxReceiveMessageSize(-1);
  channel_args.SetMaxSendMessageSize(-1);
  // The start line comes just before the port is bound: retry the first connect quickly.
  channel_args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  channel_args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  channel_args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);

  // The free port is only free when it is picked: another process may bind it before the
  // service does, which then reports a transport error, before or after its start line. Only
  // that is worth another try, on another port.
  const auto port_taken = [](const std::string& errors) {
    return errors.find("transport error") != std::string::npos;
  };
  std::string failures;
  for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
    port_ = free_loopback_port();
    std::vector<std::string> args = options_.args;
    args.push_back("--port");
    args.push_back(std::to_string(port_));
    auto child = start_child(std::move(args));
    if (!child->wait_for_stdout("starting orvane_cortex on " + address(), 20s)) {
      const auto ended = child->wait(5s);
      failures += ended.out + ended.err;
      if (!port_taken(ended.err)) break;
      continue;
    }
    auto channel =
        grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), channel_args);
    bool connected = false;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !connected && std::chrono::steady_clock::now() < end;) {
      connected = channel->WaitForConnected(std::chrono::system_clock::now() + 100ms);
      if (!connected && port_taken(child->stderr_so_far())) break;
    }
    if (connected) {
      child_ = std::move(child);
      channel_ = std::move(channel);
      break;
    }
    const std::string errors = child->stderr_so_far();
    if (!port_taken(errors))
      throw std::runtime_error("service does not accept connections: " + errors);
    failures += errors;
  }
  if (!child_) throw std::runtime_error("service did not start: " + failures);
}

ServiceProcess::~ServiceProcess() {
  channel_.reset();
  child_.reset();  // kills the group before the scratch folder goes
}

std::string ServiceProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

fs::path ServiceProcess::program() const { return scratch() / options_.binary.filename(); }

orvane::testing::ProcessOptions ServiceProcess::process_options(
    std::vector<std::string> args) const {
  orvane::testing::ProcessOptions process;
  process.args = std::move(args);
  process.env["NO_COLOR"] = "1";
  process.env["LD_LIBRARY_PATH"] = options_.binary.parent_path().string();
  for (const auto& [name, value] : options_.env) process.env[name] = value;
  process.working_dir = scratch();
  return process;
}

std::string ServiceProcess::output() const { return child_->stdout_so_far(); }

std::string ServiceProcess::errors() const { return child_->stderr_so_far(); }

}  // namespace orvane::cortex::testing
