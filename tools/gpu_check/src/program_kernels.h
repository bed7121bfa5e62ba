#pragma once

#include <string>

#include "orvane/opencl/opencl_api.h"

namespace orvane::gpu_check {

// Creates every kernel of the built `program` once, releases them all and returns how many
// there are. Throws std::runtime_error when they cannot be counted or created, or when the
// program has none.
cl_uint CreateProgramKernels(const std::string& name, cl_program program);

}  // namespace orvane::gpu_check
