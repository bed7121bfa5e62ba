/*
 * Makes start-up errors, chains them and renders them as one report. The constructor takes the
 * stack itself when the environment asks for it, so the trace shows where the error was made.
 * Wrapping flattens the lower error into a list of texts, which the report prints in order from
 * the outermost cause to the deepest.
 */
#include "base/startup_error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvane::cortex::base {
namespace {

// Appends `text` with every line after its first starting at the column of `indent`.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

std::string demangled_frame(const char* frame) {
  // glibc writes "binary(symbol+0xoffset) [0xaddress]".
  std::string text(frame);
  auto open = text.find('(');
  auto plus = text.find('+', open);
  // A frame without a symbol, "app(+0x1f) [0x40]", has the plus right after the parenthesis and
  // stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  // The demangler allocates the name with malloc, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return text;
  // "app(_Z3foov+0x1f) [0x40]" becomes "app(foo()+0x1f) [0x40]".
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

}  // namespace

StartupError::StartupError(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)) {
  if (backtrace_enabled()) backtrace_ = capture_backtrace();
}

StartupError StartupError::wrap(std::string message, const StartupError& lower) {
  std::vector<std::string> causes{lower.message()};
  causes.insert(causes.end(), lower.causes().begin(), lower.causes().end());
  // The lower error's trace is not carried over; with traces enabled, the new error records the
  // stack of this call.
  return StartupError(std::move(message), std::move(causes));
}

std::string format_error_report(const StartupError& error) {
  std::string out = "Error: " + error.message();
  if (!error.causes().empty()) {
    out += "\n\nCaused by:";
    bool numbered = error.causes().size() > 1;
    for (std::size_t i = 0; i < error.causes().size(); ++i) {
      out += '\n';
      // The number and ": " take seven columns, the width of the indent for continued lines. A
      // lone cause gets no number and four columns.
      if (numbered) {
        char index[32];
        std::snprintf(index, sizeof index, "%5zu: ", i);
        out += index;
        append_indented(out, error.causes()[i], "       ");
      } else {
        out += "    ";
        append_indented(out, error.causes()[i], "    ");
      }
    }
  }
  if (error.backtrace()) {
    out += "\n\nStack backtrace:\n";
    out += *error.backtrace();
    while (!out.empty() && out.back() == '\n') out.pop_back();
  }
  out += '\n';
  return out;
}

bool backtrace_enabled(const Environment& env) {
  auto value = env.get("ORVANE_CORTEX_BACKTRACE");
  return value && !value->empty() && *value != "0";
}

std::string capture_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  // The strings live in the one block that holds the array, so a single free releases them. A null
  // result still gives numbered lines, with "<unknown>" as text.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string trace;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    char index[32];
    std::snprintf(index, sizeof index, "%4d: ", i - 1);
    trace += index;
    trace += symbols ? demangled_frame(symbols.get()[i]) : "<unknown>";
    trace += '\n';
  }
  return trace;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // This is the GNU form of strerror_r: the text may lie outside the buffer, so the returned
  // pointer is what counts.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace orvane::cortex::base
