#include "orvane/platform/installer_launcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane/testing/scoped_env.h"
#include "orvane/testing/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = InstallerRun::Outcome;

const InstallerIdentity kIdentity{"editor-update.run", std::string(64, 'a')};

class InstallerLauncherTest : public ::testing::Test {
 protected:
  orvane::testing::TempDir scratch_;
  const fs::path dir_ = scratch_.path();

  // A shell script named `name`; `body` follows the interpreter line.
  fs::path Script(const std::string& name, const std::string& body, fs::perms mode = fs::perms::owner_all) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, mode);
    return path;
  }
  // An installer that writes the path it runs as to ran-as.txt and each argument on a line of
  // args.txt, and exits with `code`.
  fs::path RecordingInstaller(int code) {
    return Script("installer", "printf '%s\\n' \"$0\" > '" + (dir_ / "ran-as.txt").string() +
                                   "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   (dir_ / "args.txt").string() + "'\nexit " + std::to_string(code) + "\n");
  }
  static SealedFile Sealed(const fs::path& file) {
    auto copy = SealedFile::copy_of(file, 64 << 20);
    if (!copy) throw std::runtime_error("cannot copy " + file.string());
    return std::move(*copy);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(InstallerLauncherTest, DirectLaunchPassesWholeArgumentsAndTheExitCode) {
  DirectInstallerLauncher launcher;
  const auto run = launcher.run(Sealed(RecordingInstaller(3)), kIdentity, {"/S", "/D=/opt/with space/app"}, 10s);
  EXPECT_EQ(run.outcome, Outcome::finished);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(Read("args.txt"), "/S\n/D=/opt/with space/app\n");
  EXPECT_EQ(Read("ran-as.txt"), std::string(kInstallerPath) + "\n");
}

// The file the copy was made of is changed before the start: the copy runs.
TEST_F(InstallerLauncherTest, RunsTheCopyNotTheFileItWasMadeOf) {
  const fs::path installer = RecordingInstaller(0);
  const SealedFile copy = Sealed(installer);
  Script("installer", "touch '" + (dir_ / "swapped-ran").string() + "'\n");
  DirectInstallerLauncher launcher;
  EXPECT_EQ(launcher.run(copy, kIdentity, {"/S"}, 10s).exit_code, 0);
  EXPECT_EQ(Read("args.txt"), "/S\n");
  EXPECT_FALSE(fs::exists(dir_ / "swapped-ran"));
}

TEST_F(InstallerLauncherTest, DirectLaunchOfWhatCannotRunDoesNotStart) {
  DirectInstallerLauncher launcher;
  for (const char* bytes : {"plain text, no interpreter line\n", "#!/nonexistent/interpreter\n",
                            "\x7f"
                            "ELF cut"}) {
    std::ofstream(dir_ / "unrunnable") << bytes;
    EXPECT_EQ(launcher.run(Sealed(dir_ / "unrunnable"), kIdentity, {}, 10s).outcome, Outcome::not_started) << bytes;
  }
}

TEST_F(InstallerLauncherTest, AnInstallerKilledBySignalHasNoExitCode) {
  DirectInstallerLauncher launcher;
  const auto run = launcher.run(Sealed(Script("killed", "kill -9 $$\n")), kIdentity, {}, 10s);
  EXPECT_EQ(run.outcome, Outcome::finished);
  EXPECT_FALSE(run.exit_code.has_value());
}

TEST_F(InstallerLauncherTest, AnInstallerStillRunningAfterTheTimeIsLeftRunning) {
  DirectInstallerLauncher launcher;
  const auto pid_file = dir_ / "pid";
  const auto run = launcher.run(Sealed(Script("slow", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n")),
                                kIdentity, {}, 300ms);
  EXPECT_EQ(run.outcome, Outcome::unfinished);
  const pid_t pid = std::stoi(Read("pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the installer was ended";
  ::kill(pid, SIGKILL);
}

TEST_F(InstallerLauncherTest, ElevatedLaunchRunsTheInstallerThroughTheElevator) {
  const auto elevator =
      Script("elevator", "printf '%s\\n' \"$1\" > '" + (dir_ / "elevated.txt").string() + "'\nexec \"$@\"\n");
  ElevatingInstallerLauncher launcher(elevator);
  const auto run = launcher.run(Sealed(RecordingInstaller(2)), kIdentity, {"/S", "/D=/opt/app"}, 10s);
  EXPECT_EQ(run.outcome, Outcome::finished);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(Read("elevated.txt"), std::string(kInstallerPath) + "\n");
  EXPECT_EQ(Read("args.txt"), "/S\n/D=/opt/app\n");
}

// Behind an elevator that, like pkexec, closes every descriptor but the standard three on exec
// and runs the path it was given, both kinds of package run from the copy: a program and a
// script, whose interpreter opens the path again after the exec.
TEST_F(InstallerLauncherTest, ElevatedLaunchRunsProgramsAndScriptsBehindADescriptorClosingElevator) {
  ElevatingInstallerLauncher launcher(DESCRIPTOR_CLOSING_ELEVATOR);
  const auto script = launcher.run(Sealed(RecordingInstaller(5)), kIdentity, {"/S", "/D=/opt/app"}, 10s);
  EXPECT_EQ(script.outcome, Outcome::finished);
  EXPECT_EQ(script.exit_code, 5);
  EXPECT_EQ(Read("args.txt"), "/S\n/D=/opt/app\n");
  EXPECT_EQ(Read("ran-as.txt"), std::string(kInstallerPath) + "\n");

  // The shell's own executable as the installer, given a command instead of the installer's
  // arguments.
  const auto program =
      launcher.run(Sealed("/bin/sh"), kIdentity,
                   {"-c", "printf '%s\\n' \"$0\" > '" + (dir_ / "program.txt").string() + "'; exit 6"}, 10s);
  EXPECT_EQ(program.outcome, Outcome::finished);
  EXPECT_EQ(program.exit_code, 6);
  EXPECT_EQ(Read("program.txt"), std::string(kInstallerPath) + "\n");
}

// pkexec refuses to start when the SHELL it is given is not in /etc/shells, or a locale value
// looks like a path: the elevator gets a fixed search path and the locale variables it accepts,
// and nothing else of this process's environment (the loader's variables neither).
TEST_F(InstallerLauncherTest, TheElevatorGetsOnlyTheLocaleAndASearchPath) {
  std::vector<std::unique_ptr<orvane::testing::ScopedEnv>> env;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"SHELL", "/opt/tools/bin/fish"},
           {"LD_PRELOAD", (dir_ / "preload.so").string()},
           {"HOME", dir_.string()},
           {"DISPLAY", ":0"},
           {"LANG", "de_DE.UTF-8"},
           {"LANGUAGE", "de:en"},
           {"LC_ALL", std::nullopt},
           {"LC_MESSAGES", "../../tmp/messages"},
           {"LC_TIME", "en_DK.UTF-8@%s"},
           {"LC_NUMERIC", "C"},
           {"LC_CTYPE", std::nullopt},
           {"LC_COLLATE", std::nullopt},
           {"LC_MONETARY", std::nullopt},
           {"LINGUAS", std::nullopt},
       }) {
    env.push_back(std::make_unique<orvane::testing::ScopedEnv>(name, value));
  }
  // What the elevator was started with, not what its shell adds.
  ElevatingInstallerLauncher launcher(Script("elevator", "tr '\\0' '\\n' < /proc/$$/environ | sort > '" +
                                                             (dir_ / "environment.txt").string() + "'\nexec \"$@\"\n"));
  const auto run = launcher.run(Sealed(RecordingInstaller(0)), kIdentity, {"/S"}, 10s);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(Read("environment.txt"),
            "LANG=de_DE.UTF-8\nLANGUAGE=de:en\nLC_NUMERIC=C\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
  EXPECT_EQ(Read("args.txt"), "/S\n");
}

TEST_F(InstallerLauncherTest, RefusedElevationMeansTheInstallerDidNotStart) {
  for (const int code : {126, 127}) {
    ElevatingInstallerLauncher launcher(
        Script("refusing-" + std::to_string(code), "exit " + std::to_string(code) + "\n"));
    EXPECT_EQ(launcher.run(Sealed(RecordingInstaller(0)), kIdentity, {}, 10s).outcome, Outcome::not_started) << code;
    EXPECT_FALSE(fs::exists(dir_ / "args.txt"));
  }
  ElevatingInstallerLauncher missing(dir_ / "no-elevator");
  EXPECT_EQ(missing.run(Sealed(RecordingInstaller(0)), kIdentity, {}, 10s).outcome, Outcome::not_started);
}

// With a runner the elevator is asked to run the runner, which gets the package's name and
// digest before the installer's arguments: what a consent prompt shows of the command line.
// A name that is not a plain file name never reaches a prompt: the copy runs the plain way.
TEST_F(InstallerLauncherTest, ElevatedLaunchThroughARunnerNamesAPlainPackageName) {
  const auto elevator = Script("elevator", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                               (dir_ / "elevated.txt").string() + "'\nexec \"$@\"\n");
  const auto runner =
      Script("runner", "readlink /proc/self/fd/0 > '" + (dir_ / "runner-input.txt").string() + "'\nexit 4\n");
  ElevatingInstallerLauncher launcher(elevator, runner);
  const InstallerIdentity identity{"editor-update.run", std::string(64, 'f')};
  const auto run = launcher.run(Sealed(RecordingInstaller(0)), identity, {"/S", "/D=/opt/app"}, 10s);
  EXPECT_EQ(run.outcome, Outcome::finished);
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(Read("elevated.txt"),
            runner.string() + "\neditor-update.run\n" + std::string(64, 'f') + "\n/S\n/D=/opt/app\n");
  EXPECT_TRUE(Read("runner-input.txt").starts_with("/memfd:update-package")) << "the sealed copy is standard input";
  EXPECT_FALSE(fs::exists(dir_ / "args.txt")) << "only the runner runs the installer";

  for (const std::string name : {"editor update.run", "genuine.run\nother.run", "dir/editor.run", ""}) {
    fs::remove(dir_ / "runner-input.txt");
    const auto plain = launcher.run(Sealed(RecordingInstaller(0)), {name, std::string(64, 'f')}, {"/S"}, 10s);
    EXPECT_EQ(plain.exit_code, 0) << name;
    EXPECT_EQ(Read("elevated.txt"), std::string(kInstallerPath) + "\n/S\n") << name;
    EXPECT_FALSE(fs::exists(dir_ / "runner-input.txt")) << name;
  }
}

// Past the wait nothing reads the installer's standard error any more: a write to it, even one
// past the bound, fails at most, and neither ends nor stalls the installer.
TEST_F(InstallerLauncherTest, AnInstallerWritingToStandardErrorAfterTheWaitKeepsRunning) {
  const auto alive = dir_ / "alive";
  const std::string body =
      "sleep 1\n"
      "echo 'still installing' >&2\n"
      "head -c 10000 /dev/zero | tr '\\0' x >&2\n"
      "echo alive > '" +
      alive.string() + "'\n";
  const auto late = Script("late", body);
  DirectInstallerLauncher launcher;
  EXPECT_EQ(launcher.run(Sealed(late), kIdentity, {}, 100ms).outcome, Outcome::unfinished);
  // The shell creates the file before it writes the line: wait for the line itself.
  for (int tries = 0; tries < 100 && Read("alive") != "alive\n"; ++tries) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Read("alive"), "alive\n") << "the installer died writing to its standard error";
}

// What the started programs write to standard error comes back in the result, bounded, and
// never blocks them; standard output goes nowhere.
TEST_F(InstallerLauncherTest, StandardErrorIsCapturedWithinItsBoundAndStandardOutputDropped) {
  const auto noisy =
      Script("noisy", "out=$(readlink /proc/$$/fd/1)\necho \"$out\" > '" + (dir_ / "stdout.txt").string() +
                          "'\necho 'Error executing command as another user: Not authorized' >&2\n"
                          "head -c 200000 /dev/zero | tr '\\0' x >&2\nexit 127\n");
  ElevatingInstallerLauncher launcher(noisy);
  const auto run = launcher.run(Sealed(RecordingInstaller(0)), kIdentity, {}, 10s);
  EXPECT_EQ(run.outcome, Outcome::not_started);
  EXPECT_EQ(run.error_output.size(), kMaxErrorOutputBytes);
  EXPECT_TRUE(run.error_output.starts_with("Error executing command as another user: Not authorized\nxxx"));
  EXPECT_EQ(Read("stdout.txt"), "/dev/null\n");

  DirectInstallerLauncher direct;
  const auto quiet = direct.run(Sealed(RecordingInstaller(0)), kIdentity, {}, 10s);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.error_output, "");
}

}  // namespace
}  // namespace orvane::platform
