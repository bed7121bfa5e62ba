#include "service/tokenizer/regex.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/utf8.h"

#include <oniguruma.h>

#include <mutex>
#include <string>

namespace orvane::cortex::service::tokenizer {
namespace {

void initialize_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buffer[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int length =
      info ? onig_error_code_to_str(buffer, code, info) : onig_error_code_to_str(buffer, code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

struct RegionDeleter {
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

struct MatchParamDeleter {
  void operator()(OnigMatchParam* param) const { onig_free_match_param(param); }
};

// A pattern that backtracks over a long text (`\w*\d` over letters) costs time quadratic in
// its length; every search stops at this many retries instead, which ordinary patterns
// never come near, and the text is refused.
std::unique_ptr<OnigMatchParam, MatchParamDeleter> bounded_match_param() {
  std::unique_ptr<OnigMatchParam, MatchParamDeleter> param(onig_new_match_param());
  if (!param) throw EncodeError("regular expression search failed: out of memory");
  onig_initialize_match_param(param.get());
  onig_set_retry_limit_in_search_of_match_param(param.get(), kSearchRetryLimit);
  onig_set_retry_limit_in_match_of_match_param(param.get(), kSearchRetryLimit);
  return param;
}

}  // namespace

struct Regex::Compiled {
  regex_t* regex = nullptr;
  ~Compiled() {
    if (regex) onig_free(regex);
  }
};

Regex::Regex(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  initialize_oniguruma();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&compiled_->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    compiled_->regex = nullptr;
    throw LoadError("invalid regular expression \"" + std::string(pattern) +
                    "\": " + onig_message(rc, &info));
  }
}

Regex::~Regex() = default;

MatchRuns Regex::find_runs(std::string_view text) const {
  MatchRuns runs;
  if (text.empty()) {
    runs.push_back({0, 0, false});
    return runs;
  }
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto param = bounded_match_param();
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  std::size_t search_from = 0;
  std::size_t previous = 0;
  bool have_last_match = false;
  std::size_t last_match_end = 0;
  while (search_from <= text.size()) {
    const int rc = onig_search_with_param(compiled_->regex, start, end, start + search_from, end,
                                          region.get(), ONIG_OPTION_NONE, param.get());
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) throw EncodeError("regular expression search failed: " + onig_message(rc, nullptr));
    const auto match_begin = static_cast<std::size_t>(region->beg[0]);
    const auto match_end = static_cast<std::size_t>(region->end[0]);
    if (match_begin == match_end && have_last_match && last_match_end == search_from) {
      // No empty match directly after a match: step over one character and look again.
      search_from += search_from < text.size()
                         ? utf8::sequence_length(static_cast<unsigned char>(text[search_from]))
                         : 1;
      continue;
    }
    search_from = match_end;
    have_last_match = true;
    last_match_end = match_end;
    if (previous != match_begin) runs.push_back({previous, match_begin, false});
    runs.push_back({match_begin, match_end, true});
    previous = match_end;
  }
  if (previous != text.size()) runs.push_back({previous, text.size(), false});
  return runs;
}

}  // namespace orvane::cortex::service::tokenizer
