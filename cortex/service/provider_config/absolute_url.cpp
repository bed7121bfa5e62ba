/*
 * Parses a text into an AbsoluteUrl with a state machine that looks at one byte at a time, and
 * writes such a URL back as text. The input is first stripped of outer blanks, tabs and line
 * breaks; then Parser::run feeds each position to step, which acts by the current state. States
 * gather text in buffer_ and move it into url_ when a delimiter ends the part. A state can step
 * back so that the next one sees the same byte again. The first failure text ends the parse.
 */
#include "service/provider_config/absolute_url.h"

#include "base/unicode_text.h"
#include "service/provider_config/url_percent_encoding.h"

#include <algorithm>
#include <array>

namespace orvane::cortex::service::provider_config {

namespace {

// Lies outside 0 to 255, the values at() gives for real bytes.
constexpr int kEnd = -1;

const std::string kRelative = "relative URL without a base";
const std::string kEmptyHost = "empty host";
const std::string kInvalidPort = "invalid port number";

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};
// Being listed here makes a scheme special: a backslash then counts as a slash, and every one but
// "file" needs a host.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes = {
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Two characters: a letter, then ':' (or '|' unless normalized).
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

// Dots written as %2e count as dots too, so an encoded ".." cannot stay in the path as an ordinary
// segment.
bool is_single_dot(std::string_view s) {
  return s == "." || base::text::ascii_lowercase(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
  const auto l = base::text::ascii_lowercase(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    // Dropped anywhere in the text, even inside a scheme or host: "ht", a tab and "tp" read as
    // "http".
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return out;
}

// What the next byte is read as. Relative references have no states of their own, because there is
// no base URL to resolve them against.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Serves one input only: run moves the finished URL out.
class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  base::Expected<AbsoluteUrl, std::string> run() {
    // One step past the end, so every state sees the end of input once.
    for (p_ = 0; p_ <= static_cast<long>(input_.size()); ++p_) {
      // step may move p_ back; the loop's increment then lands on the byte to read again. This
      // also works at the end of input, which each following state can see in turn.
      if (auto failure = step(at(p_))) return base::unexpected(std::move(*failure));
    }
    return std::move(url_);
  }

 private:
  int at(long i) const {
    // The cast to unsigned char matters: a signed 0xFF byte would equal kEnd and end the URL
    // early.
    return i >= 0 && i < static_cast<long>(input_.size()) ? static_cast<unsigned char>(input_[i])
                                                          : kEnd;
  }
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme) != nullptr; }

  // Moves on to `next` when the character matches, else hands it to `otherwise`.
  void branch(bool matches, State next, State otherwise) {
    if (matches) {
      state_ = next;
    } else {
      reconsume_in(otherwise);
    }
  }
  // The loop's increment cancels this decrement, so `next` gets the current byte.
  void reconsume_in(State next) {
    state_ = next;
    --p_;
  }
  void start_query() {
    url_.query = std::string();
    state_ = State::Query;
  }
  void start_fragment() {
    url_.fragment = std::string();
    state_ = State::Fragment;
  }
  bool is_path_end(int c) const { return c == kEnd || c == '/' || (special() && c == '\\'); }

  // Handles one byte, or the end of input, in the current state. Returns nothing to go on, or the
  // reason why the text is no URL.
  std::optional<std::string> step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) buffer_ += lower(c);
        branch(is_alpha(c), State::Scheme, State::NoScheme);
        return std::nullopt;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(c);
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::PathOrAuthority;
            // Skips the slash just looked at. In "foo:/bar" the colon is at 3, so the next byte
            // read is the 'b' at 5, which PathOrAuthority hands to Path.
            ++p_;
          } else {
            // Any unlisted scheme without a slash ends here: "localhost:8080" parses as scheme
            // "localhost" with the opaque path "8080". The single empty element must exist, as
            // opaque_path appends to path[0].
            url_.opaque_path = true;
            url_.path.assign(1, std::string());
            state_ = State::OpaquePath;
          }
        } else {
          // No colon ended the scheme, so reading restarts at the first byte, where NoScheme
          // refuses the text.
          buffer_.clear();
          state_ = State::NoScheme;
          p_ = -1;
        }
        return std::nullopt;
      case State::NoScheme: return kRelative;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining().starts_with('/')) {
          ++p_;
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else {
          reconsume_in(State::SpecialAuthorityIgnoreSlashes);
        }
        return std::nullopt;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') reconsume_in(State::Authority);
        return std::nullopt;
      case State::PathOrAuthority:
        branch(c == '/', State::Authority, State::Path);
        return std::nullopt;
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File:
        // A file URL has a host from the start, even if empty, so href writes the "//".
        url_.host = Host{};
        branch(c == '/' || c == '\\', State::FileSlash, State::Path);
        return std::nullopt;
      case State::FileSlash:
        branch(c == '/' || c == '\\', State::FileHost, State::Path);
        return std::nullopt;
      case State::FileHost: return file_host(c);
      case State::PathStart: path_start(c); return std::nullopt;
      case State::Path: path(c); return std::nullopt;
      case State::OpaquePath: opaque_path(c); return std::nullopt;
      case State::Query: query(c); return std::nullopt;
      case State::Fragment:
        if (c != kEnd)
          percent_encode(std::string(1, static_cast<char>(c)), EncodeSet::Fragment, *url_.fragment);
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Reads up to the end of the authority without knowing yet whether it holds credentials. Only an
  // '@' shows that what came before was a user name and password.
  std::optional<std::string> authority(int c) {
    if (c == '@') {
      // A further '@' means the earlier one belonged to the credentials, so it is put back in
      // encoded form: "a@b@h" has host "h".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (const char b : buffer_) {
        // Only the first colon splits name from password; later ones are part of the password. The
        // flag outlives this call, so text before a second '@' still goes to the right field.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode(std::string_view(&b, 1), EncodeSet::Userinfo,
                       password_token_seen_ ? url_.password : url_.username);
      }
      buffer_.clear();
      return std::nullopt;
    }
    if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) return kEmptyHost;
      p_ -= static_cast<long>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return std::nullopt;
    }
    buffer_ += static_cast<char>(c);
    return std::nullopt;
  }

  std::optional<std::string> set_host() {
    auto parsed = parse_host(buffer_, !special());
    if (!parsed) return std::move(parsed).error();
    url_.host = std::move(*parsed);
    buffer_.clear();
    return std::nullopt;
  }

  std::optional<std::string> host(int c) {
    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the last one starts the
    // port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return kEmptyHost;
      if (auto failure = set_host()) return failure;
      state_ = State::Port;
      return std::nullopt;
    }
    if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      // Leaves the delimiter for PathStart, which needs it to tell a path from a query or
      // fragment.
      --p_;
      if (special() && buffer_.empty()) return kEmptyHost;
      if (buffer_.empty()) {
        url_.host = Host{};
      } else if (auto failure = set_host()) {
        return failure;
      }
      state_ = State::PathStart;
      return std::nullopt;
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return std::nullopt;
  }

  std::optional<std::string> port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (const char d : buffer_) {
          value = value * 10 + static_cast<std::uint32_t>(d - '0');
          // Checked after every digit, so value stays below 655360 and cannot overflow however
          // long the text is. Leading zeros do no harm: "00080" is 80.
          if (value > 65535) return kInvalidPort;
        }
        const auto* scheme = special_scheme(url_.scheme);
        if (scheme && scheme->default_port == static_cast<int>(value)) {
          url_.port.reset();
        } else {
          url_.port = static_cast<std::uint16_t>(value);
        }
        buffer_.clear();
      }
      reconsume_in(State::PathStart);
      return std::nullopt;
    }
    return kInvalidPort;
  }

  std::optional<std::string> file_host(int c) {
    if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
      --p_;
      if (is_windows_drive_letter(buffer_, false)) {
        // A drive letter, not a host: it becomes the first path segment.
        state_ = State::Path;
      } else if (buffer_.empty()) {
        url_.host = Host{};
        state_ = State::PathStart;
      } else {
        if (auto failure = set_host()) return failure;
        if (url_.host->kind == Host::Kind::Domain && url_.host->text == "localhost")
          url_.host = Host{};
        state_ = State::PathStart;
      }
      return std::nullopt;
    }
    buffer_ += static_cast<char>(c);
    return std::nullopt;
  }

  void path_start(int c) {
    if (special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --p_;
    } else if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEnd) {
      state_ = State::Path;
      if (c != '/') --p_;
    }
  }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 &&
        is_windows_drive_letter(url_.path[0], true))
      return;
    if (!url_.path.empty()) url_.path.pop_back();
  }

  // Fills buffer_ with one encoded segment and settles it at a slash, '?', '#' or the end. A "."
  // followed by a slash adds nothing.
  void path(int c) {
    if (is_path_end(c) || c == '?' || c == '#') {
      const bool slash = c == '/' || (special() && c == '\\');
      if (is_double_dot(buffer_)) {
        shorten_path();
        // A final ".." names a directory, so an empty segment keeps the trailing slash: "/a/b/.."
        // gives "/a/", but "/a/b/../c" gives "/a/c".
        if (!slash) url_.path.emplace_back();
      } else if (is_single_dot(buffer_) && !slash) {
        url_.path.emplace_back();
      } else if (!is_single_dot(buffer_)) {
        // Only the first segment of a file path can be a drive letter; its '|' is normalised so
        // that shorten_path recognises it.
        if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_, false))
          buffer_[1] = ':';
        url_.path.push_back(buffer_);
      }
      buffer_.clear();
      if (c == '?') start_query();
      if (c == '#') start_fragment();
      return;
    }
    percent_encode(std::string(1, static_cast<char>(c)), EncodeSet::Path, buffer_);
  }

  void opaque_path(int c) {
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEnd) {
      percent_encode(std::string(1, static_cast<char>(c)), EncodeSet::C0Control, url_.path[0]);
    }
  }

  void query(int c) {
    if (c == '#' || c == kEnd) {
      // Encoded in one piece at the end, with a set that depends on whether the scheme is special.
      percent_encode(buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query, *url_.query);
      buffer_.clear();
      if (c == '#') start_fragment();
      return;
    }
    buffer_ += static_cast<char>(c);
  }

  std::string input_;
  // Signed, because restarting or stepping back at the first byte makes it -1 for a moment.
  long p_ = 0;
  State state_ = State::SchemeStart;
  // The part being read. Path segments are held encoded, the other parts as they came.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  AbsoluteUrl url_;
};

}  // namespace

bool AbsoluteUrl::is_special() const { return special_scheme(scheme) != nullptr; }

std::optional<std::uint16_t> AbsoluteUrl::port_or_default() const {
  if (port) return port;
  const auto* special = special_scheme(scheme);
  // "file" is special but has no port, so it gives nothing, like an unlisted scheme.
  if (!special || special->default_port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(special->default_port);
}

std::string AbsoluteUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += path.front();
  } else {
    // Without a host, an empty first segment would make the text start with "//" and read back as
    // an authority. The path of "foo:/.//x" is an empty segment and "x", written again as "/.//x".
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

base::Expected<AbsoluteUrl, std::string> parse_absolute_url(std::string_view input) {
  return Parser(preprocess(input)).run();
}

}  // namespace orvane::cortex::service::provider_config
