#pragma once

// Removal of a directory tree that stays inside that tree. The last name of the path is acted
// on from its parent's descriptor and never followed: a link, wherever it lies in the tree
// (the top included), is removed as a link and what it points at is left alone. The walk
// goes through directory descriptors, so a directory swapped for a link while it runs is not
// followed either; it is a loop, not a recursion, so depth costs heap, not stack; it keeps a
// bounded number of descriptors open, however deep the tree; and it never enters another
// mount (a bind mount of the same filesystem included): meeting one is a failure, and
// nothing beneath it is touched.

#include <filesystem>
#include <system_error>

namespace orvane::cortex::service::embedding {

// At most this many directories of one walk are held open at once.
inline constexpr int kRemovalOpenDirectories = 32;

// False only when the path is known to be absent (the system said ENOENT or ENOTDIR); an
// entry that cannot be looked at (a parent without search permission) counts as there.
bool entry_exists(const std::filesystem::path& path);

// Removes the directory (or the link) at `path` with everything beneath it. A missing entry
// is no error (only ENOENT and ENOTDIR count as missing); a path whose last name is empty,
// "." or ".." is invalid_argument; any other kind of file at `path` is not_a_directory and
// stays; a mount point at or inside the tree is cross_device_link.
std::error_code remove_tree_no_follow(const std::filesystem::path& path);

}  // namespace orvane::cortex::service::embedding
