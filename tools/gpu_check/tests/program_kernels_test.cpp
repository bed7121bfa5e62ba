// Kernels of a built program are counted and created once; a program that yields none fails.
// Runs on PoCL with ORVANE_OPENCL_DEVICE=pthread.
#include "program_kernels.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvane/opencl/compute_hub.h"

namespace orvane::gpu_check {
namespace {

// The hub is initialised once for the suite, while each test has its own fixture object and so its
// own program to release.
class ProgramKernels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ComputeHub::Instance().Initialize({}); }

  void TearDown() override {
    if (program_ != nullptr) clReleaseProgram(program_);
  }

  // The handle stays owned by the fixture and is released in TearDown, so a test must not release
  // it.
  cl_program Program(const char* source, bool build = true) {
    cl_int status = CL_SUCCESS;
    // With null for the lengths, OpenCL reads the source up to its terminating null byte.
    program_ = clCreateProgramWithSource(ComputeHub::Instance().Context(), 1, &source, nullptr, &status);
    EXPECT_EQ(status, CL_SUCCESS);
    if (build) {
      cl_device_id device = ComputeHub::Instance().Device();
      EXPECT_EQ(clBuildProgram(program_, 1, &device, nullptr, nullptr, nullptr), CL_SUCCESS);
    }
    return program_;
  }

  static std::string Failure(const std::string& name, cl_program program) {
    try {
      CreateProgramKernels(name, program);
    } catch (const std::runtime_error& failure) {
      return failure.what();
    }
    // Equals no expected message, so a call that fails to throw shows up in the comparison.
    return "no failure";
  }

  cl_program program_ = nullptr;
};

TEST_F(ProgramKernels, AreCountedOverEveryKernelOfTheProgram) {
  const auto program = Program(
      "__kernel void first(__global float* x) { x[get_global_id(0)] = 1.0f; }\n"
      "float helper(float v) { return v * 2.0f; }\n"
      "__kernel void second(__global float* x) { x[0] = helper(x[0]); }\n");
  // The source has three functions, but helper is not a kernel, so two are counted.
  EXPECT_EQ(CreateProgramKernels("pair", program), 2u);
  EXPECT_EQ(CreateProgramKernels("pair", program), 2u) << "every kernel was released again";
  cl_uint references = 0;
  clGetProgramInfo(program, CL_PROGRAM_REFERENCE_COUNT, sizeof(references), &references, nullptr);
  // The one left is the reference from creating the program, which the fixture still holds.
  EXPECT_EQ(references, 1u) << "the kernels hold no reference to the program any more";
}

TEST_F(ProgramKernels, AProgramWithoutKernelsFails) {
  // Counting itself succeeds with status 0 here; the zero count is what makes it fail.
  EXPECT_EQ(Failure("helpers", Program("float helper(float v) { return v; }\n")),
            "Cannot enumerate kernels in helpers: OpenCL error 0");
}

TEST_F(ProgramKernels, AProgramThatWasNotBuiltFails) {
  // Without a build there is no executable, so the counting call returns the error itself.
  EXPECT_EQ(Failure("unbuilt", Program("__kernel void k() {}\n", false)),
            "Cannot enumerate kernels in unbuilt: OpenCL error " + std::to_string(CL_INVALID_PROGRAM_EXECUTABLE));
}

}  // namespace
}  // namespace orvane::gpu_check
