#include "base/echo_text.h"

namespace orvane::cortex::base {
namespace text {

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t kept = limit;
  // Back over continuation bytes to the start of the character that the cut would split.
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U;
  };
  for (int step = 0; step < 3 && kept > 0 && continuation(kept); ++step) --kept;
  return std::string(text.substr(0, kept)) + "\u2026 (cut, " + std::to_string(text.size()) +
         " bytes)";
}

}  // namespace text
}  // namespace orvane::cortex::base
