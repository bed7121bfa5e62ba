#pragma once

// Percent-encoding of URL components: each set says which bytes a component writes as %XX.
// Bytes above 0x7E (every byte of a non-ASCII character) are encoded by every set, so
// encoding byte by byte gives the same text as encoding character by character.

#include <string>
#include <string_view>

namespace orvane::cortex::service::provider_config {

// Component: everything a query parameter's value must not carry as it is ("&", "=", "+",
// white space...); what it leaves alone reads back unchanged in any URL part.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` to `out`, encoding those in `set`.
void percent_encode(std::string_view bytes, EncodeSet set, std::string& out);

// Every %XX with two hexadecimal digits becomes its byte; anything else is kept.
std::string percent_decode(std::string_view text);

bool is_hex_digit(char c);

}  // namespace orvane::cortex::service::provider_config
