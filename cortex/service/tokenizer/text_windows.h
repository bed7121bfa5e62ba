#pragma once

// Where a long text is cut to read its start alone: the tokenizer tries the text's start a
// growing prefix at a time, so that megabytes of text cost what its first ids need.

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::tokenizer {

// The first prefix tried; texts up to this many bytes are always read whole.
inline constexpr std::size_t kFirstWindowBytes = 16 * 1024;

// The cuts, ascending, each on a character boundary and short of the text's end: after
// kFirstWindowBytes x 2^k bytes, merged with the cuts after kFirstWindowBytes x 2^k bytes that
// are not white space. White space counts toward the first kind only, so megabytes of it
// before the first word (which a tokenizer that drops white space reads cheaply) still leave
// a cut a little past that word instead of the whole text.
std::vector<std::size_t> window_cuts(std::string_view text);

}  // namespace orvane::cortex::service::tokenizer
