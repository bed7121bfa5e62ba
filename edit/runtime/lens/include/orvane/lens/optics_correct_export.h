#pragma once

// Marks what the OpticsCorrect shared library exports; everything else stays hidden.
#if defined(_WIN32)
#if defined(ORVANE_OPTICSCORRECT_BUILDING)
#define ORVANE_OPTICSCORRECT_API __declspec(dllexport)
#else
#define ORVANE_OPTICSCORRECT_API __declspec(dllimport)
#endif
#else
#define ORVANE_OPTICSCORRECT_API __attribute__((visibility("default")))
#endif
