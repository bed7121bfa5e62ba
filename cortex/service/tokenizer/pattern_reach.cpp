#include "service/tokenizer/pattern_reach.h"

#include "service/tokenizer/utf8.h"

#include <algorithm>
#include <string_view>

namespace orvane::cortex::service::tokenizer {
namespace {

// A bounded repeat counted past this is taken for an unbounded one, and an alternative that
// reads more is not taken for a local one.
constexpr std::size_t kLongestBoundedRepeat = 256;
// What an anchor reads around its place: the character before and the one or two after it.
constexpr std::size_t kAnchorReach = 2;

enum class Atom { Character, Anchor, Unknown };

struct Repeat {
  std::size_t min = 1;
  std::optional<std::size_t> max = 1;  // none: unbounded
};

class Scanner {
 public:
  explicit Scanner(std::string_view pattern) : p_(pattern) {}

  std::optional<std::size_t> reach() {
    std::size_t reach = 0;
    while (true) {
      const auto branch = alternative();
      if (!branch) return std::nullopt;
      reach = std::max(reach, *branch);
      if (at_end()) return reach;
      ++i_;  // the '|' between alternatives
    }
  }

 private:
  bool at_end() const { return i_ >= p_.size(); }
  char peek() const { return p_[i_]; }

  // One alternative: its items up to the next top-level '|' or the end.
  std::optional<std::size_t> alternative() {
    std::size_t length = 0;
    bool repeated_last = false;
    while (!at_end() && peek() != '|') {
      // Anything after an unbounded repeat may decide the match from far away.
      if (repeated_last) return std::nullopt;
      const Atom atom = next_atom();
      if (atom == Atom::Unknown) return std::nullopt;
      const auto repeat = next_repeat();
      if (!repeat) return std::nullopt;
      if (atom == Atom::Anchor) {
        if (repeat->min != 1 || repeat->max != std::optional<std::size_t>(1)) return std::nullopt;
        length += kAnchorReach;
      } else if (!repeat->max || *repeat->max > kLongestBoundedRepeat) {
        if (repeat->min > kLongestBoundedRepeat) return std::nullopt;
        // Its least count and the character that ends the run.
        length += repeat->min + 1;
        repeated_last = true;
      } else {
        length += *repeat->max;
      }
    }
    if (length > kLongestBoundedRepeat) return std::nullopt;
    return length;
  }

  Atom next_atom() {
    const char c = peek();
    switch (c) {
      case '(':
      case ')':
      case '*':
      case '+':
      case '?':
      case '{':
      case '}': return Atom::Unknown;
      case '^':
      case '$': ++i_; return Atom::Anchor;
      case '.': ++i_; return Atom::Character;
      case '[': return skip_class() ? Atom::Character : Atom::Unknown;
      case '\\': return escape();
      default: skip_character(); return Atom::Character;
    }
  }

  void skip_character() { i_ += utf8::sequence_length(static_cast<unsigned char>(peek())); }

  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Skips "{...}" at the current place.
  bool skip_braces() {
    if (at_end() || peek() != '{') return false;
    const auto close = p_.find('}', i_);
    if (close == std::string_view::npos) return false;
    i_ = close + 1;
    return true;
  }

  Atom escape() {
    ++i_;
    if (at_end()) return Atom::Unknown;
    const char c = peek();
    ++i_;
    if (std::string_view("sSdDwWhHtnrfvae").find(c) != std::string_view::npos) {
      return Atom::Character;
    }
    if (std::string_view("bBAzZ").find(c) != std::string_view::npos) return Atom::Anchor;
    if (c == 'p' || c == 'P') return skip_braces() ? Atom::Character : Atom::Unknown;
    if (c == 'x') {
      if (!at_end() && peek() == '{') return skip_braces() ? Atom::Character : Atom::Unknown;
      for (int digit = 0; digit < 2 && !at_end() && is_hex(peek()); ++digit) ++i_;
      return Atom::Character;
    }
    if (c == 'u') {
      for (int digit = 0; digit < 4; ++digit) {
        if (at_end() || !is_hex(peek())) return Atom::Unknown;
        ++i_;
      }
      return Atom::Character;
    }
    // Back-references, octal codes, \k, \g, \K, \R, \X and the other letter escapes.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return Atom::Unknown;
    // An escaped symbol or character stands for itself.
    i_ += utf8::sequence_length(b) - 1;
    return Atom::Character;
  }

  bool skip_class() {
    i_ = class_end(p_, i_);
    return i_ != std::string_view::npos;
  }

  std::optional<std::size_t> number() {
    std::size_t value = 0;
    const std::size_t begin = i_;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(peek() - '0'),
                                    kLongestBoundedRepeat + 1);
      ++i_;
    }
    if (i_ == begin) return std::nullopt;
    return value;
  }

  // The repeat after an atom (none: once). Nothing when it is not one this scanner reads.
  std::optional<Repeat> next_repeat() {
    Repeat repeat;
    if (at_end()) return repeat;
    switch (peek()) {
      case '?':
        repeat = {0, 1};
        ++i_;
        break;
      case '*':
        repeat = {0, std::nullopt};
        ++i_;
        break;
      case '+':
        repeat = {1, std::nullopt};
        ++i_;
        break;
      case '{': {
        ++i_;
        const auto low = number();
        std::optional<std::size_t> high = low;
        if (!at_end() && peek() == ',') {
          ++i_;
          high = number();  // none: unbounded
        } else if (!low) {
          return std::nullopt;
        }
        if (at_end() || peek() != '}') return std::nullopt;
        ++i_;
        repeat = {low.value_or(0), high};
        // A '+' after an interval repeats it again.
        if (!at_end() && peek() == '+') {
          repeat.max.reset();
          ++i_;
        }
        break;
      }
      default: return repeat;
    }
    // A lazy or possessive mark keeps the bounds.
    if (!at_end() && (peek() == '?' || peek() == '+')) ++i_;
    if (!at_end() && (peek() == '?' || peek() == '*' || peek() == '+' || peek() == '{'))
      return std::nullopt;
    return repeat;
  }

  std::string_view p_;
  std::size_t i_ = 0;
};

}  // namespace

std::size_t class_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  const auto skip_character = [&] { i += utf8::sequence_length(static_cast<unsigned char>(p[i])); };
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a ']' first is a member
  int depth = 1;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
      if (i >= p.size()) return std::string_view::npos;
      const char e = p[i];
      skip_character();
      if ((e == 'p' || e == 'P' || e == 'x') && i < p.size() && p[i] == '{') {
        const auto close = p.find('}', i);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      }
      continue;
    }
    if (c == '[') {
      if (p.substr(i, 2) == "[:") {
        const auto close = p.find(":]", i + 2);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 2;
        continue;
      }
      ++depth;
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      continue;
    }
    if (c == ']') {
      ++i;
      if (--depth == 0) return i;
      continue;
    }
    skip_character();
  }
  return std::string_view::npos;
}

std::optional<std::size_t> local_match_reach(std::string_view pattern) {
  return Scanner(pattern).reach();
}

}  // namespace orvane::cortex::service::tokenizer
