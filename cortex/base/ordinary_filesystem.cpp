#include "base/ordinary_filesystem.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>
#include <string_view>

namespace orvane::cortex::base {
namespace {

struct Pseudo {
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

Expected<void, FileRefusal> require_ordinary_filesystem(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return unexpected(FileRefusal{errno, {}});
  for (const Pseudo& pseudo : kPseudoFilesystems) {
    if (info.f_type == pseudo.magic) {
      // Regular by its mode, so not_regular stays false: the reason names what it is.
      return unexpected(FileRefusal{
          0, "not a file of an ordinary filesystem (" + std::string(pseudo.name) + ")"});
    }
  }
  return {};
}

}  // namespace orvane::cortex::base
