// The update helper as the editor starts it: a separate process given the five options, with a
// fake installer as the package and a fake editor. It runs with an installer launcher that
// raises no rights; the shipped program is run once to show it goes through the elevator.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install_messages.h"
#include "support/helper_runs.h"
#include "support/update_fixture.h"

namespace orvane::update_helper::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHelper = UPDATE_HELPER_DIRECT_LAUNCH;
const std::string kShippedHelper = UPDATE_HELPER;

struct RefusedCase {
  const char* name;
  std::function<std::vector<std::string>(const UpdateFixture&)> arguments;
  const char* message;
  bool error_in_temp = false;  // no package path: the error file goes to the temporary directory
};

class RefusedRuns : public ::testing::TestWithParam<RefusedCase> {};

// Nothing is installed and the editor is not started: it is still running as far as the
// helper knows.
TEST_P(RefusedRuns, WriteTheErrorFileAndDoNothingElse) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const auto result = fixture.Run(kHelper, GetParam().arguments(fixture));
  ExpectQuietExit(result, 1);
  EXPECT_EQ(GetParam().error_in_temp ? fixture.TempErrorFile() : fixture.ErrorFile(), Line(GetParam().message));
  EXPECT_EQ(fixture.InstallerArguments(), std::nullopt) << "the installer ran";
  EXPECT_EQ(fixture.EditorStarts(0ms), "");
  EXPECT_EQ(fixture.LeftInTemp(), QStringList{});
}

std::function<std::vector<std::string>(const UpdateFixture&)> With(Changes changes) {
  return [changes](const UpdateFixture& fixture) { return Arguments(fixture, changes); };
}

std::function<std::vector<std::string>(const UpdateFixture&)> WithDigest(
    std::function<std::string(const std::string&)> change) {
  return [change](const UpdateFixture& fixture) {
    return Arguments(fixture, {{"--sha256", change(fixture.PackageSha256())}});
  };
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusedRuns,
    ::testing::Values(
        RefusedCase{"no_digest", With({{"--sha256", std::nullopt}}), messages::kRejectedInput},
        RefusedCase{"digest_of_31_bytes", WithDigest([](const std::string& d) { return d.substr(0, 62); }),
                    messages::kRejectedInput},
        RefusedCase{"digest_one_digit_short", WithDigest([](const std::string& d) { return d.substr(0, 63); }),
                    messages::kRejectedInput},
        RefusedCase{"digest_with_separators",
                    WithDigest([](const std::string& d) { return d.substr(0, 32) + " " + d.substr(32); }),
                    messages::kRejectedInput},
        RefusedCase{"digest_of_other_bytes", WithDigest([](const std::string&) { return std::string(64, '0'); }),
                    messages::kRejectedInput},
        RefusedCase{"missing_package",
                    [](const UpdateFixture& f) {
                      auto arguments = Arguments(f);
                      QFile::remove(f.package());
                      return arguments;
                    },
                    messages::kRejectedInput},
        RefusedCase{"package_is_a_fifo",
                    [](const UpdateFixture& f) {
                      auto arguments = Arguments(f);
                      QFile::remove(f.package());
                      ::mkfifo(QFile::encodeName(f.package()).constData(), 0600);
                      return arguments;
                    },
                    messages::kRejectedInput},
        RefusedCase{"package_larger_than_an_installer_can_be",
                    [](const UpdateFixture& f) {
                      auto arguments = Arguments(f);
                      ::truncate(QFile::encodeName(f.package()).constData(), (off_t{2} << 30) + 1);
                      return arguments;
                    },
                    messages::kRejectedInput},
        RefusedCase{"package_as_last_argument",
                    [](const UpdateFixture& f) {
                      auto arguments = Arguments(f, {{"--package", std::nullopt}});
                      arguments.push_back("--package");
                      return arguments;
                    },
                    messages::kRejectedInput, true},
        RefusedCase{"no_install_path", With({{"--install-path", std::nullopt}}), messages::kRejectedInput},
        RefusedCase{"no_application", With({{"--app-executable", std::nullopt}}), messages::kRejectedInput},
        RefusedCase{"relative_install_path", With({{"--install-path", "install"}}), messages::kRelativeInstallPath},
        RefusedCase{"no_process_id", With({{"--wait-pid", std::nullopt}}), messages::kApplicationDidNotClose},
        RefusedCase{"process_id_not_a_number", With({{"--wait-pid", "editor"}}), messages::kApplicationDidNotClose},
        RefusedCase{"negative_process_id", With({{"--wait-pid", "-1"}}), messages::kApplicationDidNotClose}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

struct PathCase {
  const char* what;
  const char* option;
  // The option's value for the fixture; what it names exists, so only the text is wrong.
  std::function<std::string(const UpdateFixture&)> value;
};

// A name beside `existing` holding `bytes`, made as a copy of it.
std::string CopyNamed(const QString& existing, const std::string& bytes) {
  const std::filesystem::path source = QFile::encodeName(existing).toStdString();
  const std::filesystem::path copy = source.parent_path() / bytes;
  std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
  return copy.string();
}

// Under a Latin-1 locale a path holds a byte that is not UTF-8, or a character that would show
// other than it is: refused before anything else, nothing replaced, with the error file beside
// the package (where its directory's bytes lead) naming the option. Nothing is installed and
// the editor, which still runs as far as the helper knows, is not started.
TEST(UpdateHelper, PathsThatAreNotPlainTextAreRefusedBeforeAnythingRuns) {
  const std::string latin1 = "Caf\xE9 Studio";
  const PathCase cases[] = {
      {"package in Latin-1", "--package",
       [](const UpdateFixture& f) { return CopyNamed(f.package(), "Mise \xE0 jour.run"); }},
      {"install path in Latin-1", "--install-path",
       [&latin1](const UpdateFixture& f) { return f.install().toStdString() + "/" + latin1; }},
      {"editor in Latin-1", "--app-executable",
       [](const UpdateFixture& f) {
         return CopyNamed(f.editor(),
                          "\xC9"
                          "diteur");
       }},
      {"package turned round by U+202E", "--package",
       [](const UpdateFixture& f) { return CopyNamed(f.package(), "setup\xE2\x80\xAEnur.exe"); }},
      {"install path with a line feed", "--install-path",
       [](const UpdateFixture& f) { return f.install().toStdString() + "\n/etc"; }},
      {"install path with a zero-width space", "--install-path",
       [](const UpdateFixture& f) { return f.install().toStdString() + "/Studio\xE2\x80\x8B"; }},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateFixture fixture;
    fixture.WriteInstaller(0);
    const auto result = fixture.Run(kHelper, Arguments(fixture, {{c.option, c.value(fixture)}}), 30s,
                                    {{"LANG", "de_DE.ISO-8859-1"}, {"LC_ALL", "de_DE.ISO-8859-1"}});
    ExpectQuietExit(result, 1);
    EXPECT_EQ(fixture.ErrorFile(), messages::PathNotPlainText(c.option).toStdString() + "\n");
    EXPECT_EQ(fixture.InstallerArguments(), std::nullopt) << "the installer ran";
    EXPECT_EQ(fixture.EditorStarts(0ms), "");
  }

  // The same name in UTF-8 is what it says, and the installer gets exactly its bytes.
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const std::string utf8 = fixture.install().toStdString() + "/Caf\xC3\xA9 Studio";
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture, {{"--install-path", utf8}})), 0);
  EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=" + utf8 + "\n");
}

TEST(UpdateHelper, InstallsIntoTheCleanedAbsolutePathAndStartsTheEditor) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  test::WriteFile(fixture.root() + "/downloads/install-error.txt", "from an earlier run\n");
  const std::string messy = fixture.install().toStdString() + "//Orvane Studio/./bin/..";
  const std::string upper = QString::fromStdString(fixture.PackageSha256()).toUpper().toStdString();

  const auto result = fixture.Run(kHelper, Arguments(fixture, {{"--install-path", messy}, {"--sha256", upper}}));
  ExpectQuietExit(result, 0);
  EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=" + fixture.install().toStdString() + "/Orvane Studio\n");
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n") << "started once, without arguments";
  EXPECT_EQ(fixture.ErrorFile(), "from an earlier run\n") << "success leaves an older error file alone";

  // The installer ran from the verified private copy's descriptor, and no copy is left on disk.
  EXPECT_EQ(fixture.InstallerRanAs(), "/proc/self/fd/0\n");
  EXPECT_EQ(fixture.LeftInTemp(), QStringList{});
}

TEST(UpdateHelper, AFailedInstallerIsReportedAndTheEditorStartsAgain) {
  UpdateFixture fixture;
  fixture.WriteInstaller(2);
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture)), 1);
  EXPECT_EQ(fixture.ErrorFile(), Line(messages::kInstallerDidNotComplete));
  EXPECT_NE(fixture.InstallerArguments(), std::nullopt);
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

TEST(UpdateHelper, APackageThatCannotRunIsReportedAndTheEditorStartsAgain) {
  UpdateFixture fixture;
  fixture.WritePackage(
      QByteArray("\x7f"
                 "ELF but nothing runnable",
                 25));
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture)), 1);
  EXPECT_EQ(fixture.ErrorFile(), Line(messages::kInstallerCouldNotStart));
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

TEST(UpdateHelper, AnEditorThatCannotStartAfterTheInstallIsReported) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const auto result =
      fixture.Run(kHelper, Arguments(fixture, {{"--app-executable", fixture.root().toStdString() + "/gone"}}));
  ExpectQuietExit(result, 1);
  EXPECT_NE(fixture.InstallerArguments(), std::nullopt);
  EXPECT_EQ(fixture.ErrorFile(), Line(messages::kApplicationCouldNotStart));
}

TEST(UpdateHelper, WaitsForAnEditorThatClosesWithinSeconds) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const auto started = Clock::now();
  orvane::testing::ChildProcess editor("/bin/sleep", Sleeping("1.5"));
  const auto result = fixture.Run(kHelper, Arguments(fixture, {{"--wait-pid", std::to_string(editor.pid())}}));
  const auto elapsed = Clock::now() - started;
  ExpectQuietExit(result, 0);
  EXPECT_EQ(editor.wait(0ms).exit_code, 0) << "the editor had closed by itself";
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 20s);
  EXPECT_NE(fixture.InstallerArguments(), std::nullopt);
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

// The helper started in the background on the fixture, waiting for `editor` to close.
std::unique_ptr<orvane::testing::ChildProcess> StartWaitingFor(const UpdateFixture& fixture,
                                                               const orvane::testing::ChildProcess& editor) {
  orvane::testing::ProcessOptions options;
  options.args = Arguments(fixture, {{"--wait-pid", std::to_string(editor.pid())}});
  options.env["TMPDIR"] = fixture.temp().toStdString();
  return std::make_unique<orvane::testing::ChildProcess>(kHelper, options);
}

// While the helper waits for the editor, another process of the same user replaces the
// package it was given and tries to rewrite the verified copy through the helper's /proc
// entry: the verified bytes run, the replacement never does.
TEST(UpdateHelper, APackageSwappedDuringTheWaitNeverRuns) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  orvane::testing::ChildProcess editor("/bin/sleep", Sleeping("3"));
  const auto helper = StartWaitingFor(fixture, editor);

  const auto copy = SealedCopyOf(helper->pid(), 10s);
  ASSERT_TRUE(copy.has_value()) << "the helper holds no sealed copy";
  EXPECT_EQ(fixture.LeftInTemp(), QStringList{}) << "a copy on disk could be renamed over";

  const QByteArray swapped_installer =
      "#!/bin/sh\ntouch '" + QFile::encodeName(fixture.root()) + "/swapped-ran'\nexit 0\n";
  const QString swapped = fixture.root() + "/downloads/swapped.run";
  test::WriteFile(swapped, swapped_installer, true);
  ASSERT_EQ(std::rename(QFile::encodeName(swapped).constData(), QFile::encodeName(fixture.package()).constData()), 0);
  const int writable = ::open(copy->c_str(), O_RDWR);
  ASSERT_GE(writable, 0) << "the copy can be opened, just not changed";
  EXPECT_EQ(::pwrite(writable, swapped_installer.constData(), swapped_installer.size(), 0), -1);
  EXPECT_EQ(::ftruncate(writable, 0), -1);
  ::close(writable);
  EXPECT_EQ(::kill(editor.pid(), 0), 0) << "the swap came after the editor had closed";

  ExpectQuietExit(helper->wait(30s), 0);
  EXPECT_FALSE(QFile::exists(fixture.root() + "/swapped-ran"));
  EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=" + fixture.install().toStdString() + "\n");
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

// Ended by a signal while it waits for the editor, the helper ends with that signal's status,
// runs nothing and leaves no copy of the package behind.
TEST(UpdateHelper, EndedBySigtermOrSigintLeavesNoCopy) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    UpdateFixture fixture;
    fixture.WriteInstaller(0);
    orvane::testing::ChildProcess editor("/bin/sleep", Sleeping("30"));
    const auto helper = StartWaitingFor(fixture, editor);
    ASSERT_TRUE(SealedCopyOf(helper->pid(), 10s).has_value()) << "the helper holds no sealed copy";

    ASSERT_EQ(::kill(helper->pid(), signal), 0);
    const auto result = helper->wait(10s);
    EXPECT_EQ(result.term_signal, signal);
    EXPECT_EQ(result.exit_code, std::nullopt);
    EXPECT_EQ(fixture.LeftInTemp(), QStringList{});
    EXPECT_EQ(fixture.InstallerArguments(), std::nullopt) << "the installer ran";
    EXPECT_EQ(fixture.ErrorFile(), std::nullopt);
    EXPECT_EQ(fixture.EditorStarts(0ms), "");
  }
}

// Another process planted a link at the error file's name, to a file of the helper's user:
// the failed run replaces the link and leaves that file as it was.
TEST(UpdateHelper, APlantedLinkAtTheErrorFilesNameLeavesItsTargetAlone) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const QString precious = fixture.root() + "/precious.txt";
  test::WriteFile(precious, "the user's own file\n");
  ASSERT_TRUE(QFile::link(precious, fixture.root() + "/downloads/install-error.txt"));
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture, {{"--sha256", std::string(64, '0')}})), 1);
  EXPECT_EQ(ReadFile(precious), "the user's own file\n");
  EXPECT_FALSE(QFileInfo(fixture.root() + "/downloads/install-error.txt").isSymLink());
  EXPECT_EQ(fixture.ErrorFile(), Line(messages::kRejectedInput));
}

// A debugger attached before the helper made itself private would stay attached through the
// wait: the helper does not go on under it.
TEST(UpdateHelper, UnderATracerItRefusesToGoOn) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  EXPECT_EQ(RunBare(kHelper, Arguments(fixture), {{"TMPDIR", fixture.temp().toStdString()}}, BareStart::traced, 30s),
            1);
  EXPECT_EQ(fixture.ErrorFile(), Line(messages::kRejectedInput));
  EXPECT_EQ(fixture.InstallerArguments(), std::nullopt) << "the installer ran";
  EXPECT_EQ(fixture.EditorStarts(0ms), "");
}

// The editor lives on after the helper: it holds neither of the helper's output streams, which
// whatever started the helper may be reading to their end.
TEST(UpdateHelper, TheEditorStartsWithoutTheHelpersOutput) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const QString editor = fixture.root() + "/output-recording-editor";
  test::WriteFile(editor,
                  "#!/bin/sh\nout=$(readlink /proc/$$/fd/1)\nerr=$(readlink /proc/$$/fd/2)\nprintf '%s\\n%s\\n' "
                  "\"$out\" \"$err\" > '" +
                      QFile::encodeName(fixture.root()) + "/editor-output.txt'\n",
                  true);
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture, {{"--app-executable", editor.toStdString()}})), 0);
  ASSERT_TRUE(WaitForFile(fixture.root() + "/editor-output.txt", 10s));
  EXPECT_EQ(ReadFile(fixture.root() + "/editor-output.txt"), "/dev/null\n/dev/null\n");
}

// With the system's pkexec, a user whose shell /etc/shells does not list still gets as far as
// polkit's decision, where the consent prompt is shown: pkexec does not refuse the environment
// it is given. Without a polkit daemon it then fails with its own reason; with one, polkit lets
// root through without a prompt and the installer runs. Run as root only: for anyone else a
// real prompt could come up on the desktop or the terminal.
TEST(ShippedUpdateHelper, ThePkexecOfTheSystemAcceptsItsEnvironmentWhateverTheUsersShell) {
  struct stat pkexec {};
  if (::stat("/usr/bin/pkexec", &pkexec) != 0 || pkexec.st_uid != 0 || (pkexec.st_mode & S_ISUID) == 0) {
    GTEST_SKIP() << "no setuid pkexec is installed";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, whom polkit lets through without showing a consent prompt";
  }
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const auto result = fixture.Run(kShippedHelper, Arguments(fixture), 60s,
                                  {{"SHELL", "/opt/tools/bin/fish"}, {"LANG", "C.UTF-8"}, {"XAUTHORITY", "/x/../y"}});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  if (result.exit_code == 0) {
    EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=" + fixture.install().toStdString() + "\n");
  } else {
    EXPECT_EQ(result.exit_code, 1);
    const std::string error = fixture.ErrorFile().value_or("");
    const std::string prefix = "The NSIS installer could not start: ";
    EXPECT_TRUE(error.starts_with(prefix)) << error;
    const std::string reason = error.substr(std::min(error.size(), prefix.size()));
    EXPECT_TRUE(reason.starts_with("Error getting authority") ||
                reason.starts_with("Error checking for authorization") ||
                reason.starts_with("Error executing command as another user"))
        << error;
    EXPECT_EQ(fixture.InstallerArguments(), std::nullopt);
  }
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

// Without a consent-asking elevator on this machine the shipped program cannot start the
// installer; it never falls back to running it with the helper's own rights.
TEST(ShippedUpdateHelper, StartsTheInstallerOnlyThroughTheElevator) {
  if (std::filesystem::exists("/usr/bin/pkexec")) {
    GTEST_SKIP() << "pkexec is installed: a run would ask for raised rights";
  }
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  ExpectQuietExit(fixture.Run(kShippedHelper, Arguments(fixture)), 1);
  EXPECT_EQ(fixture.InstallerArguments(), std::nullopt);
  EXPECT_EQ(fixture.ErrorFile(), Line(messages::kInstallerCouldNotStart));
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

}  // namespace
}  // namespace orvane::update_helper::test
