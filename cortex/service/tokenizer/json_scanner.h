#pragma once

// A streaming JSON reader (RFC 8259) for large definition documents: it reports values to
// a handler as it reads them, like a SAX parser, several times faster than a general
// purpose JSON library on documents made of hundreds of thousands of short strings.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::cortex::service::tokenizer {

class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  // Each returns false to stop reading; the handler then holds the reason.
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool number_integer(std::int64_t value) = 0;    // negative integers
  virtual bool number_unsigned(std::uint64_t value) = 0;  // non-negative integers
  virtual bool number_float(double value) = 0;            // fractions, exponents, huge integers
  virtual bool string(std::string& value) = 0;
  virtual bool key(std::string& value) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

struct ScanResult {
  bool ok = false;
  bool stopped_by_handler = false;  // a handler call returned false
  std::string error;                // syntax error with line and column
};

// Reads exactly one JSON value with optional white space around it.
ScanResult scan_json(std::string_view text, JsonEvents& events);

}  // namespace orvane::cortex::service::tokenizer
