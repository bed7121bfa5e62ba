/*
 * Lays out a directory tree for one test and reads back what the fake programs recorded in it. The
 * installer and the editor are shell scripts that write what they see to text files under root(),
 * and the accessors read those files later. A record that was never written reads as nothing, or
 * as an empty string from EditorStarts. SealedCopyOf instead looks into a running process through
 * /proc.
 */
#include "support/update_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvane::update_helper::test {

namespace {

// A shell word for `path` in single quotes (the fixture's paths hold no quote).
QByteArray Quoted(const QString& path) { return "'" + QFile::encodeName(path) + "'"; }

}  // namespace

// Scans the process's open descriptors every 10 ms, and at least once even with a timeout of zero.
// The returned path works only while that process keeps the descriptor open.
std::optional<std::string> SealedCopyOf(pid_t pid, std::chrono::milliseconds timeout) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  QElapsedTimer timer;
  timer.start();
  do {
    std::error_code ec;
    // With an error code, a process that is already gone gives an empty range instead of an
    // exception, and the loop goes on until the timeout.
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
      // A descriptor can be closed between the listing and this read, so a failed read only skips
      // the entry. The prefix is compared because Linux adds " (deleted)" to the link text of a
      // memfd.
      if (link_ec || !target.starts_with("/memfd:update-package")) {
        continue;
      }
      // Opening the /proc entry gives this process its own descriptor for the same memory file,
      // which can then be asked for its seals.
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      const int seals = fd < 0 ? 0 : ::fcntl(fd, F_GET_SEALS);
      if (fd >= 0) {
        ::close(fd);
      }
      // The test for a positive value matters: a failed fcntl returns -1, which has every bit set
      // and would otherwise pass for write-sealed.
      if (seals > 0 && (seals & F_SEAL_WRITE) != 0) {
        return entry.path().string();
      }
    }
    QThread::msleep(10);
  } while (timer.elapsed() < timeout.count());
  return std::nullopt;
}

std::optional<std::string> ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  return file.readAll().toStdString();
}

// Looks only for the file's existence, which a shell's redirection brings about before anything is
// written; hence the short pause at the end.
bool WaitForFile(const QString& path, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  while (!QFile::exists(path)) {
    if (timer.elapsed() >= timeout.count()) {
      return false;
    }
    QThread::msleep(20);
  }
  QThread::msleep(50);  // the writer that created the file has written its line by now
  return true;
}

void WriteFile(const QString& path, const QByteArray& bytes, bool executable) {
  QFile file(path);
  // A short write counts as a failure too, so a test never goes on with half a script.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
  // Closed before anyone runs it, since Linux refuses to execute a file that is still open for
  // writing.
  file.close();
  if (executable) {
    file.setPermissions(file.permissions() | QFile::ExeOwner);
  }
}

// QTemporaryDir replaces the XXXXXX with a unique ending and removes the tree along with the
// fixture. Neither a package nor an error file exists until something writes one.
UpdateFixture::UpdateFixture() : dir_(QDir::tempPath() + "/update helper test-XXXXXX") {
  if (!dir_.isValid() || !QDir(root()).mkpath("downloads") || !QDir(root()).mkpath("tmp") ||
      !QDir(root()).mkpath("install")) {
    throw std::runtime_error("cannot create the fixture's directories");
  }
  // Appends with >>, so a second start would add a second line and not hide behind the first.
  WriteFile(editor(), "#!/bin/sh\necho \"$#\" >> " + Quoted(root() + "/editor-starts.txt") + "\n", true);
}

// A fake installer that runs `before`, records its own path and its arguments, runs `after`
// and exits with `exit_code`.
QByteArray UpdateFixture::RecordingInstaller(const QByteArray& before, const QByteArray& after, int exit_code) const {
  // "$@" in quotes keeps an argument with a space on one line. The redirection covers the whole
  // loop, so the arguments file is created even when there are none.
  return "#!/bin/sh\n" + before + "printf '%s\\n' \"$0\" > " + Quoted(root() + "/installer-ran-as.txt") +
         "\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > " +
         Quoted(root() + "/installer-arguments.txt") + "\n" + after + "exit " + QByteArray::number(exit_code) + "\n";
}

// The sleep comes after the records, so a test can read them while the installer is still running.
void UpdateFixture::WriteInstaller(int exit_code, double sleep_seconds) const {
  WriteFile(package(), RecordingInstaller("", "sleep " + QByteArray::number(sleep_seconds) + "\n", exit_code), true);
}

void UpdateFixture::WritePackage(const QByteArray& bytes) const { WriteFile(package(), bytes, true); }

// Standard input is replaced before anything else, so the later cat has to open the script again
// by the path in $0 and cannot lean on an inherited input.
void UpdateFixture::WriteSelfReadingInstaller(int exit_code) const {
  WriteFile(package(),
            RecordingInstaller("exec </dev/null\n",
                               "cat \"$0\" > " + Quoted(root() + "/installer-read-itself.txt") + "\n", exit_code),
            true);
}

std::optional<std::string> UpdateFixture::InstallerReadItself() const {
  return ReadFile(root() + "/installer-read-itself.txt");
}

// A missing package counts as empty, so the result is the digest of no bytes and not an error.
std::string UpdateFixture::PackageSha256() const {
  return QCryptographicHash::hash(QByteArray::fromStdString(ReadFile(package()).value_or("")),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::optional<std::string> UpdateFixture::InstallerArguments() const {
  return ReadFile(root() + "/installer-arguments.txt");
}

std::optional<std::string> UpdateFixture::InstallerRanAs() const { return ReadFile(root() + "/installer-ran-as.txt"); }

std::optional<std::string> UpdateFixture::ErrorFile() const {
  return ReadFile(root() + "/downloads/install-error.txt");
}

std::optional<std::string> UpdateFixture::TempErrorFile() const { return ReadFile(temp() + "/install-error.txt"); }

// Hidden and System are needed to list dot files as well as sockets, pipes and broken links.
QStringList UpdateFixture::LeftInTemp() const {
  QStringList entries = QDir(temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  entries.removeAll("install-error.txt");
  return entries;
}

// The outcome of the wait is not checked: if no start is recorded in time, the read finds no file
// and the result is empty.
std::string UpdateFixture::EditorStarts(std::chrono::milliseconds timeout) const {
  WaitForFile(root() + "/editor-starts.txt", timeout);
  return ReadFile(root() + "/editor-starts.txt").value_or("");
}

orvane::testing::ProcessResult UpdateFixture::Run(const std::string& program, const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds timeout,
                                                  const std::map<std::string, std::string>& env) const {
  orvane::testing::ProcessOptions options;
  options.args = arguments;
  options.env.insert(env.begin(), env.end());
  // Assigned after the caller's variables, so the fixture's directory wins even when `env` names
  // TMPDIR.
  options.env["TMPDIR"] = temp().toStdString();
  return orvane::testing::run_process(program, options, timeout);
}

}  // namespace orvane::update_helper::test
