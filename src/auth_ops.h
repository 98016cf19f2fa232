#ifndef ROUTELARK_AUTH_OPS_H_
#define ROUTELARK_AUTH_OPS_H_

// HTTP basic authentication. The handler goes into the site route's own
// "handle" in front of its subroute, so it guards the path routes too; only
// the bcrypt hash of a password is ever written anywhere.

#include <string>
#include <string_view>

#include "json.h"
#include "result.h"

namespace routelark {

/// bcrypt (cost 10) in modular-crypt form "$2b$10$...". Refuses a password
/// over 72 bytes or holding a NUL byte, which bcrypt would cut short.
Result<std::string> hashPassword(std::string_view password);
/// The one log line: "YYYY/MM/DD HH:MM:SS [WARNING] Password for user %s on
/// domain %s is being transmitted in plaintext through MCP\n", with control
/// characters of the user name and domain escaped so it stays one line.
std::string passwordWarning(std::string_view username, std::string_view domain);
/// A new authentication handler holding one account.
json::Value authenticationHandler(json::Value account);

}  // namespace routelark

#endif  // ROUTELARK_AUTH_OPS_H_
