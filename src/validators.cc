#include "validators.h"

#include <re2/re2.h>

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

}  // namespace

Status validateDomain(std::string_view domain) {
  if (domain.empty())
    return Error{"domain cannot be empty"};
  if (!RE2::FullMatch(domain, domainPattern())) {
    return Error{formatText("invalid domain format: %s", domain)};
  }
  return okStatus();
}

Status validatePath(std::string_view path) {
  if (path.empty())
    return Error{"path cannot be empty"};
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

}  // namespace routelark
