#pragma once

#include <QString>

#include <string_view>

namespace orvane::gpu_check {

// Verifies the kernel sources in app_dir/opencl against their checksum list, checks that every
// registered program's sources are listed, then builds every program on the default OpenCL
// device and creates its kernels, printing one line per program and a summary. Nothing touches
// a device before every file check passed. Throws std::runtime_error with the first failure.
void VerifyOpenCl(const QString& app_dir);

// Writes one line to standard output and flushes it; the program store's build-trace sink.
void PrintBuildTraceLine(std::string_view line);

}  // namespace orvane::gpu_check
