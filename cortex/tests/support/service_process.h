#pragma once

// orvane_cortex_testcat started as the editor starts the service: its own process (and
// process group) on a free loopback port, in a scratch directory of its own, so its log
// directory belongs to the test. Calls go through real gRPC stubs.

#include "orvane/testing/child_process.h"
#include "semantic.grpc.pb.h"

#include <grpcpp/channel.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvane::cortex::testing {

class ServiceProcess {
 public:
  // Starts the program (the test build unless another is named) with `args` plus "--port"
  // and waits until it listens.
  explicit ServiceProcess(std::vector<std::string> args,
                          const std::filesystem::path& binary = ORVANE_TESTCAT_BINARY);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  std::unique_ptr<semantic::SemanticService::Stub> semantic() const;
  std::unique_ptr<semantic::ModelManagerService::Stub> manager() const;

  // The sizes of the image batches the service has logged so far, in order.
  std::vector<std::size_t> image_batch_sizes() const;
  // Waits until the logged batches add up to `images` requests.
  std::vector<std::size_t> wait_for_batched_images(std::size_t images,
                                                   std::chrono::milliseconds timeout) const;
  std::string output() const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<orvane::testing::ChildProcess> child_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A fresh model root holding the tiny test profile's files, removed with the object.
class InstalledTestcatModel {
 public:
  InstalledTestcatModel();
  ~InstalledTestcatModel();
  InstalledTestcatModel(const InstalledTestcatModel&) = delete;
  InstalledTestcatModel& operator=(const InstalledTestcatModel&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // dir()/tiny-clip-en with the files in place.
  std::filesystem::path root() const;
  // The arguments that configure the service for this model, then `more`.
  std::vector<std::string> args(std::vector<std::string> more = {}) const;

 private:
  std::filesystem::path dir_;
};

// Copies the tiny profile's files under `root`.
void install_testcat_files(const std::filesystem::path& root);

// A fresh directory under the system's temporary directory.
std::filesystem::path fresh_temp_dir();

}  // namespace orvane::cortex::testing
