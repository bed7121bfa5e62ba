#include "orvane/platform/installer_launcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = InstallerRun::Outcome;

class InstallerLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "installer_launcher_test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell script named `name`; `body` follows the interpreter line.
  fs::path Script(const std::string& name, const std::string& body, fs::perms mode = fs::perms::owner_all) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, mode);
    return path;
  }
  // An installer that writes each argument on a line of args.txt and exits with `code`.
  fs::path RecordingInstaller(int code) {
    return Script("installer", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir_ / "args.txt").string() +
                                   "'\nexit " + std::to_string(code) + "\n");
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(InstallerLauncherTest, DirectLaunchPassesWholeArgumentsAndTheExitCode) {
  DirectInstallerLauncher launcher;
  const auto run = launcher.run(RecordingInstaller(3), {"/S", "/D=/opt/with space/app"}, 10s);
  EXPECT_EQ(run.outcome, Outcome::finished);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(Read("args.txt"), "/S\n/D=/opt/with space/app\n");
}

TEST_F(InstallerLauncherTest, DirectLaunchOfWhatCannotRunDoesNotStart) {
  DirectInstallerLauncher launcher;
  EXPECT_EQ(launcher.run(dir_ / "absent", {}, 10s).outcome, Outcome::not_started);
  EXPECT_EQ(launcher.run(Script("not-executable", "exit 0\n", fs::perms::owner_read), {}, 10s).outcome,
            Outcome::not_started);
  EXPECT_EQ(launcher.run(dir_, {}, 10s).outcome, Outcome::not_started);
}

TEST_F(InstallerLauncherTest, AnInstallerKilledBySignalHasNoExitCode) {
  DirectInstallerLauncher launcher;
  const auto run = launcher.run(Script("killed", "kill -9 $$\n"), {}, 10s);
  EXPECT_EQ(run.outcome, Outcome::finished);
  EXPECT_FALSE(run.exit_code.has_value());
}

TEST_F(InstallerLauncherTest, AnInstallerStillRunningAfterTheTimeIsLeftRunning) {
  DirectInstallerLauncher launcher;
  const auto pid_file = dir_ / "pid";
  const auto run = launcher.run(Script("slow", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n"), {}, 300ms);
  EXPECT_EQ(run.outcome, Outcome::unfinished);
  const pid_t pid = std::stoi(Read("pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the installer was ended";
  ::kill(pid, SIGKILL);
}

TEST_F(InstallerLauncherTest, ElevatedLaunchRunsTheInstallerThroughTheElevator) {
  const auto elevator = Script("elevator", "printf '%s\\n' \"$1\" > '" + (dir_ / "elevated.txt").string() +
                                               "'\nexec \"$@\"\n");
  ElevatingInstallerLauncher launcher(elevator);
  const auto installer = RecordingInstaller(2);
  const auto run = launcher.run(installer, {"/S", "/D=/opt/app"}, 10s);
  EXPECT_EQ(run.outcome, Outcome::finished);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(Read("elevated.txt"), installer.string() + "\n");
  EXPECT_EQ(Read("args.txt"), "/S\n/D=/opt/app\n");
}

TEST_F(InstallerLauncherTest, RefusedElevationMeansTheInstallerDidNotStart) {
  for (const int code : {126, 127}) {
    ElevatingInstallerLauncher launcher(Script("refusing-" + std::to_string(code), "exit " + std::to_string(code) + "\n"));
    EXPECT_EQ(launcher.run(RecordingInstaller(0), {}, 10s).outcome, Outcome::not_started) << code;
    EXPECT_FALSE(fs::exists(dir_ / "args.txt"));
  }
  ElevatingInstallerLauncher missing(dir_ / "no-elevator");
  EXPECT_EQ(missing.run(RecordingInstaller(0), {}, 10s).outcome, Outcome::not_started);
}

}  // namespace
}  // namespace orvane::platform
