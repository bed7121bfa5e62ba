#pragma once

// Marks what the GpuKernelKit shared library exports; everything else stays hidden.
#if defined(_WIN32)
#if defined(ORVANE_GPUKERNELKIT_BUILDING)
#define ORVANE_GPUKERNELKIT_API __declspec(dllexport)
#else
#define ORVANE_GPUKERNELKIT_API __declspec(dllimport)
#endif
#else
#define ORVANE_GPUKERNELKIT_API __attribute__((visibility("default")))
#endif
