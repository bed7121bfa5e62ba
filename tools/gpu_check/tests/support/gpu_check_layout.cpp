/*
 * Gives each test its own copy of the program and kernel tree, which it can damage without
 * touching the build's files. The constructor copies the binaries and then the tree; the write and
 * replace methods change that copy on disk, and Run starts the program beside it. Changes add up
 * until RestoreKernelTree is called.
 */
#include "support/gpu_check_layout.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvane::gpu_check::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty and raises no error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Failures go unnoticed, and missing parent directories are not created. Opening follows a
// symbolic link, so its target is what gets overwritten.
void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

GpuCheckLayout::GpuCheckLayout() {
  if (!dir_.isValid()) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  // copy_file carries the permissions over too, so the copied program stays executable.
  for (const char* file : {GPU_CHECK_PROGRAM, GPU_CHECK_SHADER_FORGE, GPU_CHECK_COMPUTE_HUB}) {
    fs::copy_file(file, dir() / fs::path(file).filename());
  }
  RestoreKernelTree();
}

fs::path GpuCheckLayout::dir() const { return fs::path(dir_.path().toStdString()); }

void GpuCheckLayout::RestoreKernelTree() const {
  // The old tree goes first: copying onto existing files would throw, and files a test had added
  // would remain.
  fs::remove_all(opencl());
  fs::copy(GPU_CHECK_DEPLOYED_KERNELS, opencl(), fs::copy_options::recursive);
}

std::vector<std::string> GpuCheckLayout::ListLines() const {
  // Read from the build's tree and not the copy, so an earlier WriteList does not show here.
  std::istringstream list(ReadFile(fs::path(GPU_CHECK_DEPLOYED_KERNELS) / "runtime-assets.sha256"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(list, line);) {
    lines.push_back(line);
  }
  return lines;
}

void GpuCheckLayout::WriteList(std::string_view text) const { WriteFile(opencl() / "runtime-assets.sha256", text); }

void GpuCheckLayout::WriteAsset(const std::string& relative, std::string_view bytes) const {
  WriteFile(opencl() / relative, bytes);
}

void GpuCheckLayout::ReplaceWithFifo(const std::string& relative) const {
  // mkfifo fails when the name is taken, so the file has to go first.
  fs::remove(opencl() / relative);
  if (::mkfifo((opencl() / relative).c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make a FIFO");
  }
}

void GpuCheckLayout::ReplaceWithLink(const std::string& relative, const fs::path& target) const {
  fs::remove(opencl() / relative);
  // A relative target is resolved from the link's own directory, not from the working directory.
  fs::create_symlink(target, opencl() / relative);
}

// Call this before ReplaceWithFifo on the same file, since opening a FIFO for reading waits for a
// writer.
std::string GpuCheckLayout::Entry(const std::string& relative) const {
  return Sha256Hex(ReadFile(opencl() / relative)) + "  " + relative;
}

orvane::testing::ProcessResult GpuCheckLayout::Run(const std::vector<std::string>& arguments,
                                                   const std::map<std::string, std::optional<std::string>>& env,
                                                   std::chrono::milliseconds timeout) const {
  orvane::testing::ProcessOptions options;
  options.args = arguments;
  options.env = env;
  return orvane::testing::run_process(dir() / fs::path(GPU_CHECK_PROGRAM).filename(), options, timeout);
}

}  // namespace orvane::gpu_check::test
