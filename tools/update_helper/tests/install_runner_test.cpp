// The runner on the raised side of an installation, started as an elevator would start it:
// with the sealed package copy as standard input and the package's name and digest first.
#include <gtest/gtest.h>

#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "orvane/platform/installer_launcher.h"
#include "orvane/testing/child_process.h"
#include "private_package_copy.h"
#include "support/update_fixture.h"

extern char** environ;

namespace orvane::update_helper::test {
namespace {

using namespace std::chrono_literals;
using Outcome = platform::InstallerRun::Outcome;

const std::string kRunner = INSTALL_RUNNER;
const std::string kUsage = "Usage: orvane-install-update <package file name> <sha256> /S /D=<absolute directory>\n";

// Runs the fixture's package through the runner, with env(1) as an elevator that raises nothing.
platform::InstallerRun RunThroughRunner(const UpdateFixture& fixture, const std::string& sha256,
                                        const std::vector<std::string>& arguments) {
  const auto copy = CopyPackagePrivately(fixture.package().toStdString());
  if (!copy) throw std::runtime_error("cannot copy the package");
  platform::ElevatingInstallerLauncher launcher("/usr/bin/env", kRunner);
  return launcher.run(*copy, {"editor-update.run", sha256}, arguments, 10s);
}

// The installer runs from the verified copy by a path that names the runner's descriptor, so
// it still reads all of itself after it gave up its standard input.
TEST(InstallRunner, RunsTheVerifiedCopyWhichCanReadItselfByItsPath) {
  UpdateFixture fixture;
  fixture.WriteSelfReadingInstaller(3);
  const std::string digest = QString::fromStdString(fixture.PackageSha256()).toUpper().toStdString();
  const auto run = RunThroughRunner(fixture, digest, {"/S", "/D=/opt/with space"});
  EXPECT_EQ(run.outcome, Outcome::finished);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.error_output, "");
  EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=/opt/with space\n");
  EXPECT_EQ(fixture.InstallerReadItself(), ReadFile(fixture.package()));
  const std::string ran_as = fixture.InstallerRanAs().value_or("");
  EXPECT_TRUE(std::regex_match(ran_as, std::regex("/proc/[0-9]+/fd/([3-9]|[1-9][0-9]+)\n"))) << ran_as;
}

TEST(InstallRunner, AnInstallerEndedBySignalEndsTheRunnerTheSameWay) {
  UpdateFixture fixture;
  fixture.WritePackage("#!/bin/sh\nkill -9 $$\n");
  const auto run = RunThroughRunner(fixture, fixture.PackageSha256(), {"/S", "/D=/opt/app"});
  EXPECT_EQ(run.outcome, Outcome::finished);
  EXPECT_EQ(run.exit_code, std::nullopt);
}

// Bytes that do not match the digest are not run: the refusal reads as an installer that could
// not start, with the runner's reason.
TEST(InstallRunner, RefusesACopyThatDoesNotMatchTheDigest) {
  UpdateFixture fixture;
  fixture.WriteSelfReadingInstaller(0);
  const std::string digest = fixture.PackageSha256();
  for (const std::string& other : {std::string(64, '0'), digest.substr(0, 63), digest + "0", std::string()}) {
    const auto run = RunThroughRunner(fixture, other, {"/S", "/D=/opt/app"});
    EXPECT_EQ(run.outcome, Outcome::not_started) << other;
    EXPECT_EQ(run.error_output, "The package copy does not match its SHA-256.\n") << other;
  }
  EXPECT_EQ(fixture.InstallerArguments(), std::nullopt) << "the installer ran";
}

// Standard input that is not a sealed copy (here /dev/null) is never trusted, whatever digest
// comes with it; nor does the runner run without the package's name and digest.
TEST(InstallRunner, RefusesAnUnsealedInputAndMissingArguments) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (const Case& c : {Case{{"editor-update.run", empty_sha256, "/S", "/D=/opt/app"},
                             "The package copy on standard input is not sealed against change.\n"},
                        Case{{"editor-update.run"}, kUsage}}) {
    orvane::testing::ProcessOptions options;
    options.args = c.arguments;
    const auto result = orvane::testing::run_process(kRunner, options, 10s);
    EXPECT_EQ(result.exit_code, 127);
    EXPECT_EQ(result.err, c.error);
  }
}

// The runner started directly, as root would start it, with the sealed copy of a correct
// package as standard input and `arguments`: its exit code and standard error.
struct DirectRun {
  int exit_code = -1;
  std::string error;
};

// `input` is standard input when given, else a sealed copy of the fixture's package. Started
// with SIGCHLD ignored when `child_signal_ignored`, as a parent may leave it.
DirectRun RunRunnerDirectly(const UpdateFixture& fixture, std::vector<std::string> arguments,
                            std::optional<int> input = std::nullopt, bool child_signal_ignored = false) {
  const auto copy = input ? std::nullopt : CopyPackagePrivately(fixture.package().toStdString());
  if (!input && !copy) throw std::runtime_error("cannot copy the package");
  arguments.insert(arguments.begin(), kRunner);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string errors = (fixture.root() + "/runner-errors.txt").toStdString();
  const int standard_input = input.value_or(copy ? copy->descriptor() : -1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int error_file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (error_file < 0 || ::dup2(standard_input, STDIN_FILENO) < 0 || ::dup2(error_file, STDERR_FILENO) < 0) {
      ::_exit(120);
    }
    if (child_signal_ignored) ::signal(SIGCHLD, SIG_IGN);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(121);
  }
  if (pid < 0) throw std::runtime_error("cannot start the runner");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(QString::fromStdString(errors)).value_or("")};
}

// Only the very command line the helper gives, which the prompt showed, runs the installer:
// a name that could make the prompt show something else, or any other argument vector, is
// refused before anything runs, although the package is sealed and matches its digest.
TEST(InstallRunner, RunsOnlyAPlainNameWithExactlyTheInstallerArguments) {
  UpdateFixture fixture;
  fixture.WriteInstaller(0);
  const std::string digest = fixture.PackageSha256();
  const std::string name_refused = "The package file name is not a plain file name.\n";
  const std::string control_refused = "An argument is not UTF-8 text free of control, bidi and format characters.\n";
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string error;
  };
  for (const Case& c : {
           Case{"name with a newline", {"genuine.run\nother.run", digest, "/S", "/D=/opt/app"}, control_refused},
           Case{"name with a space", {"editor update.run", digest, "/S", "/D=/opt/app"}, name_refused},
           Case{"name with a no-break space", {"editor\xC2\xA0update.run", digest, "/S", "/D=/opt/app"}, name_refused},
           Case{"name with a path", {"../editor-update.run", digest, "/S", "/D=/opt/app"}, name_refused},
           Case{"empty name", {"", digest, "/S", "/D=/opt/app"}, name_refused},
           Case{"extra argument", {"editor-update.run", digest, "/S", "/D=/opt/app", "/NCRC"}, kUsage},
           Case{"reordered arguments", {"editor-update.run", digest, "/D=/opt/app", "/S"}, kUsage},
           Case{"no silent flag", {"editor-update.run", digest, "/D=/opt/app"}, kUsage},
           Case{"relative target", {"editor-update.run", digest, "/S", "/D=opt/app"}, kUsage},
           Case{"empty target", {"editor-update.run", digest, "/S", "/D="}, kUsage},
           Case{"target with a newline", {"editor-update.run", digest, "/S", "/D=/opt/app\n/D=/etc"}, control_refused},
           Case{"digest with an escape", {"editor-update.run", digest + "\x1b", "/S", "/D=/opt/app"}, control_refused},
           Case{"name turned round by U+202E",
                {"setup\xE2\x80\xAEnur.exe", digest, "/S", "/D=/opt/app"},
                control_refused},
           Case{"target with a right-to-left isolate",
                {"editor-update.run", digest, "/S", "/D=/opt/\xE2\x81\xA7ppa"},
                control_refused},
           Case{"target in Latin-1", {"editor-update.run", digest, "/S", "/D=/opt/Caf\xE9"}, control_refused},
       }) {
    const auto run = RunRunnerDirectly(fixture, c.arguments);
    EXPECT_EQ(run.exit_code, 127) << c.what;
    EXPECT_EQ(run.error, c.error) << c.what;
  }
  EXPECT_EQ(fixture.InstallerArguments(), std::nullopt) << "a refused command line ran the installer";

  const auto run = RunRunnerDirectly(fixture, {"editor-update.run", digest, "/S", "/D=/opt/Orvane Studio"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=/opt/Orvane Studio\n");
}

// Started with SIGCHLD ignored, which pkexec passes on from whoever started it, the runner
// still reads the installer's exit code and gives it back, for success and failure alike.
TEST(InstallRunner, ReportsTheInstallersCodeWhenStartedWithChildSignalsIgnored) {
  for (const int code : {0, 3}) {
    UpdateFixture fixture;
    fixture.WriteInstaller(code);
    const auto run =
        RunRunnerDirectly(fixture, {"editor-update.run", fixture.PackageSha256(), "/S", "/D=/opt/app"}, {}, true);
    EXPECT_EQ(run.exit_code, code);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(fixture.InstallerArguments(), "/S\n/D=/opt/app\n");
  }
}

// A sealed input larger than the helper would ever copy is refused before it is hashed; it is
// sparse, so it costs neither memory nor the seconds hashing it would take.
TEST(InstallRunner, RefusesAPackageLargerThanTheHelperTakes) {
  UpdateFixture fixture;
  const int sparse = ::memfd_create("update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(sparse, 0);
  ASSERT_EQ(::ftruncate(sparse, static_cast<off_t>(kMaxPackageBytes + 1)), 0);
  ASSERT_EQ(::fcntl(sparse, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto run = RunRunnerDirectly(fixture, {"editor-update.run", std::string(64, '0'), "/S", "/D=/opt/app"}, sparse);
  ::close(sparse);
  EXPECT_EQ(run.exit_code, 127);
  EXPECT_EQ(run.error, "The package copy is larger than an installer can be.\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace orvane::update_helper::test
