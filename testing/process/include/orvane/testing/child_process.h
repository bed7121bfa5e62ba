#pragma once

// A program started by a test as a child in a process group of its own. Its stdout and
// stderr are collected as bytes while it runs; standard input is /dev/null. Whatever is left
// of the group is killed with SIGKILL when the child has ended or the object goes away, so a
// failed test never leaves servers behind.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

struct ProcessOptions {
  std::vector<std::string> args;  // argv[1..]; bytes are passed unchanged
  // Start from this process's environment (true) or from an empty one (false).
  bool inherit_env = true;
  // Applied on top: a value sets the variable, std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> working_dir;
};

struct ProcessResult {
  std::optional<int> exit_code;    // set when the program exited by itself
  std::optional<int> term_signal;  // set when a signal ended it
  bool timed_out = false;          // the deadline passed and the group was killed
  std::string out;                 // stdout bytes
  std::string err;                 // stderr bytes
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;

  // Waits until the child ends, at most `timeout`; past it the group is killed and the result
  // says timed_out. Output is complete when this returns. Later calls return the same result.
  ProcessResult wait(std::chrono::milliseconds timeout);

  // True once the collected stdout (or stderr) contains `text`; false after `timeout`, or
  // when both streams have closed without it.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout);

  // The bytes collected so far.
  std::string stdout_so_far() const;
  std::string stderr_so_far() const;

  // Sends `signal` to every process of the child's group.
  void signal_group(int signal);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts `program`, waits for it at most `timeout` and returns what it did.
ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options,
                          std::chrono::milliseconds timeout);

}  // namespace orvane::testing
