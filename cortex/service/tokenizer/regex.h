#pragma once

// Regular expressions of tokenizer definitions, run by Oniguruma with its default syntax
// over UTF-8, as the definition format expects.

#include "service/tokenizer/piece.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace orvane::cortex::service::tokenizer {

// The backtracking steps the searches of one text may take together: this many, and this
// many more for each of its bytes (ordinary patterns take about ten per byte; a pattern that
// backtracks over every start, `(?:\p{L}|\p{L}\p{L}){0,20}\d|\p{L}` over letters, takes a
// million). The characters an attempt scans count too, sixteen for one step, so that a pattern
// whose every attempt scans the rest of the text (`a[^z]*z` over letters) spends it as well.
// Past it the text is refused: tens of milliseconds, plus a few per kilobyte.
inline constexpr unsigned long kSearchRetryLimit = 10'000'000;
inline constexpr unsigned long kRetriesPerTextByte = 64;

// The search budget of one text for as long as it lives: every Regex::find_runs on this
// thread meanwhile draws from it. Scopes nest (the innermost is drawn from); without one, a
// find_runs call is a text of its own.
class RegexBudget {
 public:
  explicit RegexBudget(std::size_t text_bytes);
  ~RegexBudget();
  RegexBudget(const RegexBudget&) = delete;
  RegexBudget& operator=(const RegexBudget&) = delete;

  static RegexBudget* current();
  unsigned long remaining() const { return remaining_; }
  void spend(unsigned long retries) { remaining_ -= retries < remaining_ ? retries : remaining_; }

 private:
  unsigned long remaining_;
  RegexBudget* outer_;
};

class Regex {
 public:
  // Throws LoadError when the pattern does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Matched and unmatched runs covering `text`, matches found left to right without
  // overlap; an empty match right after the previous match is skipped. Throws EncodeError
  // when the search itself fails, as it does once the text's budget (RegexBudget) is spent.
  MatchRuns find_runs(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
  // The pattern with the budget's counting points around it; null for a pattern they
  // cannot wrap, whose searches are then bounded one by one at kSearchRetryLimit.
  std::unique_ptr<Compiled> counted_;
};

}  // namespace orvane::cortex::service::tokenizer
