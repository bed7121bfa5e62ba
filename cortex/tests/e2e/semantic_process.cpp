/*
 * Runs the semantic service as a child process for tests, hands out client stubs on its channel
 * and lays out the small model it can load. Batch sizes are not asked for over gRPC: they are
 * parsed from the process's output, which the waiting method rescans until enough images are
 * logged. An InstalledTestcatModel must outlive the service started with its args(), because its
 * directory is removed with it.
 */
#include "tests/e2e/semantic_process.h"

#include "tests/support/test_profile_catalogue.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace orvane::cortex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kBatchLine = "[SemanticService]: processing image batch size=";

}  // namespace

SemanticProcess::SemanticProcess(std::vector<std::string> args, const fs::path& binary,
                                 std::map<std::string, std::optional<std::string>> env)
    : ServiceProcess(ServiceOptions{binary, std::move(args), std::move(env)}) {}

std::unique_ptr<semantic::SemanticService::Stub> SemanticProcess::semantic() const {
  return semantic::SemanticService::NewStub(channel());
}

std::unique_ptr<semantic::ModelManagerService::Stub> SemanticProcess::manager() const {
  return semantic::ModelManagerService::NewStub(channel());
}

std::vector<std::size_t> SemanticProcess::image_batch_sizes() const {
  std::vector<std::size_t> sizes;
  const std::string out = output();
  for (auto at = out.find(kBatchLine); at != std::string::npos; at = out.find(kBatchLine, at + 1)) {
    // Reads the digits straight after the marker and stops at the first other character; without
    // digits the size is 0.
    sizes.push_back(std::strtoull(out.c_str() + at + kBatchLine.size(), nullptr, 10));
  }
  return sizes;
}

std::vector<std::size_t> SemanticProcess::wait_for_batched_images(
    std::size_t images, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto sizes = image_batch_sizes();
    std::size_t total = 0;
    for (auto size : sizes) total += size;
    // Logged batches of 2 and 3 satisfy a wait for 5. A timeout also returns the sizes, without an
    // error, so the caller must check them.
    if (total >= images || std::chrono::steady_clock::now() > deadline) return sizes;
    std::this_thread::sleep_for(10ms);
  }
}

void install_testcat_files(const fs::path& root) {
  for (const auto& file : kTestcatFiles) {
    const fs::path target = root / file.local_path;
    fs::create_directories(target.parent_path());
    // copy_file does not create directories, hence the step before it. Overwriting allows a second
    // install under the same root.
    fs::copy_file(fs::path(file.source), target, fs::copy_options::overwrite_existing);
  }
}

InstalledTestcatModel::InstalledTestcatModel() { install_testcat_files(root()); }

fs::path InstalledTestcatModel::root() const { return dir() / kTestcatProfile; }

std::vector<std::string> InstalledTestcatModel::args(std::vector<std::string> more) const {
  std::vector<std::string> all{"--model-root",  root().string(),
                               "--model-id",    std::string(kTestcatProfile),
                               "--revision",    std::string(kTestcatRevision),
                               "--device",      "cpu",
                               "--text-device", "cpu"};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

}  // namespace orvane::cortex::testing
