#pragma once

// The NeuralCfa library builds with hidden visibility; only what carries this macro is part
// of its interface.
#if defined(_WIN32)
#if defined(NeuralCfa_EXPORTS) || defined(ORVANE_NEURALCFA_BUILDING)
#define ORVANE_NEURALCFA_API __declspec(dllexport)
#else
#define ORVANE_NEURALCFA_API __declspec(dllimport)
#endif
#else
#define ORVANE_NEURALCFA_API __attribute__((visibility("default")))
#endif
