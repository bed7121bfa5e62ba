#include "service/tokenizer/regex.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/pattern_reach.h"
#include "service/tokenizer/utf8.h"

#include <oniguruma.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::cortex::service::tokenizer {
namespace {

// The retries of every match attempt, counted where the attempt ends: at the pattern's end
// when it matches (kCountAtEnd), or when it backtracks out through its start (kCountAtStart).
// The characters an attempt scans, counted where a repeat without bound has taken its run
// (kCountScanned): a run the engine takes without backtracking (a repeat it makes possessive)
// costs no retry, and one attempt after another may scan the rest of the text.
constexpr std::string_view kCountAtStart = "ORVANE_RETRIES_START";
constexpr std::string_view kCountAtEnd = "ORVANE_RETRIES_END";
constexpr std::string_view kCountScanned = "ORVANE_SCANNED";

// A scanned character costs this fraction of a retry: a run is taken in a tight loop.
constexpr unsigned long kScannedPerRetry = 16;

// What one search has spent so far, and what it may.
struct SearchCount {
  unsigned long spent = 0;
  unsigned long limit = 0;
  const OnigUChar* furthest = nullptr;  // the furthest place the current attempt has reached
  unsigned long scanned = 0;            // characters not yet counted as a retry
};

int count_retries(OnigCalloutArgs* args, void* data) {
  static_cast<SearchCount*>(data)->spent += onig_get_retry_counter_by_callout_args(args);
  return ONIG_CALLOUT_SUCCESS;
}

int count_failed_attempt(OnigCalloutArgs* args, void* data) {
  if (onig_get_callout_in_by_callout_args(args) != ONIG_CALLOUT_IN_RETRACTION) {
    static_cast<SearchCount*>(data)->furthest = onig_get_current_by_callout_args(args);
    return ONIG_CALLOUT_SUCCESS;
  }
  return count_retries(args, data);
}

int count_scanned(OnigCalloutArgs* args, void* data) {
  auto& count = *static_cast<SearchCount*>(data);
  const OnigUChar* current = onig_get_current_by_callout_args(args);
  if (count.furthest && current > count.furthest) {
    count.scanned += static_cast<unsigned long>(current - count.furthest);
    count.furthest = current;
    count.spent += count.scanned / kScannedPerRetry;
    count.scanned %= kScannedPerRetry;
  }
  return count.spent > count.limit ? ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER : ONIG_CALLOUT_SUCCESS;
}

// `pattern` with a call of `point` after every repeat without bound (*, + and {n,}, with
// their lazy and possessive forms); empty for a pattern with code callouts of its own.
std::string with_scan_points(std::string_view pattern, std::string_view point) {
  if (pattern.find("(?{") != std::string_view::npos) return std::string();
  std::string out;
  std::size_t i = 0;
  const auto copy_to = [&](std::size_t end) {
    out.append(pattern.substr(i, end - i));
    i = end;
  };
  // A lazy or possessive mark, and the point after the repeat.
  const auto end_repeat = [&] {
    if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == '+')) copy_to(i + 1);
    out.append(point);
  };
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      copy_to(std::min(pattern.size(), i + 2));
      continue;
    }
    if (c == '[') {
      const std::size_t end = class_end(pattern, i);
      if (end == std::string_view::npos) return std::string();
      copy_to(end);
      continue;
    }
    if (pattern.substr(i, 3) == "(?#" || pattern.substr(i, 2) == "(*") {
      const auto close = pattern.find(')', i);
      if (close == std::string_view::npos) return std::string();
      copy_to(close + 1);
      continue;
    }
    if ((c == '*' || c == '+') && i > 0) {
      copy_to(i + 1);
      end_repeat();
      continue;
    }
    if (c == '{') {
      // {n,} and {,}: an interval without an upper bound.
      std::size_t j = i + 1;
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') ++j;
      if (j + 1 < pattern.size() && pattern[j] == ',' && pattern[j + 1] == '}') {
        copy_to(j + 2);
        end_repeat();
        continue;
      }
    }
    copy_to(i + 1);
  }
  return out;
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
               register_counter(kCountAtEnd, ONIG_CALLOUT_IN_PROGRESS, count_retries) &&
               register_counter(kCountScanned, ONIG_CALLOUT_IN_PROGRESS, count_scanned);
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
  // Wrapped in a group, the pattern means what it meant alone, and so it does with the scan
  // points after its repeats; one that does not compile so (a comment running to its end in
  // extended mode) goes without the scan points, or keeps the search-by-search bound.
  const auto wrapped = [&](std::string_view inner) {
    return "(*" + std::string(kCountAtStart) + ")(?:" + std::string(inner) + ")(*" +
           std::string(kCountAtEnd) + ")";
  };
  const std::string scanned = with_scan_points(pattern, "(*" + std::string(kCountScanned) + ")");
  for (const std::string& counted :
       {scanned.empty() ? std::string() : wrapped(scanned), wrapped(pattern)}) {
    if (counted.empty()) continue;
    OnigErrorInfo counted_info{};
    if (regex_t* regex = compile(counted, &counted_info, &rc)) {
      counted_ = std::make_unique<Compiled>();
      counted_->regex = regex;
      return;
    }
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
  SearchCount count;
  onig_set_callout_user_data_of_match_param(param.get(), &count);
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
      count = SearchCount{0, budget.remaining(), nullptr};
    }
    const int rc = onig_search_with_param(regex, start, end, start + search_from, end, region.get(),
                                          ONIG_OPTION_NONE, param.get());
    if (counted_) budget.spend(count.spent);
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
