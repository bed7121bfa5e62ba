/*
 * Runs a body on a thread of its own with a chosen stack size and waits for it, so the caller sees
 * a plain function call. Caller and thread share one ThreadContext: the thread writes the result
 * or the panic flag, and the caller reads them only after the join. Failures come back as a
 * StartupError.
 */
#include "server_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd_output.h"
#include "base/panic.h"

namespace orvane::cortex {
namespace {

// Lives on the caller's stack, which is sound only because the caller joins the thread before
// returning.
struct ThreadContext {
  ServerThreadBody body;
  std::optional<base::StartupError> result;
  bool panicked = false;
};

void* server_thread_main(void* raw) {
  auto* context = static_cast<ThreadContext*>(raw);
  ::pthread_setname_np(::pthread_self(), os_thread_name(kServerThreadName).c_str());
  // An exception that left a thread's entry function would end the process, so it becomes a flag
  // and a report.
  try {
    context->result = context->body();
  } catch (...) {
    context->panicked = true;
    base::write_all(STDERR_FILENO,
                    format_panic_report(kServerThreadName, std::current_exception()));
  }
  return nullptr;
}

}  // namespace

// Cuts "orvane-cortex-server" to "orvane-cortex-s"; Linux refuses a longer name outright instead
// of shortening it.
std::string os_thread_name(std::string_view name) { return std::string(name.substr(0, 15)); }

std::string format_panic_report(std::string_view thread_name, std::exception_ptr failure) {
  std::string where;
  std::string what = "unknown failure";
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr; only a StartupPanic adds a
    // file and line.
    std::rethrow_exception(failure);
  } catch (const base::StartupPanic& panic) {
    where = " at " + std::filesystem::path(panic.where().file_name()).filename().string() + ":" +
            std::to_string(panic.where().line());
    what = panic.what();
  } catch (const std::exception& exception) {
    what = exception.what();
  } catch (...) {
  }
  return "thread '" + std::string(thread_name) + "' panicked" + where + ":\n" + what + "\n";
}

std::optional<base::StartupError> run_on_server_thread(ServerThreadBody body) {
  ThreadContext context{std::move(body), std::nullopt, false};
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  int error = ::pthread_attr_setstacksize(&attributes, kServerThreadStackBytes);
  pthread_t thread;
  // Skipped when the stack size was refused, so either error reaches the one check below.
  if (error == 0) error = ::pthread_create(&thread, &attributes, &server_thread_main, &context);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    return base::StartupError("failed to spawn orvane_cortex server thread",
                              {base::os_error_text(error)});
  }
  ::pthread_join(thread, nullptr);
  if (context.panicked) return base::StartupError("orvane_cortex server thread panicked");
  return std::move(context.result);
}

}  // namespace orvane::cortex
