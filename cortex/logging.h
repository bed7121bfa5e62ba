#pragma once

// Structured events of the service: a level, a module target beneath "orvane_cortex",
// a message and named fields, written as "message name=value name=value".

#include <spdlog/spdlog.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::cortex::logging {

struct Field {
  std::string_view name;
  std::string value;
};

// The logger of one module target, for example "orvane_cortex::server::health".
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Message followed by " name=value" per field.
std::string format_event(std::string_view message, std::initializer_list<Field> fields);

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(spdlog::level::info, target, message, fields);
}

inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(spdlog::level::warn, target, message, fields);
}

}  // namespace orvane::cortex::logging
