#include "service/ai_runtime/secret_redaction.h"

#include <algorithm>

namespace orvane::cortex::service::ai_runtime {

namespace {

// Pieces of the original text; a redacted piece stands for the marker.
struct Piece {
  std::string_view text;
  bool redacted;
};

void split_out(std::string_view secret, std::vector<Piece>& pieces) {
  std::vector<Piece> next;
  next.reserve(pieces.size());
  for (const Piece& piece : pieces) {
    if (piece.redacted) {
      next.push_back(piece);
      continue;
    }
    std::size_t pos = 0;
    for (std::size_t found; (found = piece.text.find(secret, pos)) != std::string_view::npos;
         pos = found + secret.size()) {
      if (found > pos) next.push_back({piece.text.substr(pos, found - pos), false});
      next.push_back({{}, true});
    }
    if (pos < piece.text.size()) next.push_back({piece.text.substr(pos), false});
  }
  pieces.swap(next);
}

}  // namespace

std::string redact_secrets(std::string_view text, std::vector<std::string_view> secrets) {
  std::erase_if(secrets, [](std::string_view secret) { return secret.empty(); });
  std::sort(secrets.begin(), secrets.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  std::vector<Piece> pieces{{text, false}};
  for (std::string_view secret : secrets) split_out(secret, pieces);

  std::string result;
  for (const Piece& piece : pieces) result.append(piece.redacted ? kRedactedMarker : piece.text);
  return result;
}

}  // namespace orvane::cortex::service::ai_runtime
