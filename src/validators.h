#ifndef ROUTELARK_VALIDATORS_H_
#define ROUTELARK_VALIDATORS_H_

// Argument validators: plain functions, no state. Each gives success or the
// one error text the tool reports; the port rule is here too, for arguments
// and configuration values alike. Linear-time matching, so a 64 KiB argument
// costs nothing special.

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace routelark {

/// Whether `v` is a TCP port: a whole number from 1 to 65535.
constexpr bool isPortNumber(double v) {
  return v >= 1 && v <= 65535 && v == static_cast<double>(static_cast<int>(v));
}
/// The port a text of decimal digits names; nullopt for an empty text, any
/// other byte, or a number outside 1-65535 (however many digits).
std::optional<int> portFromDigits(std::string_view digits);

/// Dot-joined labels of 1-63 letters, digits and inner hyphens.
/// "domain cannot be empty" / "invalid domain format: %s".
Status validateDomain(std::string_view domain);
/// validateDomain, also taking one leading "*." label (a wildcard site that
/// exists already); errors name the whole domain.
Status validateSiteDomain(std::string_view domain);
/// "path cannot be empty" / "path cannot contain parent directory
/// references (..)" / "path must start with /", tested in that order.
Status validatePath(std::string_view path);
/// HTTP token characters only. "header name cannot be empty" /
/// "invalid header name format: %s (must be valid HTTP token characters
/// only)".
Status validateHeaderName(std::string_view name);
/// Refuses CR, LF, NUL, DEL and every other control character but tab, which
/// Go's HTTP stack refuses in a header value. "header value cannot contain
/// control characters (only tab is allowed)".
Status validateHeaderValue(std::string_view value);
/// Refuses a name holding ':', which can never log in (RFC 7617 splits the
/// credentials at the first colon). "username cannot contain a colon (:)".
Status validateUsername(std::string_view username);
/// The dial to write for an upstream: "http://host:port" (one trailing "/"
/// allowed) becomes "host:port" and "http://host" becomes "host:80", as
/// Caddy's Caddyfile does; any other "scheme://..." form is refused with
/// "invalid upstream format: %s (must be host:port...)"; everything else is
/// returned unchanged.
Result<std::string> validateUpstream(std::string_view upstream);

}  // namespace routelark

#endif  // ROUTELARK_VALIDATORS_H_
