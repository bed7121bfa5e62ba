#pragma once

// The one place that pulls in the OpenCL C API, so every file targets the same version.
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>
