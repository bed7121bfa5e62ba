/*
 * Asks OpenCL twice, first for the number of kernels and then for the kernels themselves, which
 * are released before the result is judged.
 */
#include "program_kernels.h"

#include <stdexcept>
#include <vector>

namespace orvane::gpu_check {

cl_uint CreateProgramKernels(const std::string& name, cl_program program) {
  cl_uint count = 0;
  cl_int status = clCreateKernelsInProgram(program, 0, nullptr, &count);
  // A program without kernels may report success, and its message then ends in "OpenCL error 0".
  if (status != CL_SUCCESS || count == 0) {
    throw std::runtime_error("Cannot enumerate kernels in " + name + ": OpenCL error " + std::to_string(status));
  }
  std::vector<cl_kernel> kernels(count, nullptr);
  status = clCreateKernelsInProgram(program, count, kernels.data(), nullptr);
  // Whatever was created goes back before the status is looked at.
  for (cl_kernel kernel : kernels) {
    if (kernel != nullptr) {
      clReleaseKernel(kernel);
    }
  }
  if (status != CL_SUCCESS) {
    throw std::runtime_error("Cannot create kernels in " + name + ": OpenCL error " + std::to_string(status));
  }
  return count;
}

}  // namespace orvane::gpu_check
