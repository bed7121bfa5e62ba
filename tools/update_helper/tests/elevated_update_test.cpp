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
#include <map>
#include <string>
#include <vector>

#include "install_messages.h"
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
  WriteFile(fixture.root() + "/pkexec",
            "#!/bin/sh\n"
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

// The elevator is asked to run the runner with the package's file name and digest, which the
// consent prompt shows; the runner runs the verified copy, which can read itself by its path
// although it gave up its standard input.
TEST(ElevatedUpdate, ThroughTheInstalledActionThePromptNamesThePackage) {
  UpdateFixture fixture;
  fixture.WriteSelfReadingInstaller(0);
  const auto env = Elevation(fixture, true);
  ExpectQuietExit(fixture.Run(kHelper, Arguments(fixture), 30s, env), 0);
  EXPECT_EQ(ElevatorArguments(fixture), kRunner + "\neditor-update.run\n" + fixture.PackageSha256() +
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
// anyone but its owner (here this test's user, standing in for root) can write to is not used,
// and the copy runs the plain way.
TEST(ElevatedUpdate, ARunnerOthersCouldReplaceIsNotUsed) {
  const std::filesystem::path dir =
      std::filesystem::path(TRUSTED_SCRATCH_DIR) / ("runner-" + std::to_string(::getpid())) / "libexec";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir.parent_path(), std::filesystem::perms(0755));
  const std::filesystem::path runner = dir / "orvane-install-update";
  std::filesystem::copy_file(kRunner, runner, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(runner, std::filesystem::perms(0755));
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
  std::filesystem::remove_all(dir.parent_path());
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
// helper's parent. While the helper waits for the editor, the probe can neither list its
// descriptors, nor attach to it as a debugger, nor open the sealed copy for writing.
TEST(ElevatedUpdate, OtherProcessesOfItsUserCannotReachTheWaitingHelper) {
  if (!probe::CanSwitchUser()) {
    GTEST_SKIP() << "needs root to run the helper and the probe as another, unprivileged user";
  }
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  // The helper, as that user, reads the package and would write the error file beside it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture.root().toStdString())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), probe::kUnprivilegedId, probe::kUnprivilegedId), 0);
  }
  ASSERT_EQ(::chown(QFile::encodeName(fixture.root()).constData(), probe::kUnprivilegedId, probe::kUnprivilegedId), 0);
  orvane::testing::ChildProcess editor("/bin/sleep", Sleeping("30"));
  std::vector<std::string> command = {kShippedHelper};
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
    probe::WriteLineTo(to_test, std::to_string(helper));
    const std::string copy = probe::ReadLineFrom(from_test);
    const auto reach = probe::ReachOf(helper);
    const int writable = ::open(copy.c_str(), O_WRONLY);
    const int reopen = writable < 0 ? errno : 0;
    const bool waiting = ::kill(helper, 0) == 0;
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    probe::WriteLineTo(to_test, "list=" + std::to_string(reach.list_descriptors) +
                                    " attach=" + std::to_string(reach.attach) + " reopen=" + std::to_string(reopen) +
                                    (waiting ? " waiting" : " gone"));
  });
  const auto helper = prober.read_line(10s);
  ASSERT_TRUE(helper.has_value()) << "the helper did not start";
  // Root still reaches it: that is how the test knows it holds the verified copy and waits.
  const auto copy = SealedCopyOf(std::stoi(*helper), 10s);
  prober.send_line(copy.value_or(""));
  ASSERT_TRUE(copy.has_value()) << "the helper holds no sealed copy";
  EXPECT_EQ(prober.read_line(10s), "list=" + std::to_string(EACCES) + " attach=" + std::to_string(EPERM) +
                                       " reopen=" + std::to_string(EACCES) + " waiting");
  EXPECT_EQ(fixture.InstallerArguments(), std::nullopt);
}

}  // namespace
}  // namespace orvane::update_helper::test
