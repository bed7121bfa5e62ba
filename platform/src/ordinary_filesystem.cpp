/*
 * Tells from the magic number fstatfs reports whether an open descriptor lies on one of the listed
 * kernel interface filesystems.
 */
#include "orvane/platform/ordinary_filesystem.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace orvane::platform {
namespace {

struct Pseudo {
  // The type of f_type differs between architectures, so it is taken from the struct itself.
  decltype(statfs::f_type) magic;
  std::string_view name;
};

constexpr Pseudo kPseudoFilesystems[] = {
    {PROC_SUPER_MAGIC, "procfs"},
    {SYSFS_MAGIC, "sysfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {DEBUGFS_MAGIC, "debugfs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {NSFS_MAGIC, "nsfs"},
    {PIPEFS_MAGIC, "pipefs"},
    {SOCKFS_MAGIC, "sockfs"},
    {ANON_INODE_FS_MAGIC, "anon_inodefs"},
    {USBDEVICE_SUPER_MAGIC, "usbfs"},
    {0x62656570, "configfs"},
    {0x65735543, "fusectl"},
};

}  // namespace

// Nothing means fstatfs failed, while an empty name means the filesystem is not in the table.
// Callers must keep the two apart: open_regular_file_at goes back to blocking reads only for the
// empty name.
std::optional<std::string_view> pseudo_filesystem_of(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return std::nullopt;
  for (const Pseudo& pseudo : kPseudoFilesystems) {
    if (info.f_type == pseudo.magic) return pseudo.name;
  }
  return std::string_view();
}

}  // namespace orvane::platform
