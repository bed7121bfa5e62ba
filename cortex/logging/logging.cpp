/*
 * Carries an event from the calling code into the pipeline and sets that pipeline up. An emit
 * finds its target's logger, checks the level and only then joins message and fields into one
 * text. Setup starts the daily file's queue before it configures the pipeline, so the outputs go
 * in together. Process-wide setup runs once; the flush at the end waits for both queues within one
 * timeout.
 */
#include "logging/logging.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/panic.h"
#include "base/unicode_text.h"
#include "orvane/platform/executable_dir.h"

namespace orvane::cortex::logging {
namespace {

constexpr std::string_view kLoggingTarget = "orvane_cortex::logging";

std::optional<std::filesystem::path> working_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  return global_log_pipeline().logger(target);
}

std::string format_event(std::string_view message, std::initializer_list<Field> fields) {
  std::string line(message);
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    // Values alone are escaped and cut here; message and names go in as they stand. The sink
    // escapes the whole text again, which does no harm because backslashes are kept.
    line += bounded_log_text(field.value);
  }
  return line;
}

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  auto module_logger = logger(target);
  if (!module_logger->should_log(level)) return;
  // Passing the text as an argument keeps braces in it from being read as format placeholders.
  module_logger->log(level, "{}", format_event(message, fields));
}

bool colour_enabled(const base::Environment& env) {
  auto value = env.get("NO_COLOR");
  // Any non-empty UTF-8 value turns colour off, even "0".
  return !value || value->empty() || !base::text::is_valid_utf8(*value);
}

std::filesystem::path log_directory(const std::optional<std::filesystem::path>& executable_dir,
                                    const std::optional<std::filesystem::path>& working_dir) {
  if (executable_dir) return *executable_dir / "log";
  if (working_dir) return *working_dir / "log";
  return std::filesystem::path(".") / "log";
}

void install_logging(LogPipeline& pipeline, LoggingSetup setup) {
  LogPipeline::Outputs outputs{std::move(setup.console), setup.colour, nullptr, setup.clock};
  std::error_code error;
  std::filesystem::create_directories(setup.directory, error);
  // Without a directory the console is the only output and setup goes on; a day's file that fails
  // to open, below, ends in a panic instead.
  if (error) {
    pipeline.configure(std::move(setup.filter), std::move(outputs));
    return;
  }
  DailyLogFile::Options options;
  options.directory = setup.directory;
  options.clock = setup.clock;
  options.before_write = std::move(setup.before_write);
  auto file = DailyLogFile::start(std::move(options));
  if (!file) {
    std::string message = file.error().message();
    for (const auto& cause : file.error().causes()) message += ": " + cause;
    base::panic(message);
  }
  outputs.file = std::move(file).value();
  pipeline.configure(std::move(setup.filter), std::move(outputs));
  pipeline.logger(kLoggingTarget)
      ->info("{}", format_event("file logging initialized", {{"path", setup.directory.string()}}));
}

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    const base::Environment& env = base::process_environment();
    LogPipeline& pipeline = global_log_pipeline();
    LoggingSetup setup;
    setup.directory = log_directory(platform::executable_dir(), working_directory());
    setup.colour = colour_enabled(env);
    setup.filter = LogFilter::from_env(env);
    setup.console = stdout_console();
    // Needs the filter before the next call moves the setup away.
    install_library_log_bridges(setup.filter, env);
    install_logging(pipeline, std::move(setup));
    // Code that logs through spdlog's default logger lands in the same pipeline.
    spdlog::set_default_logger(pipeline.logger("orvane_cortex"));
  });
}

bool flush_log_outputs(std::chrono::milliseconds timeout) {
  // The file first: a console nobody reads must not cost the file its last lines.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool file = global_log_pipeline().wait_file_idle(timeout);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // If the file took 1500 of 2000 ms, the console gets 500; an overrun is clamped to zero, which
  // only checks. The call stands left of && so that it runs even when the file timed out.
  return wait_console_idle(std::max(left, std::chrono::milliseconds::zero())) && file;
}

}  // namespace orvane::cortex::logging
