#pragma once

#include <QString>
#include <QStringList>

namespace orvane::update_helper {

// The five options of one run. A value is the argument after its option's name.
struct UpdateOptions {
  qint64 wait_pid = 0;  // 0 when absent or not a decimal number
  QString package;
  QString sha256;
  QString install_path;
  QString app_executable;
};

// Reads the options from the arguments as the process received them, program path first.
// Names match whole arguments, case-sensitively; the first occurrence counts and its value is
// the next argument whatever it looks like; an option that is absent or last has the empty
// value; every other argument is ignored.
UpdateOptions ReadUpdateOptions(const QStringList& arguments);

}  // namespace orvane::update_helper
