#pragma once

// The semantic services of the real program over loopback, and model roots holding the
// test catalogue's tiny profile.

#include "semantic.grpc.pb.h"
#include "tests/support/service_process.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cortex::testing {

// The program serving semantic.SemanticService and semantic.ModelManagerService: the test
// build unless another binary is named.
class SemanticProcess : public ServiceProcess {
 public:
  explicit SemanticProcess(std::vector<std::string> args,
                           const std::filesystem::path& binary = ORVANE_TESTCAT_BINARY,
                           std::map<std::string, std::optional<std::string>> env = {});

  std::unique_ptr<semantic::SemanticService::Stub> semantic() const;
  std::unique_ptr<semantic::ModelManagerService::Stub> manager() const;

  // The sizes of the image batches the service has logged so far, in order.
  std::vector<std::size_t> image_batch_sizes() const;
  // Waits until the logged batches add up to `images` requests.
  std::vector<std::size_t> wait_for_batched_images(std::size_t images,
                                                   std::chrono::milliseconds timeout) const;
};

// A fresh model root holding the tiny test profile's files, removed with the object.
class InstalledTestcatModel {
 public:
  InstalledTestcatModel();

  const std::filesystem::path& dir() const { return dir_.path(); }
  // dir()/tiny-clip-en with the files in place.
  std::filesystem::path root() const;
  // The arguments that configure the service for this model, then `more`.
  std::vector<std::string> args(std::vector<std::string> more = {}) const;

 private:
  orvane::testing::TempDir dir_;
};

// Copies the tiny profile's files under `root`.
void install_testcat_files(const std::filesystem::path& root);

}  // namespace orvane::cortex::testing
