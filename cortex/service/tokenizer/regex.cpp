#include "service/tokenizer/regex.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/utf8.h"

#include <oniguruma.h>

#include <mutex>
#include <optional>
#include <string>

namespace orvane::cortex::service::tokenizer {
namespace {

// The retries of every match attempt, counted where the attempt ends: at the pattern's end
// when it matches (kCountAtEnd), or when it backtracks out through its start (kCountAtStart).
constexpr std::string_view kCountAtStart = "ORVANE_RETRIES_START";
constexpr std::string_view kCountAtEnd = "ORVANE_RETRIES_END";

int count_retries(OnigCalloutArgs* args, void* spent) {
  *static_cast<unsigned long*>(spent) += onig_get_retry_counter_by_callout_args(args);
  return ONIG_CALLOUT_SUCCESS;
}

int count_failed_attempt(OnigCalloutArgs* args, void* spent) {
  if (onig_get_callout_in_by_callout_args(args) != ONIG_CALLOUT_IN_RETRACTION) {
    return ONIG_CALLOUT_SUCCESS;
  }
  return count_retries(args, spent);
}

bool register_counter(std::string_view name, int in, OnigCalloutFunc count) {
  auto* begin = reinterpret_cast<OnigUChar*>(const_cast<char*>(name.data()));
  return onig_set_callout_of_name(ONIG_ENCODING_UTF8, ONIG_CALLOUT_TYPE_SINGLE, begin,
                                  begin + name.size(), in, count, nullptr, 0, nullptr, 0,
                                  nullptr) >= 0;
}

// True when the counting points are registered.
bool initialize_oniguruma() {
  static bool counting = false;
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    counting = register_counter(kCountAtStart, ONIG_CALLOUT_IN_BOTH, count_failed_attempt) &&
               register_counter(kCountAtEnd, ONIG_CALLOUT_IN_PROGRESS, count_retries);
  });
  return counting;
}

thread_local RegexBudget* current_budget = nullptr;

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

std::unique_ptr<OnigMatchParam, MatchParamDeleter> new_match_param() {
  std::unique_ptr<OnigMatchParam, MatchParamDeleter> param(onig_new_match_param());
  if (!param) throw EncodeError("regular expression search failed: out of memory");
  onig_initialize_match_param(param.get());
  return param;
}

// A search may take what is left of the budget and no more (0 would mean no limit at all).
void limit_search(OnigMatchParam* param, unsigned long retries) {
  onig_set_retry_limit_in_search_of_match_param(param, retries);
  onig_set_retry_limit_in_match_of_match_param(param, retries);
}

// A spent budget reads the same whichever of its two limits (one attempt's, the search's)
// was reached first.
[[noreturn]] void refuse(int code) {
  if (code == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER) code = ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER;
  throw EncodeError("regular expression search failed: " + onig_message(code, nullptr));
}

regex_t* compile(std::string_view pattern, OnigErrorInfo* info, int* rc) {
  regex_t* regex = nullptr;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  *rc = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                 ONIG_SYNTAX_DEFAULT, info);
  return *rc == ONIG_NORMAL ? regex : nullptr;
}

}  // namespace

RegexBudget::RegexBudget(std::size_t text_bytes)
    : remaining_(kSearchRetryLimit + kRetriesPerTextByte * text_bytes), outer_(current_budget) {
  current_budget = this;
}

RegexBudget::~RegexBudget() { current_budget = outer_; }

RegexBudget* RegexBudget::current() { return current_budget; }

struct Regex::Compiled {
  regex_t* regex = nullptr;
  ~Compiled() {
    if (regex) onig_free(regex);
  }
};

Regex::Regex(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  const bool counting = initialize_oniguruma();
  OnigErrorInfo info{};
  int rc = ONIG_NORMAL;
  compiled_->regex = compile(pattern, &info, &rc);
  if (!compiled_->regex) {
    throw LoadError("invalid regular expression \"" + std::string(pattern) +
                    "\": " + onig_message(rc, &info));
  }
  if (!counting) return;
  // Wrapped in a group, the pattern means what it meant alone; one that does not compile so
  // (a comment running to its end in extended mode) keeps the search-by-search bound.
  const std::string counted = "(*" + std::string(kCountAtStart) + ")(?:" + std::string(pattern) +
                              ")(*" + std::string(kCountAtEnd) + ")";
  OnigErrorInfo counted_info{};
  if (regex_t* regex = compile(counted, &counted_info, &rc)) {
    counted_ = std::make_unique<Compiled>();
    counted_->regex = regex;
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
  const auto param = new_match_param();
  std::optional<RegexBudget> own;
  if (!RegexBudget::current()) own.emplace(text.size());
  RegexBudget& budget = *RegexBudget::current();
  unsigned long spent = 0;
  onig_set_callout_user_data_of_match_param(param.get(), &spent);
  regex_t* regex = counted_ ? counted_->regex : compiled_->regex;
  if (!counted_) limit_search(param.get(), kSearchRetryLimit);
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  std::size_t search_from = 0;
  std::size_t previous = 0;
  bool have_last_match = false;
  std::size_t last_match_end = 0;
  while (search_from <= text.size()) {
    if (counted_) {
      if (budget.remaining() == 0) refuse(ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER);
      limit_search(param.get(), budget.remaining());
      spent = 0;
    }
    const int rc = onig_search_with_param(regex, start, end, start + search_from, end, region.get(),
                                          ONIG_OPTION_NONE, param.get());
    if (counted_) budget.spend(spent);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) refuse(rc);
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
