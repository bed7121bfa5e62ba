#pragma once

#include <sys/types.h>

#include <filesystem>

namespace orvane::platform {

// Whether no one but root (or `also_trusted`, when it is not root) can change what the
// absolute path `path` names: the file and every directory above it, up to "/", are owned by
// root or by `also_trusted` and are not writable by group or others, and none of them is a
// link. The file must be a regular file. A path that is not absolute or not in its plain form
// (no "." or ".." parts, no doubled or trailing "/") is not trusted.
bool is_trusted_path(const std::filesystem::path& path, uid_t also_trusted = 0);

}  // namespace orvane::platform
