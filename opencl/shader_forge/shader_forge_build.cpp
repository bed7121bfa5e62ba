/*
 * Turns one registered program into a built OpenCL program. BuildProgram checks that the hub has a
 * context, loads the source texts, creates the program and compiles it for the hub's single
 * device, tracing a begin and an end line around the OpenCL work. Failures surface as exceptions
 * carrying the program name and, for a failed compile, the build log. GetProgram calls it without
 * holding the programs mutex and keeps the returned handle.
 */
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_api_counters.h"
#include "orvane/opencl/opencl_source_paths.h"
#include "orvane/opencl/shader_forge.h"
#include "orvane/platform/file_descriptor.h"
#include "orvane/platform/regular_file.h"
#include "program_slot.h"

namespace orvane {
namespace {

// Far above any program source; the kernel tree as a whole is well under a megabyte.
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{64} << 20;

std::string FormatBuildDiagnosticPrefix(const std::string& name,
                                        const OpenClDeviceCapabilities& caps,
                                        const std::string& options_text) {
  return "ShaderForge: program='" + name + "'" + ", device='" + caps.device_name + "'" +
         ", driver='" + caps.driver_version + "'" + ", build_options='" + options_text + "'";
}

}  // namespace

// A deployed source may have been replaced by a FIFO, a device, a directory or something huge:
// it is opened without waiting and read only as a regular file of a bounded size, and every
// failure names the program and the file.
std::vector<std::string> ShaderForge::LoadSourceText(
    const std::string& program, const std::vector<std::filesystem::path>& sources) {
  if (sources.empty()) {
    throw std::runtime_error("ShaderForge: no source paths were registered.");
  }
  std::vector<std::string> texts;
  texts.reserve(sources.size());
  for (const auto& source : sources) {
    const auto resolved = detail::ResolveOpenClSourcePath(source);
    const auto failure = [&](const char* what, const std::string& reason) {
      return std::runtime_error("ShaderForge: failed to " + std::string(what) + " source file: " +
                                detail::FormatPathForOpenClDiagnostics(resolved) + " (program '" +
                                program + "': " + reason + ")");
    };
    const platform::RegularFileResult opened =
        platform::open_regular_file_at(AT_FDCWD, resolved, O_RDONLY);
    // Takes over the descriptor before the validity check, so it is closed on both the normal path
    // and the throws below.
    const platform::FileDescriptor file(opened.fd);
    if (!file.valid()) {
      throw failure("open", opened.error);
    }
    std::string text;
    std::string error;
    if (!platform::read_opened_file(file.get(), kMaxSourceBytes, text, error)) {
      throw failure("read", error);
    }
    // Texts keep the registration order, which is the order in which OpenCL joins the strings into
    // one source.
    texts.push_back(std::move(text));
  }
  return texts;
}

// Asks for the size first and then for the text. An empty result covers both a failed query and a
// missing log, so the caller's original build error is never replaced by an error about the log.
std::string ShaderForge::GetBuildLog(cl_program program, cl_device_id device) {
  std::size_t size = 0;
  if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) !=
          CL_SUCCESS ||
      size == 0) {
    return {};
  }
  std::string log(size, '\0');
  if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) !=
      CL_SUCCESS) {
    return {};
  }
  // OpenCL counts the terminating NUL in the size. A log of "bad" reports size 4, and dropping the
  // last byte leaves the 3 visible characters.
  if (log.back() == '\0') {
    log.pop_back();
  }
  return log;
}

cl_program ShaderForge::BuildProgram(const std::shared_ptr<ProgramSlot>& slot) {
  auto& hub = ComputeHub::Instance();
  if (!hub.IsInitialized()) {
    throw std::runtime_error("ShaderForge: OpenCL context is not initialized.");
  }
  // The descriptor never changes after registration, so it is read without the store's mutex.
  const OpenClProgramDescriptor& descriptor = slot->descriptor;
  const OpenClDeviceCapabilities& caps = hub.Capabilities();
  const std::string options_text =
      descriptor.build_options.empty() ? "<none>" : descriptor.build_options;
  // Loading comes before the begin trace, so an unreadable source throws without leaving a begin
  // line that has no end.
  const std::vector<std::string> texts = LoadSourceText(descriptor.name, descriptor.sources);
  const std::string prefix = FormatBuildDiagnosticPrefix(descriptor.name, caps, options_text);

  TraceBuild("opencl.program.build.begin " + prefix);
  const auto start = std::chrono::steady_clock::now();

  std::vector<const char*> strings;
  std::vector<std::size_t> lengths;
  for (const auto& text : texts) {
    // These pointers refer into texts, which must stay alive and unchanged until the create call
    // returns. Explicit lengths mean the strings are not scanned for a terminator.
    strings.push_back(text.data());
    lengths.push_back(text.size());
  }
  cl_int status = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(
      hub.Context(), static_cast<cl_uint>(strings.size()), strings.data(), lengths.data(), &status);
  // Either sign of failure is enough, so a null handle with a success status also throws,
  // reporting error 0.
  if (status != CL_SUCCESS || program == nullptr) {
    if (program != nullptr) {
      clReleaseProgram(program);
    }
    const std::string code = std::to_string(status);
    TraceBuild("opencl.program.build.end program='" + descriptor.name + "' create_error=" + code);
    throw std::runtime_error(prefix + ": failed to create program (OpenCL error " + code + ").");
  }

  cl_device_id device = hub.Device();
  const cl_int build_status =
      clBuildProgram(program, 1, &device,
                     descriptor.build_options.empty() ? nullptr : descriptor.build_options.c_str(),
                     nullptr, nullptr);
  // Counted whether or not the compile succeeded; a failed creation throws earlier and is not
  // counted.
  NoteOpenClProgramBuild();

  // Covers creation and compilation but not file loading. Integer division drops the fraction:
  // 2,999,999 ns is traced as 2 ms.
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count() /
      1'000'000;
  const std::string code = std::to_string(build_status);
  TraceBuild("opencl.program.build.end program='" + descriptor.name + "' error=" + code +
             " ms=" + std::to_string(elapsed_ms));

  if (build_status != CL_SUCCESS) {
    // The log belongs to the program object, so it must be read before the release.
    const std::string log = GetBuildLog(program, device);
    clReleaseProgram(program);
    std::string message = prefix + ": failed to build program (OpenCL error " + code + ").";
    if (!log.empty()) {
      message += "\n" + log;
    }
    throw std::runtime_error(message);
  }
  // Ownership of the reference passes to the caller; GetProgram stores it in the slot and the
  // ShaderForge destructor releases it.
  return program;
}

}  // namespace orvane
