#include "service/provider_config/json_document.h"

#include <cstdint>
#include <optional>

namespace orvane::cortex::service::provider_config {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The JSON library's messages start with an internal code in brackets; the rest is the reason.
std::string without_exception_code(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// "syntax error while parsing value - invalid literal at byte 5": the library's reason without
// its "parse error at line L, column C: " lead and without the bytes it quotes after
// "; last read: ".
std::string kind_and_position(std::string_view library_text, std::size_t position) {
  const std::string reason = without_exception_code(library_text);
  std::string_view what = reason;
  if (what.starts_with("parse error")) {
    const auto lead = what.find(": ");
    if (lead != std::string_view::npos) what.remove_prefix(lead + 2);
  }
  if (const auto quoted = what.find("; last read: "); quoted != std::string_view::npos)
    what = what.substr(0, quoted);
  return std::string(what) + " at byte " + std::to_string(position);
}

// First pass over the text: syntax and depth only, so a hostile file is refused before any
// value is built. The library's own parser would skip a byte-order mark and has no depth limit.
class DepthCheck final : public nlohmann::json_sax<Json> {
 public:
  explicit DepthCheck(JsonErrorText error_text) : error_text_(error_text) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    error_ = error_text_ == JsonErrorText::quoting_input
                 ? without_exception_code(error.what())
                 : kind_and_position(error.what(), position);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  JsonErrorText error_text_;
  std::size_t depth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

base::Expected<Json, std::string> parse_json_document(std::string_view text,
                                                      JsonErrorText error_text) {
  if (text.starts_with(kByteOrderMark)) {
    return base::unexpected(
        std::string("parse error at line 1, column 1: a byte-order mark is not white space"));
  }
  DepthCheck check(error_text);
  const bool accepted =
      Json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  if (!accepted) return base::unexpected(check.error().value_or("invalid JSON"));
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded()) return base::unexpected(std::string("invalid JSON"));
  return value;
}

}  // namespace orvane::cortex::service::provider_config
