#pragma once

// The window log on disk. Only the writer thread touches it (and Shutdown once no writer runs),
// so a slow or stuck file never holds the recorder's lock that every recording call takes.

#include <cstdint>
#include <string>

#include "orvane/platform/file_descriptor.h"

namespace orvane::diag::internal {

class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { Close(); }

  // Appends `line` to the file at `path`, opening it first when needed. `generation` names the
  // path setting: a new one closes what an earlier setting opened. A name that is not a
  // regular file, or a link, counts as one that cannot be opened: the next line tries again.
  // After a failed write nothing more is written until the file is closed and reopened.
  void Append(const std::string& path, uint64_t generation, const std::string& line);

  void Close();

 private:
  platform::FileDescriptor fd_;
  bool failed_ = false;
  uint64_t generation_ = 0;
};

}  // namespace orvane::diag::internal
