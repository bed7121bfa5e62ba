#pragma once

// The NeuralCfaLauncher library builds with hidden visibility; only what carries this macro is
// part of its interface.
#if defined(_WIN32)
#if defined(ORVANE_NEURALCFALAUNCHER_BUILDING)
#define ORVANE_NEURALCFALAUNCHER_API __declspec(dllexport)
#else
#define ORVANE_NEURALCFALAUNCHER_API __declspec(dllimport)
#endif
#else
#define ORVANE_NEURALCFALAUNCHER_API __attribute__((visibility("default")))
#endif
