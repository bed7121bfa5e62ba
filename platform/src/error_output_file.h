#pragma once

#include <cstddef>
#include <string>

#include "orvane/platform/file_descriptor.h"

namespace orvane::platform {

// Where a started program's standard error goes: an anonymous memory file of a fixed size,
// sealed so that it can neither grow nor shrink. Unlike a pipe it needs no reader, so the
// program may go on writing after this process has stopped waiting for it, or has ended; a
// write past the end fails with an error in the writer, never with a signal or a wait.
class ErrorOutputFile {
 public:
  explicit ErrorOutputFile(std::size_t max_bytes);
  ErrorOutputFile(const ErrorOutputFile&) = delete;
  ErrorOutputFile& operator=(const ErrorOutputFile&) = delete;

  // Whether the file could be made and sealed.
  bool ok() const { return fd_.valid(); }
  // A writable descriptor of it, closed on exec: to be given to the program as its standard
  // error. Every writer shares its offset, which starts at the beginning.
  int descriptor() const { return fd_.get(); }
  // What was written so far: the bytes before the first NUL, the unwritten rest being zeros.
  std::string text() const;

 private:
  FileDescriptor fd_;
  std::size_t max_bytes_;
};

}  // namespace orvane::platform
