#pragma once

#include <QtGlobal>

#include <string>
#include <vector>

namespace orvane::update_helper {

// The five options of one run, as the bytes the process was given: nothing is decoded, so no
// byte is lost or replaced on the way. A value is the argument after its option's name.
struct UpdateOptions {
  qint64 wait_pid = 0;  // 0 when absent or not a decimal number
  std::string package;
  std::string sha256;
  std::string install_path;
  std::string app_executable;
};

// Reads the options from the arguments as the process received them, program path first.
// Names match whole arguments, case-sensitively; the first occurrence counts and its value is
// the next argument whatever it looks like; an option that is absent or last has the empty
// value; every other argument is ignored.
UpdateOptions ReadUpdateOptions(const std::vector<std::string>& arguments);

// The name of the first path option ("--package", "--install-path", "--app-executable") whose
// value is not plain text (valid UTF-8 free of control, bidi and format characters; see
// platform::is_plain_text); nothing when all three are. Such a path is refused, never
// repaired: with a byte replaced it would name another file, and the consent prompt or the
// error file would show something other than what is used.
const char* PathOptionNotPlainText(const UpdateOptions& options);

}  // namespace orvane::update_helper
