#include "tests/support/service_process.h"

#include "tests/support/test_profile_catalogue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace orvane::cortex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port the kernel handed out a moment ago and nobody holds now.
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

constexpr std::string_view kBatchLine = "[SemanticService]: processing image batch size=";

}  // namespace

fs::path fresh_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "orvane-semantic-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

ServiceProcess::ServiceProcess(std::vector<std::string> args, const fs::path& binary)
    : dir_(fresh_temp_dir()) {
  // A link of its own, so the log directory beside the executable is this test's.
  const fs::path program = dir_ / binary.filename();
  std::error_code linked;
  fs::create_hard_link(binary, program, linked);
  if (linked) fs::copy_file(binary, program);

  port_ = free_loopback_port();
  orvane::testing::ProcessOptions options;
  options.args = std::move(args);
  options.args.push_back("--port");
  options.args.push_back(std::to_string(port_));
  options.env["LD_LIBRARY_PATH"] = binary.parent_path().string();
  options.env["NO_COLOR"] = "1";
  options.working_dir = dir_;
  child_ = std::make_unique<orvane::testing::ChildProcess>(program, options);
  const std::string listening = "starting orvane_cortex on 127.0.0.1:" + std::to_string(port_);
  if (!child_->wait_for_stdout(listening, 20s)) {
    throw std::runtime_error("service did not start: " + child_->stdout_so_far() +
                             child_->stderr_so_far());
  }
  grpc::ChannelArguments channel_args;
  channel_args.SetMaxReceiveMessageSize(-1);
  channel_args.SetMaxSendMessageSize(-1);
  // The start line comes just before the port is bound: retry the first connect quickly.
  channel_args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  channel_args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  channel_args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                       grpc::InsecureChannelCredentials(), channel_args);
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
    throw std::runtime_error("service does not accept connections");
  }
}

ServiceProcess::~ServiceProcess() {
  child_.reset();  // kills the group
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::unique_ptr<semantic::SemanticService::Stub> ServiceProcess::semantic() const {
  return semantic::SemanticService::NewStub(channel_);
}

std::unique_ptr<semantic::ModelManagerService::Stub> ServiceProcess::manager() const {
  return semantic::ModelManagerService::NewStub(channel_);
}

std::string ServiceProcess::output() const { return child_->stdout_so_far(); }

std::vector<std::size_t> ServiceProcess::image_batch_sizes() const {
  std::vector<std::size_t> sizes;
  const std::string out = output();
  for (auto at = out.find(kBatchLine); at != std::string::npos; at = out.find(kBatchLine, at + 1)) {
    sizes.push_back(std::strtoull(out.c_str() + at + kBatchLine.size(), nullptr, 10));
  }
  return sizes;
}

std::vector<std::size_t> ServiceProcess::wait_for_batched_images(
    std::size_t images, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto sizes = image_batch_sizes();
    std::size_t total = 0;
    for (auto size : sizes) total += size;
    if (total >= images || std::chrono::steady_clock::now() > deadline) return sizes;
    std::this_thread::sleep_for(10ms);
  }
}

void install_testcat_files(const fs::path& root) {
  for (const auto& file : kTestcatFiles) {
    const fs::path target = root / file.local_path;
    fs::create_directories(target.parent_path());
    fs::copy_file(fs::path(file.source), target, fs::copy_options::overwrite_existing);
  }
}

InstalledTestcatModel::InstalledTestcatModel() : dir_(fresh_temp_dir()) {
  install_testcat_files(root());
}

InstalledTestcatModel::~InstalledTestcatModel() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

fs::path InstalledTestcatModel::root() const { return dir_ / kTestcatProfile; }

std::vector<std::string> InstalledTestcatModel::args(std::vector<std::string> more) const {
  std::vector<std::string> all{"--model-root", root().string(),
                               "--model-id",   std::string(kTestcatProfile),
                               "--revision",   std::string(kTestcatRevision),
                               "--device",     "cpu",
                               "--text-device", "cpu"};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

}  // namespace orvane::cortex::testing
