/*
 * Checks the text arguments of tools before they are used. Most functions return a Status whose
 * error quotes or explains the bad input; validateUpstream also rewrites its input, so callers
 * must go on with its result. The patterns are compiled on first use and then shared.
 */
#include "validators.h"

#include <algorithm>
#include <string>

#include <re2/re2.h>

#include "ascii.h"
#include "format.h"

namespace routelark {

namespace {

// Latin-1 so every byte is one character: bytes outside ASCII simply fail
// the ASCII classes, valid UTF-8 or not.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Each label has 1 to 63 characters (1 + 61 + 1) and neither starts nor ends with a hyphen; a
// single label such as "localhost" passes, a trailing dot does not.
const RE2& domainPattern() {
  static const RE2 re(
      "^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\\.)*"
      "[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$",
      latin1());
  return re;
}

const RE2& headerPattern() {
  static const RE2 re("^[a-zA-Z0-9!#$%&'*+\\-\\.^_`\\|~]+$", latin1());
  return re;
}

// Any RFC 3986 scheme followed by "://".
const RE2& schemePattern() {
  static const RE2 re("^([a-zA-Z][a-zA-Z0-9+.\\-]*)://", latin1());
  return re;
}

// http://host[:port][/]: a bracketed IP literal or a plain host name; no
// user part, path, query or fragment.
const RE2& httpUpstreamPattern() {
  static const RE2 re(
      "^(?i:http)://(\\[[0-9a-fA-F:.]+\\]|[a-zA-Z0-9._\\-]+)"
      "(?::([0-9]{1,5}))?/?$",
      latin1());
  return re;
}

}  // namespace

std::optional<int> portFromDigits(std::string_view digits) {
  if (digits.empty())
    return std::nullopt;
  // Capping at 65536 keeps the largest intermediate value at 655369, so int cannot overflow.
  // "70000" ends at 65536 and is refused; "080" gives 80.
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    // Past the range it stays past it, however long the text.
    port = std::min(port * 10 + (c - '0'), 65536);
  }
  if (!isPortNumber(port))
    return std::nullopt;
  return port;
}

Status validateDomain(std::string_view domain) {
  if (domain.empty())
    return Error{"domain cannot be empty"};
  if (!RE2::FullMatch(domain, domainPattern())) {
    return Error{formatText("invalid domain format: %s", domain)};
  }
  return okStatus();
}

Status validateSiteDomain(std::string_view domain) {
  // Only one leading "*." is taken off. "*.*.example.com" fails here and again in validateDomain,
  // whose error quotes the whole text.
  if (domain.starts_with("*.") &&
      RE2::FullMatch(domain.substr(2), domainPattern()))
    return okStatus();
  return validateDomain(domain);
}

Status validatePath(std::string_view path) {
  if (path.empty())
    return Error{"path cannot be empty"};
  // Refuses two dots anywhere, so "/a..b" fails too.
  if (path.find("..") != std::string_view::npos) {
    return Error{"path cannot contain parent directory references (..)"};
  }
  if (path[0] != '/')
    return Error{"path must start with /"};
  return okStatus();
}

Status validateHeaderName(std::string_view name) {
  if (name.empty())
    return Error{"header name cannot be empty"};
  if (!RE2::FullMatch(name, headerPattern())) {
    return Error{formatText(
        "invalid header name format: %s (must be valid HTTP token characters "
        "only)",
        name)};
  }
  return okStatus();
}

Status validateHeaderValue(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 text through.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return Error{
          "header value cannot contain control characters (only tab is "
          "allowed)"};
    }
  }
  return okStatus();
}

Status validateUsername(std::string_view username) {
  // Basic authentication sends "user:password" and splits at the first colon.
  if (username.find(':') != std::string_view::npos)
    return Error{"username cannot contain a colon (:)"};
  return okStatus();
}

Result<std::string> validateUpstream(std::string_view upstream) {
  std::string scheme;
  // Text without a scheme, such as "localhost:3000", is returned unchanged.
  if (!RE2::PartialMatch(upstream, schemePattern(), &scheme))
    return std::string(upstream);
  std::string host, port;
  if (RE2::FullMatch(upstream, httpUpstreamPattern(), &host, &port) &&
      (port.empty() || portFromDigits(port))) {
    // Caddy's Caddyfile dials the scheme's default port when none is given.
    return host + ":" + (port.empty() ? "80" : port);
  }
  if (asciiLowered(scheme) == "https") {
    return Error{formatText(
        "invalid upstream format: %s (must be host:port; an https:// "
        "upstream needs a TLS transport, which these tools do not write)",
        upstream)};
  }
  return Error{
      formatText("invalid upstream format: %s (must be host:port)", upstream)};
}

}  // namespace routelark
