#pragma once

// Removal of a directory tree that never follows a symbolic link: a link, wherever it lies
// in the tree (the top included), is removed as a link and what it points at is left alone.
// The tree is walked through directory descriptors, so a directory swapped for a link while
// the walk runs is not followed either.

#include <filesystem>
#include <system_error>

namespace orvane::cortex::service::embedding {

// True when something (a link included, dangling or not) exists at the path itself.
bool entry_exists(const std::filesystem::path& path);

// Removes the directory (or the link) at `path` with everything beneath it. A missing entry
// is no error; any other kind of file at `path` is not_a_directory and stays.
std::error_code remove_tree_no_follow(const std::filesystem::path& path);

}  // namespace orvane::cortex::service::embedding
