#pragma once

#include <filesystem>
#include <string>

#include "orvane/opencl/shader_forge_export.h"

// Maps registered kernel source paths (under the build source root) to the files deployed in
// "opencl" or "Resources/opencl" beside the executable, falling back to the registered path so
// a development build runs from its source tree.
namespace orvane::detail {

// The directory under which every built-in program's source files lie, fixed at build time.
ORVANE_SHADERFORGE_API std::filesystem::path OpenClBuildSourceRoot();

// The running executable's directory, or an empty path when it cannot be read.
ORVANE_SHADERFORGE_API std::filesystem::path GetExecutableDir();

// `path` relative to the source root, or empty when it does not lie under it.
ORVANE_SHADERFORGE_API std::filesystem::path RelativeOpenClSourcePath(
    const std::filesystem::path& path);
ORVANE_SHADERFORGE_API std::filesystem::path RelativeOpenClSourcePath(
    const std::filesystem::path& path, const std::filesystem::path& source_root);

// The file to open for a registered source path.
ORVANE_SHADERFORGE_API std::filesystem::path ResolveOpenClSourcePath(
    const std::filesystem::path& path);
ORVANE_SHADERFORGE_API std::filesystem::path ResolveOpenClSourcePath(
    const std::filesystem::path& path, const std::filesystem::path& source_root,
    const std::filesystem::path& executable_dir);

// True when the status can be read and names a directory, respectively a regular file.
ORVANE_SHADERFORGE_API bool IsDirectory(const std::filesystem::path& path);
ORVANE_SHADERFORGE_API bool IsRegularFile(const std::filesystem::path& path);

// The path as UTF-8; throws utf8::invalid_utf8 when its bytes are not UTF-8.
ORVANE_SHADERFORGE_API std::string FormatPathForOpenClDiagnostics(
    const std::filesystem::path& path);

}  // namespace orvane::detail
