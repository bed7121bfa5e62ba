#pragma once

// A second, deliberately simple reading of a URL text, to catch texts that the browser-style
// parser and other URL readers (libcurl among them) split into different hosts. For example
// http://127.0.0.1\@127.0.0.2/ is host 127.0.0.1 to the parser, which ends the host at the
// backslash, but user info "127.0.0.1\" before host 127.0.0.2 to libcurl.
//
// The plain reading:
//   scheme     the text before the first "://" (there must be one);
//   authority  the text after it, up to the first "/", "?" or "#", or to the end;
//   user info  present when the authority holds an "@"; the host part is what follows the last;
//   host       "[...]" up to the first "]" when the host part begins with "[", otherwise the
//              host part up to its first ":";
//   port       the rest after that ":", decimal digits only, the scheme's default when empty.
// The plain host is then read by the parser's own host rules, so forms that only spell the
// same host differently (letter case, 127.1, [0::1], percent-escapes, international names)
// agree; a host the host rules refuse never agrees.

#include "service/provider_config/absolute_url.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::provider_config {

// The first part where the plain reading of `text` differs from `parsed` (the parser's reading
// of the same text, without user info), in the order scheme, host, port, user info, e.g.
// "the URL parser reads host 127.0.0.1, a plain reading 127.0.0.2"; nothing when they agree.
std::optional<std::string> plain_reading_difference(std::string_view text,
                                                    const AbsoluteUrl& parsed);

}  // namespace orvane::cortex::service::provider_config
