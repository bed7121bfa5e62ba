// The runner on the raised side of an installation, started as an elevator would start it:
// with the sealed package copy as standard input and the package's name and digest first.
#include <gtest/gtest.h>

#include <QString>

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "orvane/platform/installer_launcher.h"
#include "orvane/testing/child_process.h"
#include "private_package_copy.h"
#include "support/update_fixture.h"

namespace orvane::update_helper::test {
namespace {

using namespace std::chrono_literals;
using Outcome = platform::InstallerRun::Outcome;

const std::string kRunner = INSTALL_RUNNER;

// Runs the fixture's package through the runner, with env(1) as an elevator that raises nothing.
platform::InstallerRun RunThroughRunner(const UpdateFixture& fixture, const std::string& sha256,
                                        const std::vector<std::string>& arguments) {
  const auto copy = CopyPackagePrivately(fixture.package());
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
  const auto run = RunThroughRunner(fixture, fixture.PackageSha256(), {});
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
    const auto run = RunThroughRunner(fixture, other, {"/S"});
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
    const char* error;
  };
  const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (const Case& c :
       {Case{{"editor-update.run", empty_sha256}, "The package copy on standard input is not sealed against change.\n"},
        Case{{"editor-update.run"},
             "Usage: orvane-install-update <package file name> <sha256> [installer arguments...]\n"}}) {
    orvane::testing::ProcessOptions options;
    options.args = c.arguments;
    const auto result = orvane::testing::run_process(kRunner, options, 10s);
    EXPECT_EQ(result.exit_code, 127);
    EXPECT_EQ(result.err, c.error);
  }
}

}  // namespace
}  // namespace orvane::update_helper::test
