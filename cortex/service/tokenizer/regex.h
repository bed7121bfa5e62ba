#pragma once

// Regular expressions of tokenizer definitions, run by Oniguruma with its default syntax
// over UTF-8, as the definition format expects.

#include "service/tokenizer/piece.h"

#include <memory>
#include <string_view>

namespace orvane::cortex::service::tokenizer {

// Backtracking steps one search may take before it fails (tens of milliseconds of work).
inline constexpr unsigned long kSearchRetryLimit = 10'000'000;

class Regex {
 public:
  // Throws LoadError when the pattern does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Matched and unmatched runs covering `text`, matches found left to right without
  // overlap; an empty match right after the previous match is skipped. Throws EncodeError
  // when the search itself fails, as it does past kSearchRetryLimit backtracking steps.
  MatchRuns find_runs(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace orvane::cortex::service::tokenizer
