#pragma once

// Runs of the update helper program as the editor starts it, on an UpdateFixture.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane/testing/child_process.h"
#include "support/update_fixture.h"

namespace orvane::update_helper::test {

// The id of a process that has already ended.
std::string EndedPid();

using Changes = std::map<std::string, std::optional<std::string>>;

// The five options for the fixture, each changed (a value) or left out (nothing) as asked.
std::vector<std::string> Arguments(const UpdateFixture& fixture, const Changes& changes = {});

// Options for /bin/sleep standing in for an editor that closes after `seconds`.
orvane::testing::ProcessOptions Sleeping(const std::string& seconds);

// The run ended with `code` and wrote nothing to standard output or standard error.
void ExpectQuietExit(const orvane::testing::ProcessResult& result, int code);

// How RunBare starts a program.
enum class BareStart {
  closed_standard_descriptors,  // with descriptors 0, 1 and 2 closed
  traced,                       // under this process as its tracer, attached before its exec
  child_signal_ignored,         // with SIGCHLD ignored, as a parent may leave it
};

// Runs `program` with `arguments`, this process's environment and the variables of `env`,
// started as `how` says; its exit code, or nothing when it did not exit within `timeout` (it
// is killed then) or was ended by a signal.
std::optional<int> RunBare(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& env, BareStart how,
                           std::chrono::milliseconds timeout);

// A message of the error file as the file holds it.
std::string Line(const char* message);

}  // namespace orvane::update_helper::test
