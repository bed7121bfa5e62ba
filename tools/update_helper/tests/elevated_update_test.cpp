// The update helper as shipped, behind a stand-in for pkexec: a script that records its
// arguments and its standard input, then hands over to a program that, as pkexec does, marks
// every descriptor but the standard three close-on-exec and executes its arguments. The
// consent action is one written from the installed template, naming the built runner.
#include <gtest/gtest.h>

#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "install_messages.h"
#include "orvane/testing/trusted_scratch_dir.h"
#include "support/helper_runs.h"
#include "support/unprivileged_child.h"
#include "support/update_fixture.h"

extern char** environ;

namespace orvane::update_helper::test {
namespace {

using namespace std::chrono_literals;
namespace probe = platform::test;

const std::string kHelper = UPDATE_HELPER_STAND_IN_ELEVATOR;
const std::string kShippedHelper = UPDATE_HELPER;
const std::string kRunner = INSTALL_RUNNER;

// Writes the stand-in for pkexec and the consent action (or none); the helper's environment
// that points it at them.
std::map<std::string, std::string> Elevation(const UpdateFixture& fixture, bool action_installed,
                                             const std::string& runner = kRunner) {
  const QByteArray root = QFile::encodeName(fixture.root());
  // Like pkexec, it refuses a SHELL that /etc/shells does not list before anything else.
  WriteFile(fixture.root() + "/pkexec",
            "#!/bin/sh\n"
            "if [ -n \"${SHELL+set}\" ] && ! grep -qxF -- \"$SHELL\" /etc/shells; then\n"
            "  echo 'The value for the SHELL variable was not found in the /etc/shells file' >&2\n"
            "  exit 127\n"
            "fi\n"
            "tr '\\0' '\\n' < /proc/$$/environ | sort > '" +
                root +
                "/elevator-environment.txt'\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                root +
                "/elevator-arguments.txt'\n"
                "readlink /proc/$$/fd/0 > '" +
                root + "/elevator-input.txt'\nexec '" DESCRIPTOR_CLOSING_ELEVATOR "' \"$@\"\n",
            true);
  const QString action = fixture.root() + "/install-update.policy";
  if (action_installed) {
    QByteArray policy = QByteArray::fromStdString(ReadFile(INSTALL_ACTION_TEMPLATE).value_or(""));
    WriteFile(action, policy.replace("@ORVANE_INSTALL_RUNNER@", QByteArray::fromStdString(runner)));
  }
  return {{"UPDATE_HELPER_TEST_ELEVATOR", (root + "/pkexec").toStdString()},
          {"UPDATE_HELPER_TEST_ACTION_FILE", action.toStdString()}};
}

std::string ElevatorArguments(const UpdateFixture& fixture) {
  return ReadFile(fixture.root() + "/elevator-arguments.txt").value_or("");
}

// The built runner, installed as root would install it: copied into a directory that only
// root (or this test's user, standing in for root) can change, wherever the checkout lives.
class TrustedRunner {
 public:
  TrustedRunner() {
    if (!scratch_.valid()) return;
    std::filesystem::create_directory(scratch_.path() / "libexec");
    std::filesystem::permissions(scratch_.path() / "libexec", std::filesystem::perms(0755));
    std::filesystem::copy_file(kRunner, path());
    std::filesystem::permissions(path(), std::filesystem::perms(0755));
  }
  bool valid() const { return scratch_.valid(); }
  const std::string& why_not() const { return scratch_.why_not(); }
  std::filesystem::path path() const { return scratch_.path() / "libexec" / "orvane-install-update"; }

 private:
  orvane::testing::TrustedScratchDir scratch_{TRUSTED_SCRATCH_DIR};
};

// The elevator is asked to run the runner with the package's file name and digest, which the
// consent prompt shows; the runner runs the verified copy, which can read itself by its path
// although it gave up its standard input.
TEST(ElevatedUpdate, ThroughTheInstalledActionThePromptNamesThePackage) {
  const TrustedRunner runner;
  if (!runner.valid()) {
    GTEST_SKIP() << runner.why_not();
  }
  UpdateFixture fixture;
  fixture.WriteSelfReadingInstaller(0);
  const auto env = Elevation(fixture, true, runner.path().string());
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture), 30s, env), 0);
  EXPECT_EQ(ElevatorArguments(fixture), runner.path().string() + "\neditor-update.run\n" + fixture.PackageSha256() +
                                            "\n/S\n/D=" + fixture.install().toStdString() + "\n");
  EXPECT_TRUE(ReadFile(fixture.root() + "/elevator-input.txt").value_or("").starts_with("/memfd:update-package"));
  EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=" + fixture.install().toStdString() + "\n");
  EXPECT_EQ(fixture.InstallerReadItself(), ReadFile(fixture.package()));
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

// Without the action (a build tree) the copy runs as the elevator's standard input, as it did
// before there was a runner.
TEST(ElevatedUpdate, WithoutTheActionTheCopyRunsAsStandardInput) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const auto env = Elevation(fixture, false);
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture), 30s, env), 0);
  EXPECT_EQ(ElevatorArguments(fixture), "/proc/self/fd/0\n/S\n/D=" + fixture.install().toStdString() + "\n");
  EXPECT_EQ(fixture.InstallerRanAs(), "/proc/self/fd/0\n");
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

// A user's shell that /etc/shells does not list, and whatever else the user's environment holds,
// never keeps the elevator from asking for consent: it gets a fixed search path and the locale.
TEST(ElevatedUpdate, AShellOutsideEtcShellsStillReachesTheConsentPrompt) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  auto env = Elevation(fixture, false);
  env.insert({{"SHELL", "/opt/tools/bin/fish"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "../../tmp/locale"}});
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture), 30s, env), 0);
  EXPECT_EQ(ReadFile(fixture.root() + "/elevator-environment.txt"),
            "LANG=C.UTF-8\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
  EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=" + fixture.install().toStdString() + "\n");
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

// Started with SIGCHLD ignored, the helper still learns that the installer succeeded, through
// the runner as well as the plain way (the runner, which pkexec starts with whatever the helper
// had, reads its installer's exit code too).
TEST(ElevatedUpdate, StartedWithChildSignalsIgnoredASuccessfulInstallReportsSuccess) {
  const TrustedRunner runner;
  for (const bool through_runner : {false, true}) {
    SCOPED_TRACE(through_runner ? "through the runner" : "the plain way");
    if (through_runner && !runner.valid()) {
      std::cout << "not through the runner: " << runner.why_not() << "\n";
      continue;
    }
    UpdateFixture fixture;
    fixture.WriteInstaller(0);
    auto env = through_runner ? Elevation(fixture, true, runner.path().string()) : Elevation(fixture, false);
    env["TMPDIR"] = fixture.temp().toStdString();
    EXPECT_EQ(RunBare(kHelper, Arguments(fixture), env, BareStart::child_signal_ignored, 30s), 0);
    EXPECT_EQ(ElevatorArguments(fixture).starts_with(through_runner ? runner.path().string() : "/proc/self/fd/0"),
              true);
    EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=" + fixture.install().toStdString() + "\n");
    EXPECT_EQ(fixture.ErrorFile(), std::nullopt);
    EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
  }
}

// pkexec's own messages for a refused authorisation never reach the helper's standard error:
// they are the reason in the error file.
TEST(ElevatedUpdate, ARefusedElevationKeepsStandardErrorEmptyAndGivesItsReason) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  auto env = Elevation(fixture, true);
  WriteFile(fixture.root() + "/pkexec",
            "#!/bin/sh\n"
            "echo 'Error executing command as another user: Not authorized' >&2\n"
            "echo >&2\n"
            "echo 'This incident has been reported.' >&2\n"
            "exit 127\n",
            true);
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture), 30s, env), 1);
  EXPECT_EQ(fixture.ErrorFile(),
            "The NSIS installer could not start: Error executing command as another user: Not authorized; "
            "This incident has been reported.\n");
  EXPECT_EQ(fixture.InstallerArguments(), std::nullopt);
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

// pkexec would run as root whatever is at the runner's path: a runner in a directory that
// anyone but its owner (root, or this test's user standing in for root) can write to is not
// used, and the copy runs the plain way.
TEST(ElevatedUpdate, ARunnerOthersCouldReplaceIsNotUsed) {
  const TrustedRunner installed;
  if (!installed.valid()) {
    GTEST_SKIP() << installed.why_not();
  }
  const std::filesystem::path runner = installed.path();
  const std::filesystem::path dir = runner.parent_path();
  struct Case {
    unsigned mode;
    bool through_runner;
  };
  for (const Case& c : {Case{0755, true}, Case{0775, false}, Case{0757, false}, Case{0777, false}}) {
    SCOPED_TRACE(c.mode);
    std::filesystem::permissions(dir, std::filesystem::perms(c.mode));
    UpdateFixture fixture;
    fixture.WriteInstaller(0);
    const auto env = Elevation(fixture, true, runner.string());
    ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture), 30s, env), 0);
    const std::string first = c.through_runner ? runner.string() + "\neditor-update.run\n" + fixture.PackageSha256()
                                               : std::string("/proc/self/fd/0");
    EXPECT_EQ(ElevatorArguments(fixture), first + "\n/S\n/D=" + fixture.install().toStdString() + "\n");
    EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=" + fixture.install().toStdString() + "\n");
  }
}

// Started with its standard descriptors closed, the helper still gets the elevator's reason
// back: nothing of its own sits where its children's standard descriptors go.
TEST(ElevatedUpdate, WithoutStandardDescriptorsTheRefusalsReasonIsKept) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  auto env = Elevation(fixture, true);
  WriteFile(fixture.root() + "/pkexec",
            "#!/bin/sh\necho 'Error executing command as another user: Not authorized' >&2\nexit 127\n", true);
  env["TMPDIR"] = fixture.temp().toStdString();
  EXPECT_EQ(RunBare(kHelper, Arguments(fixture), env, BareStart::closed_standard_descriptors, 30s), 1);
  EXPECT_EQ(fixture.ErrorFile(),
            "The NSIS installer could not start: Error executing command as another user: Not authorized.\n");
  EXPECT_EQ(fixture.InstallerArguments(), std::nullopt);
  EXPECT_EQ(fixture.EditorStarts(10s), "0\n");
}

// The helper and a process that probes it run as one unprivileged user; the probe is even the
// helper's parent. The helper is installed as root installs it: a file of root's that others
// may run but not read. From the moment its start returns, before any code of the helper's own
// has run, the probe cannot open its memory; while the helper waits for the editor, the probe
// can neither list its descriptors, nor attach to it as a debugger, nor open the sealed copy
// for writing.
TEST(ElevatedUpdate, OtherProcessesOfItsUserCannotReachTheWaitingHelper) {
  if (!probe::CanSwitchUser()) {
    GTEST_SKIP() << "needs root to run the helper and the probe as another, unprivileged user";
  }
  const orvane::testing::TrustedScratchDir installed(TRUSTED_SCRATCH_DIR, orvane::testing::Reach::everyone);
  if (!installed.valid()) {
    GTEST_SKIP() << installed.why_not();
  }
  const std::filesystem::path helper_copy = installed.path() / "update_helper";
  std::filesystem::copy_file(kShippedHelper, helper_copy);
  std::filesystem::permissions(helper_copy, std::filesystem::perms(0711));
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  // The helper, as that user, reads the package and would write the error file beside it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture.root().toStdString())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), probe::kUnprivilegedId, probe::kUnprivilegedId), 0);
  }
  ASSERT_EQ(::chown(QFile::encodeName(fixture.root()).constData(), probe::kUnprivilegedId, probe::kUnprivilegedId), 0);
  orvane::testing::ChildProcess editor("/bin/sleep", Sleeping("30"));
  std::vector<std::string> command = {helper_copy.string()};
  for (const auto& argument : Arguments(fixture, {{"--wait-pid", std::to_string(editor.pid())}})) {
    command.push_back(argument);
  }

  probe::UnprivilegedChild prober([&command](int from_test, int to_test) {
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t helper = 0;
    if (::posix_spawn(&helper, argv[0], &actions, nullptr, argv.data(), environ) != 0) return;
    // posix_spawn returns once the exec is done: the dynamic loader is still at work.
    const int memory = ::open(("/proc/" + std::to_string(helper) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    const int memory_error = memory < 0 ? errno : 0;
    probe::WriteLineTo(to_test, std::to_string(helper));
    const std::string copy = probe::ReadLineFrom(from_test);
    const auto reach = probe::ReachOf(helper);
    const int writable = ::open(copy.c_str(), O_WRONLY);
    const int reopen = writable < 0 ? errno : 0;
    const bool waiting = ::kill(helper, 0) == 0;
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    probe::WriteLineTo(to_test, "mem=" + std::to_string(memory_error) + " list=" +
                                    std::to_string(reach.list_descriptors) + " attach=" + std::to_string(reach.attach) +
                                    " reopen=" + std::to_string(reopen) + (waiting ? " waiting" : " gone"));
  });
  const auto helper = prober.read_line(10s);
  ASSERT_TRUE(helper.has_value()) << "the helper did not start";
  // Root still reaches it: that is how the test knows it holds the verified copy and waits.
  const auto copy = SealedCopyOf(std::stoi(*helper), 10s);
  prober.send_line(copy.value_or(""));
  ASSERT_TRUE(copy.has_value()) << "the helper holds no sealed copy";
  EXPECT_EQ(prober.read_line(10s), "mem=" + std::to_string(EACCES) + " list=" + std::to_string(EACCES) + " attach=" +
                                       std::to_string(EPERM) + " reopen=" + std::to_string(EACCES) + " waiting");
  EXPECT_EQ(fixture.InstallerArguments(), std::nullopt);
}

}  // namespace
}  // namespace orvane::update_helper::test
