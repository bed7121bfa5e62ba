#pragma once

namespace orvane::gpu_check {

// The program: "--opencl" runs the check; anything else is refused. Returns the exit code:
// 0 when every step passed, 1 after one failure line on standard error.
int GpuCheckMain(int argc, char** argv);

}  // namespace orvane::gpu_check
