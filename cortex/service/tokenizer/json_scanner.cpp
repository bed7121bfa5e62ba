/*
 * Checks a JSON text from front to back and reports each value to a JsonEvents handler as soon as
 * it is read, without building a tree. scan_json runs one Scanner, whose value loop tracks the
 * open containers and hands keys and scalars to smaller readers; they all advance the shared pos_.
 * A reader returns false either after a syntax error, with error_ filled, or after a handler
 * refusal, with stopped_ set, and finish turns that state into the result. Strings and keys are
 * decoded into one reused buffer, so a handler must copy or move the text during its call.
 */
#include "service/tokenizer/json_scanner.h"
#include "base/unicode_text.h"

#include "service/tokenizer/utf8.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace orvane::cortex::service::tokenizer {
namespace {

// Serves one run: pos_, error_ and stopped_ are not reset for a second one, and the text and the
// handler are only referred to, so both must outlive it.
class Scanner {
 public:
  Scanner(std::string_view text, JsonEvents& events) : text_(text), events_(events) {}

  ScanResult run() {
    ScanResult result;
    skip_space();
    if (at_end()) return fail("unexpected end of input; expected a value");
    if (!value()) return finish();
    skip_space();
    if (!at_end()) return fail("unexpected content after the JSON value");
    result.ok = true;
    return result;
  }

 private:
  // Containers are kept on an explicit stack, so deep nesting cannot exhaust the call stack.
  enum class Frame : unsigned char { Object, Array };

  bool at_end() const { return pos_ >= text_.size(); }
  // No bounds check, so at_end has to be ruled out first.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  ScanResult finish() {
    ScanResult result;
    result.stopped_by_handler = stopped_;
    result.error = error_;
    return result;
  }

  ScanResult fail(std::string reason) {
    set_error(std::move(reason));
    return finish();
  }

  bool set_error(std::string reason) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = "syntax error at line " + std::to_string(line) + ", column " + std::to_string(column) +
             ": " + reason;
    return false;
  }

  bool handler(bool keep_going) {
    // Keeps a refusal apart from a syntax error; error_ stays empty, since the handler holds the
    // reason.
    if (!keep_going) stopped_ = true;
    return keep_going;
  }

  // Reads one complete value (scalar or container).
  bool value() {
    std::vector<Frame> stack;
    // True while a value must come next; false once one is complete, when the innermost container
    // decides what may follow.
    bool expect_value = true;
    while (true) {
      if (expect_value) {
        skip_space();
        if (at_end()) return set_error("unexpected end of input; expected a value");
        const char c = peek();
        if (c == '{') {
          ++pos_;
          if (!handler(events_.start_object())) return false;
          skip_space();
          // An empty object closes here without a frame. A '}' after a comma does not get this
          // far: {"a":1,} fails in member_key.
          if (!at_end() && peek() == '}') {
            ++pos_;
            if (!handler(events_.end_object())) return false;
            expect_value = false;
          } else {
            stack.push_back(Frame::Object);
            // The first key is read here and later ones after a comma, so the top of the loop
            // always stands at a value.
            if (!member_key()) return false;
            continue;
          }
        } else if (c == '[') {
          ++pos_;
          if (!handler(events_.start_array())) return false;
          skip_space();
          // As with objects, only a ']' right after the '[' makes an empty array; [1,] reaches
          // scalar at the ']' and fails.
          if (!at_end() && peek() == ']') {
            ++pos_;
            if (!handler(events_.end_array())) return false;
            expect_value = false;
          } else {
            stack.push_back(Frame::Array);
            continue;
          }
        } else if (!scalar()) {
          return false;
        } else {
          expect_value = false;
        }
      }
      // After a value: close containers or move to the next element.
      if (stack.empty()) return true;
      skip_space();
      if (at_end()) return set_error("unexpected end of input inside a container");
      const char c = peek();
      if (c == ',') {
        ++pos_;
        if (stack.back() == Frame::Object && !member_key()) return false;
        expect_value = true;
      } else if (c == '}' && stack.back() == Frame::Object) {
        ++pos_;
        // expect_value stays false, as the closed container is itself a finished value of its
        // parent. In [[1]] the first ']' leaves one frame and the second leaves none, which ends
        // the loop.
        stack.pop_back();
        if (!handler(events_.end_object())) return false;
      } else if (c == ']' && stack.back() == Frame::Array) {
        ++pos_;
        stack.pop_back();
        if (!handler(events_.end_array())) return false;
      } else {
        return set_error(stack.back() == Frame::Object ? "expected ',' or '}'"
                                                       : "expected ',' or ']'");
      }
    }
  }

  // "key" : — leaves the position at the member's value.
  bool member_key() {
    skip_space();
    if (at_end() || peek() != '"') return set_error("expected a string key");
    if (!read_string()) return false;
    if (!handler(events_.key(buffer_))) return false;
    skip_space();
    if (at_end() || peek() != ':') return set_error("expected ':' after a key");
    ++pos_;
    return true;
  }

  bool scalar() {
    const char c = peek();
    if (c == '"') {
      if (!read_string()) return false;
      // The handler gets the buffer itself and may move from it, because read_string clears it
      // before each use.
      return handler(events_.string(buffer_));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (literal("true")) return handler(events_.boolean(true));
    if (literal("false")) return handler(events_.boolean(false));
    if (literal("null")) return handler(events_.null());
    return set_error("unexpected character");
  }

  bool literal(std::string_view word) {
    // substr shortens at the end of the text, so a cut-off word just does not match. Letters after
    // a match, as in truex, are refused by whoever looks for the next token.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool number() {
    // The JSON grammar is checked by hand because from_chars is looser: it would take 01 and 1. as
    // numbers.
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) return set_error("invalid number");
    if (peek() == '0') {
      ++pos_;
      if (digit()) return set_error("invalid number: leading zero");
    } else {
      while (digit()) ++pos_;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digit()) return set_error("invalid number: expected a digit after '.'");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return set_error("invalid number: expected a digit in the exponent");
      while (digit()) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // An integer beyond 64 bits falls through and is reported as a double: 18446744073709551616 is
    // one more than the unsigned range holds.
    if (integral) {
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc())
          return handler(events_.number_integer(value));
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc())
          return handler(events_.number_unsigned(value));
      }
    }
    double value = 0.0;
    const auto parsed = std::from_chars(first, last, value);
    // A magnitude no double can hold, such as 1e400, is an error rather than infinity.
    if (parsed.ec == std::errc::result_out_of_range) return set_error("number out of range");
    if (parsed.ec != std::errc() || parsed.ptr != last) return set_error("invalid number");
    return handler(events_.number_float(value));
  }

  bool read_hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = base::text::hex_digit_value(text_[pos_ + static_cast<std::size_t>(i)]);
      if (v < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    pos_ += 4;
    return true;
  }

  // Reads a string starting at its opening quote into buffer_.
  bool read_string() {
    ++pos_;
    buffer_.clear();
    while (true) {
      // Copy the plain run up to the next quote, backslash, control or non-ASCII byte.
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      buffer_.append(text_, pos_, run - pos_);
      pos_ = run;
      if (at_end()) return set_error("unexpected end of input inside a string");
      const auto b = static_cast<unsigned char>(peek());
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return set_error("control character inside a string");
      if (b >= 0x80) {
        const std::size_t length = utf8::sequence_length(b);
        // A lead below 0xC2 is a continuation byte or starts an overlong form, and one above 0xF4
        // would pass U+10FFFF. The length is tested before substr, which would clip the sequence
        // at the end of the text.
        if (b < 0xC2 || b > 0xF4 || pos_ + length > text_.size() ||
            !base::text::is_valid_utf8(text_.substr(pos_, length))) {
          return set_error("invalid UTF-8 inside a string");
        }
        buffer_.append(text_, pos_, length);
        pos_ += length;
        continue;
      }
      // Escape sequence; errors point at its backslash.
      const std::size_t escape_start = pos_;
      auto escape_error = [&](std::string reason) {
        pos_ = escape_start;
        return set_error(std::move(reason));
      };
      ++pos_;
      if (at_end()) return set_error("unexpected end of input inside a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': buffer_.push_back('"'); break;
        case '\\': buffer_.push_back('\\'); break;
        case '/': buffer_.push_back('/'); break;
        case 'b': buffer_.push_back('\b'); break;
        case 'f': buffer_.push_back('\f'); break;
        case 'n': buffer_.push_back('\n'); break;
        case 'r': buffer_.push_back('\r'); break;
        case 't': buffer_.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return escape_error("invalid \\u escape");
          if (cp >= 0xDC00 && cp <= 0xDFFF) return escape_error("lone low surrogate in \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u")
              return escape_error("high surrogate without a low surrogate");
            pos_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return escape_error("high surrogate without a low surrogate");
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(buffer_, cp);
          break;
        }
        default: return escape_error("invalid escape sequence");
      }
    }
  }

  std::string_view text_;
  JsonEvents& events_;
  std::size_t pos_ = 0;
  std::string buffer_;
  std::string error_;
  bool stopped_ = false;
};

}  // namespace

ScanResult scan_json(std::string_view text, JsonEvents& events) {
  return Scanner(text, events).run();
}

}  // namespace orvane::cortex::service::tokenizer
