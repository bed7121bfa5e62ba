/*
 * Finds the file to open for a registered kernel source by moving its path from the build source
 * root to a deployment folder beside the executable. The path is first made relative to the source
 * root; if that fails, or no deployment folder exists, the registered path is returned unchanged.
 */
#include "orvane/opencl/opencl_source_paths.h"

#include <iterator>
#include <string>
#include <system_error>

#include <utf8.h>

#include "orvane/platform/executable_dir.h"

namespace orvane::detail {

namespace fs = std::filesystem;

fs::path OpenClBuildSourceRoot() { return fs::path(ORVANE_OPENCL_SOURCE_ROOT); }

fs::path GetExecutableDir() { return orvane::platform::executable_dir().value_or(fs::path()); }

fs::path RelativeOpenClSourcePath(const fs::path& path) {
  return RelativeOpenClSourcePath(path, OpenClBuildSourceRoot());
}

fs::path RelativeOpenClSourcePath(const fs::path& path, const fs::path& source_root) {
  // Works on the text alone, without touching the disk. Under root /src, /src/a/../b.cl gives
  // b.cl, while /other/x.cl gives ../other/x.cl and is rejected below.
  const fs::path relative =
      path.lexically_normal().lexically_relative(source_root.lexically_normal());
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
    return {};
  }
  return relative;
}

fs::path ResolveOpenClSourcePath(const fs::path& path) {
  return ResolveOpenClSourcePath(path, OpenClBuildSourceRoot(), GetExecutableDir());
}

fs::path ResolveOpenClSourcePath(const fs::path& path, const fs::path& source_root,
                                 const fs::path& executable_dir) {
  const fs::path relative = RelativeOpenClSourcePath(path, source_root);
  if (relative.empty() || executable_dir.empty()) {
    return path;
  }
  // Only the deployment root is tested: a file missing there fails when it is opened.
  for (const fs::path& root :
       {executable_dir / "opencl", executable_dir / "Resources" / "opencl"}) {
    // The first existing folder wins: with /app/opencl present, edit/x.cl becomes
    // /app/opencl/edit/x.cl and "Resources" is not looked at.
    if (IsDirectory(root)) {
      return root / relative;
    }
  }
  return path;
}

bool IsDirectory(const fs::path& path) {
  // The error code overload keeps a missing or unreadable path from throwing; it just yields
  // false.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::is_directory(status);
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::is_regular_file(status);
}

std::string FormatPathForOpenClDiagnostics(const fs::path& path) {
  // Paths are native bytes here; the checked conversion rejects any that are not UTF-8.
  const std::string& native = path.native();
  std::u16string wide;
  // This step does the checking; converting back then reproduces the original bytes.
  utf8::utf8to16(native.begin(), native.end(), std::back_inserter(wide));
  std::string text;
  utf8::utf16to8(wide.begin(), wide.end(), std::back_inserter(text));
  return text;
}

}  // namespace orvane::detail
