// The steps of an update on their own: the error file, the private package copy and its digest,
// the installer's arguments, the wait for the application and the installer's outcomes that a
// whole run cannot reach quickly.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "application_wait.h"
#include "install_action.h"
#include "install_error.h"
#include "install_messages.h"
#include "installer_run.h"
#include "orvane/testing/trusted_scratch_dir.h"
#include "package_digest.h"
#include "private_package_copy.h"
#include "support/update_fixture.h"

// Drives single steps of an update against real files and processes, in a throwaway directory tree
// made by UpdateFixture. Most tests put a package, a policy file or a small shell script on disk,
// call one step directly, and compare its result and the files around it with exact values. The
// RunInstaller tests join the steps: a private copy and a digest of the same package go in, and
// the files written by the scripts show what was started and how.
extern char** environ;

namespace orvane::update_helper {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::UpdateFixture;
using test::WriteFile;

// Decodes the fixture's 64 hexadecimal digits into the 32 raw bytes that RunInstaller is given.
// The package is read at the time of the call, so it must already be written.
QByteArray PackageDigest(const UpdateFixture& fixture) {
  return QByteArray::fromHex(QByteArray::fromStdString(fixture.PackageSha256()));
}

TEST(InstallError, ReplacesTheFileBesideThePackageWithOneLine) {
  UpdateFixture fixture;
  // The old text is longer than the new message, so appending to it or overwriting only its start
  // would both fail the exact comparison below.
  WriteFile(fixture.root() + "/downloads/install-error.txt", "an older failure\nwith two lines\n");
  EXPECT_EQ(WriteInstallError(fixture.package().toStdString(), "Stopped \u00e0 mi-chemin."), 1);
  EXPECT_EQ(fixture.ErrorFile(), "Stopped \xC3\xA0 mi-chemin.\n");
  // No package was written in this test, only its path is used, so the error file is the one name
  // to expect in the folder.
  EXPECT_EQ(QDir(fixture.root() + "/downloads").entryList(QDir::Files), QStringList{"install-error.txt"})
      << "no temporary file is left behind";
}

TEST(InstallError, GoesToTheTemporaryDirectoryWithoutAPackagePath) {
  UpdateFixture fixture;
  const QByteArray previous = qgetenv("TMPDIR");
  // Must come before the path is asked for, because with an empty package path the answer follows
  // TMPDIR.
  qputenv("TMPDIR", fixture.temp().toUtf8());
  EXPECT_EQ(InstallErrorPath(""), fixture.temp().toStdString() + "/install-error.txt");
  EXPECT_EQ(WriteInstallError("", messages::kRejectedInput), 1);
  qputenv("TMPDIR", previous);
  EXPECT_EQ(fixture.TempErrorFile(), std::string(messages::kRejectedInput) + "\n");
}

// Another process put a link at the error file's name, pointing at a file of the helper's
// user: the link is replaced, and the file it pointed at keeps its bytes.
TEST(InstallError, ReplacesALinkAtItsNameNotTheLinkedFile) {
  UpdateFixture fixture;
  const QString precious = fixture.root() + "/precious.txt";
  WriteFile(precious, "the user's own file\n");
  const QString error_file = fixture.root() + "/downloads/install-error.txt";
  // QFile::link takes the target first and the link's own name second.
  ASSERT_TRUE(QFile::link(precious, error_file));
  EXPECT_EQ(WriteInstallError(fixture.package().toStdString(), messages::kRejectedInput), 1);
  EXPECT_EQ(ReadFile(precious), "the user's own file\n");
  EXPECT_FALSE(QFileInfo(error_file).isSymLink());
  EXPECT_EQ(fixture.ErrorFile(), std::string(messages::kRejectedInput) + "\n");
}

TEST(InstallError, AnUnwritableDirectoryGoesUnnoticed) {
  // The folder does not exist, so no error file can be made, yet the result is the same 1 as for a
  // written one. The return value therefore never tells a caller whether the message reached the
  // disk.
  EXPECT_EQ(WriteInstallError("/nonexistent-dir/update.run", messages::kRejectedInput), 1);
}

// What a started program wrote to standard error becomes the reason of the one-line message.
TEST(InstallError, FoldsStandardErrorIntoTheMessagesReason) {
  struct Case {
    std::string output;
    QString message;
  };
  // Longer than the limit, so the expected reason is its first kMaxReasonChars characters, an
  // ellipsis and the closing full stop.
  const QString long_line(400, u'x');
  // Output with nothing but white space adds no reason and no colon. Otherwise blank lines vanish,
  // the remaining lines are joined with "; ", and a full stop that ends the output is not doubled.
  // Control characters turn into spaces, so the escape byte goes but its "[31m" stays as text, and
  // the invalid byte 0xFF becomes U+FFFD.
  for (const Case& c : {
           Case{"", "The NSIS installer could not start."},
           Case{"\n \n\t\n", "The NSIS installer could not start."},
           Case{"Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
                "The NSIS installer could not start: Error executing command as another user: Not authorized; This "
                "incident has been reported."},
           Case{"Error getting authority: no bus\r\n",
                "The NSIS installer could not start: Error getting authority: no bus."},
           Case{"tab\tand\x1b[31mescape\x07", "The NSIS installer could not start: tab and [31mescape."},
           Case{"caf\xc3\xa9 \xff", "The NSIS installer could not start: caf\u00e9 \ufffd."},
           Case{long_line.toStdString(),
                "The NSIS installer could not start: " + long_line.left(kMaxReasonChars) + "\u2026."},
       }) {
    EXPECT_EQ(WithReason(messages::kInstallerCouldNotStart, c.output), c.message) << c.output;
  }
}

// The runner is taken from the installed consent action only when the action is ours and names
// an executable file by an absolute path that only root (or this test's user, standing in for
// root) can change; anything else starts the installer the plain way.
TEST(InstallAction, NamesTheRunnerOnlyWhenItIsInstalledWhereOnlyRootCanChangeIt) {
  const orvane::testing::TrustedScratchDir scratch(TRUSTED_SCRATCH_DIR);
  if (!scratch.valid()) {
    // The accepted case needs a place that only its owner can change. Where the machine offers
    // none, the test is skipped with the reason.
    GTEST_SKIP() << scratch.why_not();
  }
  UpdateFixture fixture;
  const QString trusted = QFile::decodeName(scratch.path().c_str()) + "/install-action";
  ASSERT_TRUE(QDir().mkpath(trusted + "/writable"));
  // Sets mode 0755 whatever the umask was, plus the one extra bit a case needs: WriteGroup makes
  // it 0775, WriteOther 0757.
  const auto owner_only = [](const QString& path, QFile::Permissions extra = {}) {
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther | extra);
  };
  owner_only(trusted);
  const QString runner = trusted + "/runner";
  WriteFile(runner, "#!/bin/sh\n");
  owner_only(runner);
  // Written without the executable flag and left that way, so the missing execute permission is
  // what this case is about.
  WriteFile(trusted + "/not-executable", "#!/bin/sh\n");
  WriteFile(trusted + "/group-writable", "#!/bin/sh\n");
  owner_only(trusted + "/group-writable", QFile::WriteGroup);
  WriteFile(trusted + "/writable/runner", "#!/bin/sh\n");
  owner_only(trusted + "/writable/runner");
  // Only the directory is at fault here, with mode 0757. The runner inside it keeps 0755, so
  // looking at the file's own mode alone would accept it.
  owner_only(trusted + "/writable", QFile::WriteOther);
  WriteFile(fixture.root() + "/runner", "#!/bin/sh\n", true);
  // Points at the very runner that the first case accepts, so the link itself must be the cause of
  // the refusal.
  ASSERT_TRUE(QFile::link(runner, trusted + "/link"));
  // Builds a policy with two actions. The first is a decoy with a usable path, /bin/sh, so a
  // reader that takes the first path in the file is caught. In the second, the argv1 annotation
  // stands before the path, so the annotation's key has to be matched too, not just its position.
  const auto action = [](const char* id, const QString& exec_path) {
    return "<?xml version=\"1.0\"?>\n<policyconfig>\n  <action id=\"org.example.other\">\n"
           "    <annotate key=\"org.freedesktop.policykit.exec.path\">/bin/sh</annotate>\n  </action>\n"
           "  <action id=\"" +
           QByteArray(id) + "\">\n    <annotate key=\"org.freedesktop.policykit.exec.argv1\">x</annotate>\n" +
           "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + QFile::encodeName(exec_path) +
           "</annotate>\n  </action>\n</policyconfig>\n";
  };
  struct Case {
    const char* name;
    QByteArray policy;
    std::optional<QString> runner;
  };
  // Each refused case departs from the accepted one in a single respect where it can. "too large",
  // for instance, is the accepted policy followed by 65536 spaces, which leave the XML valid, so
  // only its size can rule it out.
  for (const Case& c : {
           Case{"installed", action(kInstallActionId, runner), runner},
           Case{"another action", action("org.example.update", runner), std::nullopt},
           Case{"relative runner", action(kInstallActionId, "runner"), std::nullopt},
           Case{"missing runner", action(kInstallActionId, trusted + "/gone"), std::nullopt},
           Case{"runner not executable", action(kInstallActionId, trusted + "/not-executable"), std::nullopt},
           Case{"runner writable by its group", action(kInstallActionId, trusted + "/group-writable"), std::nullopt},
           Case{"runner in a directory writable by others", action(kInstallActionId, trusted + "/writable/runner"),
                std::nullopt},
           Case{"runner under the temporary directory", action(kInstallActionId, fixture.root() + "/runner"),
                std::nullopt},
           Case{"runner reached through a link", action(kInstallActionId, trusted + "/link"), std::nullopt},
           Case{"runner is a directory", action(kInstallActionId, trusted), std::nullopt},
           Case{"not XML", "<policyconfig><action id=", std::nullopt},
           Case{"too large", action(kInstallActionId, runner) + QByteArray(64 * 1024, ' '), std::nullopt},
       }) {
    WriteFile(fixture.root() + "/action.policy", c.policy);
    // The user id passed here is the owner accepted in place of root, which lets the test run
    // without root's rights.
    EXPECT_EQ(InstalledInstallRunner(fixture.root() + "/action.policy", ::getuid()), c.runner) << c.name;
  }
  EXPECT_EQ(InstalledInstallRunner(fixture.root() + "/absent.policy", ::getuid()), std::nullopt);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // plain open would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fixture.root() + "/fifo.policy").constData(), 0600), 0);
  EXPECT_EQ(InstalledInstallRunner(fixture.root() + "/fifo.policy", ::getuid()), std::nullopt) << "not waited on";
}

// The copy holds the package's bytes as they were, and nothing of it is left on disk where it
// could be swapped.
TEST(PrivatePackageCopy, HoldsThePackageBytesInMemoryOnly) {
  UpdateFixture fixture;
  // The length is given because the data holds a zero byte, where a plain conversion would stop
  // after 17 bytes. The 30 are 17 of script, the zero byte, 11 of text and the literal's own
  // terminating zero.
  const QByteArray bytes("#!/bin/sh\nexit 0\n\0binary tail", 30);
  fixture.WritePackage(bytes);
  const QByteArray previous = qgetenv("TMPDIR");
  // Sends temporary files to the fixture's empty directory, where a copy left on disk would show
  // up in the listing below.
  qputenv("TMPDIR", fixture.temp().toUtf8());
  const auto copy = CopyPackagePrivately(fixture.package().toStdString());
  // Put back before the ASSERT, which leaves the test at once when it fails and would keep the
  // changed TMPDIR for the tests after it.
  qputenv("TMPDIR", previous);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(QDir(fixture.temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});

  // WriteFile truncates the same file in place, so a copy that still shared the package's storage
  // would change along with it.
  fixture.WritePackage("#!/bin/sh\nexit 9\n");
  EXPECT_EQ(Sha256OfDescriptor(copy->descriptor()), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256))
      << "a later change of the package reaches no copy";
  // If the first hash had left the read offset at the end, this second one could see an empty rest
  // and give another digest.
  EXPECT_EQ(Sha256OfDescriptor(copy->descriptor()), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256))
      << "hashing leaves the descriptor where the installer reads it from";
}

TEST(PrivatePackageCopy, IsNotMadeOfWhatCannotBeRead) {
  UpdateFixture fixture;
  // The fixture creates the downloads folder but no package, so this path names nothing yet.
  EXPECT_EQ(CopyPackagePrivately(fixture.package().toStdString()), std::nullopt) << "missing";
  EXPECT_EQ(CopyPackagePrivately((fixture.root() + "/downloads").toStdString()), std::nullopt) << "a directory";
  EXPECT_EQ(CopyPackagePrivately(""), std::nullopt) << "no path";
}

TEST(InstallerArguments, NameTheCleanedAbsoluteTargetAsOneArgument) {
  // The doubled slash and "." collapse and "lib/.." cancels out, which leaves /opt/Orvane
  // Studio/bin. The space stays inside the one argument without quotes, and /D= comes last, as
  // NSIS requires.
  EXPECT_EQ(InstallerArguments("/opt/Orvane Studio//bin/./lib/.."), (QStringList{"/S", "/D=/opt/Orvane Studio/bin"}));
  EXPECT_EQ(InstallerArguments("/opt/editor/"), (QStringList{"/S", "/D=/opt/editor"}));
  EXPECT_EQ(InstallerArguments("relative/./dir"), (QStringList{"/S", "/D=" + QDir::currentPath() + "/relative/dir"}));
}

// Starts /bin/sleep without waiting for it. The caller has to reap the child with waitpid, or it
// stays behind as a zombie.
pid_t Spawn(const char* seconds) {
  char sleep_path[] = "/bin/sleep";
  char* argv[] = {sleep_path, const_cast<char*>(seconds), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(ApplicationWait, SucceedsOnlyForAnApplicationThatEnded) {
  EXPECT_FALSE(WaitForApplicationExit(0, 10ms));
  EXPECT_FALSE(WaitForApplicationExit(-5, 10ms));

  // Sleeps for no time and is reaped on the next line, so its id no longer names even a zombie
  // when the wait begins.
  const pid_t gone = Spawn("0");
  ::waitpid(gone, nullptr, 0);
  EXPECT_TRUE(WaitForApplicationExit(gone, 10s));
  // The id arrives as 64 bits: with 1234 for the ended process, 4294967296 + 1234 still means
  // process 1234.
  EXPECT_TRUE(WaitForApplicationExit((qint64{1} << 32) + gone, 10s)) << "only the low 32 bits name the process";
  EXPECT_FALSE(WaitForApplicationExit(qint64{1} << 32, 10ms)) << "low bits of 0 name no process";

  // Thirty seconds far outlast the 200 ms wait, so the wait must give up. The process is then
  // killed and reaped rather than left running.
  const pid_t running = Spawn("30");
  EXPECT_FALSE(WaitForApplicationExit(running, 200ms));
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

// Only the installer goes through the elevator; the editor is started by the helper itself,
// so it never inherits the raised rights.
TEST(RunInstaller, RaisesTheRightsOfTheInstallerOnly) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const QString elevator = fixture.root() + "/elevator";
  WriteFile(elevator,
            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + QFile::encodeName(fixture.root()) +
                "/elevated.txt'\nRAISED=yes exec \"$@\"\n",
            true);
  const QString editor = fixture.root() + "/raised-editor";
  // Writes "raised=yes" if it was started anywhere below the elevator, and "raised=no" if the
  // variable is not set.
  WriteFile(editor,
            "#!/bin/sh\necho \"raised=${RAISED:-no}\" > '" + QFile::encodeName(fixture.root()) + "/editor.txt'\n",
            true);
  platform::ElevatingInstallerLauncher launcher(QFile::encodeName(elevator).toStdString());

  // The copy and the digest are both taken from the package as WriteInstaller left it, so they
  // agree. The package has to be written before this call.
  EXPECT_EQ(RunInstaller({fixture.package().toStdString(), *CopyPackagePrivately(fixture.package().toStdString()),
                          PackageDigest(fixture), fixture.install().toStdString(), editor.toStdString()},
                         launcher),
            0);
  // A single line shows that the elevator was used once, and that it was given the fixed installer
  // path and not the package's path in the downloads folder.
  EXPECT_EQ(ReadFile(fixture.root() + "/elevated.txt"), std::string(platform::kInstallerPath) + "\n");
  ASSERT_TRUE(test::WaitForFile(fixture.root() + "/editor.txt", 10s));
  EXPECT_EQ(ReadFile(fixture.root() + "/editor.txt"), "raised=no\n");
}

// One way for an installer to end badly: the script that does it and the time RunInstaller allows.
// The name becomes part of the test's name.
struct InstallerEnd {
  const char* name;
  QByteArray script;
  std::chrono::milliseconds timeout;
};

class InstallerEnds : public ::testing::TestWithParam<InstallerEnd> {};

// An installer still running past its time, or one without an exit code, did not complete;
// the application is started again either way.
TEST_P(InstallerEnds, WithoutSuccessAndTheApplicationReturns) {
  UpdateFixture fixture;
  fixture.WritePackage(GetParam().script);
  platform::DirectInstallerLauncher launcher;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunInstaller({fixture.package().toStdString(), *CopyPackagePrivately(fixture.package().toStdString()),
                          PackageDigest(fixture), fixture.install().toStdString(), fixture.editor().toStdString()},
                         launcher, GetParam().timeout),
            1);
  // For the killed installer, which is allowed 10 s, this bound shows that its death is noticed
  // when it happens and not when the time runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(fixture.ErrorFile(), std::string(messages::kInstallerDidNotComplete) + "\n");
  // One line holding 0 means a single recorded start, without arguments.
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

// The first script replaces its shell with a sleep of 2 s, well past its 300 ms. The second sends
// itself SIGKILL, so it ends by a signal and leaves no exit code.
INSTANTIATE_TEST_SUITE_P(Installers, InstallerEnds,
                         ::testing::Values(InstallerEnd{"past_its_time", "#!/bin/sh\nexec sleep 2\n", 300ms},
                                           InstallerEnd{"killed", "#!/bin/sh\nkill -9 $$\n", 10s}),
                         [](const ::testing::TestParamInfo<InstallerEnd>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, hence
                           // the underscores in the case names.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvane::update_helper
