/*
 * Takes exactly one option and maps it to the OpenCL check, turning each std::exception thrown on
 * the way into one standard-error line and exit code 1.
 */
#include "gpu_check_main.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "opencl_verification.h"

namespace orvane::gpu_check {

int GpuCheckMain(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    const QStringList arguments = QCoreApplication::arguments();
    // The program name counts too, so a size of 2 means one option.
    if (arguments.size() != 2) {
      throw std::runtime_error("Usage: orvane-gpu-check --opencl|--metal");
    }
    if (arguments[1] != "--opencl") {
      throw std::runtime_error("Requested GPU backend is not built: " + arguments[1].toStdString());
    }
    VerifyOpenCl(QCoreApplication::applicationDirPath());
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "GPU kernel verification failed: %s\n", failure.what());
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace orvane::gpu_check
