#include "service/segmentation/echo_text.h"

namespace orvane::cortex::service::segmentation {

std::string echo_text(std::string_view text) {
  if (text.size() <= kEchoLimit) return std::string(text);
  std::size_t kept = kEchoLimit;
  // Back over continuation bytes to the start of the character that the cut would split.
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U;
  };
  for (int step = 0; step < 3 && kept > 0 && continuation(kept); ++step) --kept;
  return std::string(text.substr(0, kept)) + "\u2026 (cut, " + std::to_string(text.size()) +
         " bytes)";
}

}  // namespace orvane::cortex::service::segmentation
