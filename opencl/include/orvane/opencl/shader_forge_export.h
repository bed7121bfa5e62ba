#pragma once

// Marks what the ShaderForge shared library exports; everything else stays hidden.
#if defined(_WIN32)
#if defined(ORVANE_SHADERFORGE_BUILDING)
#define ORVANE_SHADERFORGE_API __declspec(dllexport)
#else
#define ORVANE_SHADERFORGE_API __declspec(dllimport)
#endif
#else
#define ORVANE_SHADERFORGE_API __attribute__((visibility("default")))
#endif
