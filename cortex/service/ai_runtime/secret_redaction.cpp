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

bool mask_secret_start_at_end(std::string& head, std::span<const std::string_view> secrets) {
  std::size_t longest = 0;
  for (std::string_view secret : secrets) {
    if (secret.size() <= kMaskedSecretStartBytes) continue;
    for (std::size_t length = std::min(secret.size() - 1, head.size());
         length >= kMaskedSecretStartBytes && length > longest; --length) {
      if (std::string_view(head).ends_with(secret.substr(0, length))) {
        longest = length;
        break;
      }
    }
  }
  if (longest == 0) return false;
  head.resize(head.size() - longest);
  head.append(kRedactedMarker);
  return true;
}

std::string mask_cut_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  constexpr std::string_view kCutMark = "...";
  // The cut ends from the right, so a masked end leaves the positions of those before it.
  std::vector<std::size_t> ends;
  for (std::size_t found = text.find(kCutMark); found != std::string_view::npos;
       found = text.find(kCutMark, found + 1))
    ends.push_back(found);
  ends.push_back(text.size());
  std::string out(text);
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
    std::string head = out.substr(0, *end);
    if (mask_secret_start_at_end(head, secrets)) out = head + out.substr(*end);
  }
  return out;
}

}  // namespace orvane::cortex::service::ai_runtime
