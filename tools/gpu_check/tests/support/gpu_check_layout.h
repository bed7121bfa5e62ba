#pragma once

#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/testing/child_process.h"

namespace orvane::gpu_check::test {

// An install made for one test: the check program and its libraries copied into a fresh
// directory with the built kernel tree in "opencl" beside them, where the program looks.
class GpuCheckLayout {
 public:
  GpuCheckLayout();

  std::filesystem::path dir() const;
  std::filesystem::path opencl() const { return dir() / "opencl"; }

  // Puts the built kernel tree and its checksum list back as the build deployed them.
  void RestoreKernelTree() const;
  // The deployed checksum list's lines, without their line breaks.
  std::vector<std::string> ListLines() const;
  void WriteList(std::string_view text) const;
  // Writes `bytes` to a file of the kernel tree.
  void WriteAsset(const std::string& relative, std::string_view bytes) const;
  // Puts a FIFO, or a symbolic link to `target`, in place of a file of the kernel tree.
  void ReplaceWithFifo(const std::string& relative) const;
  void ReplaceWithLink(const std::string& relative, const std::filesystem::path& target) const;
  // A list line for a file of the kernel tree, with the digest of its current bytes.
  std::string Entry(const std::string& relative) const;

  // Runs the copied program with `arguments`; `env` adds to this process's environment.
  orvane::testing::ProcessResult Run(const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::optional<std::string>>& env,
                                     std::chrono::milliseconds timeout) const;

 private:
  QTemporaryDir dir_;
};

// The lower-case hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

}  // namespace orvane::gpu_check::test
