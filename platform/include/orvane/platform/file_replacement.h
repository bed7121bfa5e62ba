#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::platform {

// Replaces the entry `name` of the directory `dir` with a new file holding `bytes`, atomically:
// the bytes go into a new file of that directory, created exclusively and without following
// any link, which is then renamed over `name`. A link at `name` is itself replaced, never
// written through, and in a sticky directory another user's entry there cannot be replaced at
// all. The new file has mode 0666 less the umask. False when it could not be done; nothing
// of it is left behind then.
bool replace_file(const std::filesystem::path& dir, const std::string& name, std::string_view bytes);

}  // namespace orvane::platform
