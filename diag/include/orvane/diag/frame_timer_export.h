#pragma once

// The FrameTimer library builds with hidden visibility; only what carries this macro is
// part of its interface.
#if defined(_WIN32)
#if defined(FrameTimer_EXPORTS)
#define ORVANE_FRAMETIMER_API __declspec(dllexport)
#else
#define ORVANE_FRAMETIMER_API __declspec(dllimport)
#endif
#else
#define ORVANE_FRAMETIMER_API __attribute__((visibility("default")))
#endif
