#pragma once

#include <condition_variable>
#include <exception>

#include "orvane/opencl/shader_forge.h"

namespace orvane {

// One registered program's state, shared by the store's map and every GetProgram in progress.
// `program`, `building` and `error` are guarded by the store's programs mutex.
struct ShaderForge::ProgramSlot {
  OpenClProgramDescriptor descriptor;
  cl_program program = nullptr;
  bool building = false;
  std::exception_ptr error;
  std::condition_variable ready;
};

}  // namespace orvane
