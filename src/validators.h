#ifndef ROUTELARK_VALIDATORS_H_
#define ROUTELARK_VALIDATORS_H_

// Argument validators: plain functions, no state. Each gives success or the
// one error text the tool reports. Linear-time matching, so a 64 KiB argument
// costs nothing special.

#include <string_view>

#include "result.h"

namespace routelark {

/// Dot-joined labels of 1-63 letters, digits and inner hyphens.
/// "domain cannot be empty" / "invalid domain format: %s".
Status validateDomain(std::string_view domain);
/// "path cannot be empty" / "path cannot contain parent directory
/// references (..)" / "path must start with /", tested in that order.
Status validatePath(std::string_view path);
/// HTTP token characters only. "header name cannot be empty" /
/// "invalid header name format: %s (must be valid HTTP token characters
/// only)".
Status validateHeaderName(std::string_view name);

}  // namespace routelark

#endif  // ROUTELARK_VALIDATORS_H_
