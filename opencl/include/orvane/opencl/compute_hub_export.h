#pragma once

// Marks what the ComputeHub shared library exports; everything else stays hidden.
#if defined(_WIN32)
#if defined(ORVANE_COMPUTEHUB_BUILDING)
#define ORVANE_COMPUTEHUB_API __declspec(dllexport)
#else
#define ORVANE_COMPUTEHUB_API __declspec(dllimport)
#endif
#else
#define ORVANE_COMPUTEHUB_API __attribute__((visibility("default")))
#endif
