/*
 * Turns an event into one line of text and writes it through a spdlog logger named after its
 * target, created on first use and found in the registry afterwards.
 */
#include "logging.h"

namespace orvane::cortex::logging {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

std::string format_event(std::string_view message, std::initializer_list<Field> fields) {
  std::string line(message);
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
  return line;
}

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // Passed as an argument to "{}", so braces in a message or value are not read as format fields.
  logger(target)->log(level, "{}", format_event(message, fields));
}

}  // namespace orvane::cortex::logging
