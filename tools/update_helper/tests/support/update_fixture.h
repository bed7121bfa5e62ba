#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane/testing/child_process.h"

namespace orvane::update_helper::test {

// A download folder with a fake installer as the update package, a fake editor, a temporary
// directory of its own and a place to install to, under a fresh directory whose name has a
// space. The fake installer records its own path and its arguments and exits with a chosen
// code; the fake editor records each start with its argument count.
class UpdateFixture {
 public:
  UpdateFixture();

  QString root() const { return dir_.path(); }
  QString package() const { return root() + "/downloads/editor-update.run"; }
  QString editor() const { return root() + "/editor"; }
  QString temp() const { return root() + "/tmp"; }
  QString install() const { return root() + "/install"; }

  // Writes the package: the fake installer, which sleeps `sleep_seconds` before it exits.
  void WriteInstaller(int exit_code, double sleep_seconds = 0) const;
  // Writes `bytes` as the package.
  void WritePackage(const QByteArray& bytes) const;
  // Writes the package: a fake installer that first gives up its standard input, then records
  // its own path and its arguments as WriteInstaller's does, reads itself by that path and
  // exits with `exit_code`.
  void WriteSelfReadingInstaller(int exit_code) const;
  // What that installer read of itself.
  std::optional<std::string> InstallerReadItself() const;
  // The lower-case hexadecimal SHA-256 of the package as it is now.
  std::string PackageSha256() const;

  // What the fake installer recorded: its arguments one per line, and the file it ran as.
  std::optional<std::string> InstallerArguments() const;
  std::optional<std::string> InstallerRanAs() const;
  // The content of the error file beside the package, or in the fixture's temporary directory.
  std::optional<std::string> ErrorFile() const;
  std::optional<std::string> TempErrorFile() const;
  // The fake editor's record: one line per start, holding its argument count. Waits up to
  // `timeout` for a first start, since the editor is started detached.
  std::string EditorStarts(std::chrono::milliseconds timeout) const;

  // What is in the fixture's temporary directory besides an error file: where a copy of the
  // package would be if the helper left one on disk.
  QStringList LeftInTemp() const;

  // Runs a helper program with `arguments`, with TMPDIR set to the fixture's temp directory and
  // the variables of `env`.
  orvane::testing::ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                     const std::map<std::string, std::string>& env = {}) const;

 private:
  QByteArray RecordingInstaller(const QByteArray& before, const QByteArray& after, int exit_code) const;

  QTemporaryDir dir_;
};

// The /proc path of the sealed package copy that the process `pid` holds, once it is sealed
// (and so about to be verified); nothing when it holds none within `timeout`.
std::optional<std::string> SealedCopyOf(pid_t pid, std::chrono::milliseconds timeout);

// Reads a whole file; nothing when it does not exist.
std::optional<std::string> ReadFile(const QString& path);
// Waits up to `timeout` for a file that a detached process writes; whether it appeared.
bool WaitForFile(const QString& path, std::chrono::milliseconds timeout);
// Writes a file, executable by its owner when `executable`.
void WriteFile(const QString& path, const QByteArray& bytes, bool executable = false);

}  // namespace orvane::update_helper::test
