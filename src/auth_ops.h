#ifndef ROUTELARK_AUTH_OPS_H_
#define ROUTELARK_AUTH_OPS_H_

// HTTP basic authentication: add_basic_auth and remove_basic_auth. An
// account joins the site's whole-site authentication handler, at any depth,
// or a new one first in the site route's own "handle", so it guards the path
// routes too. Authentication that guards only part of a site is never
// widened nor silently kept. Only the bcrypt hash of a password is ever
// written anywhere.

#include <string>
#include <string_view>

#include "json.h"
#include "result.h"
#include "site_model.h"
#include "tool_args.h"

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

ToolOutcome handleAddBasicAuth(CaddyClient& client, const json::Value& args);
ToolOutcome handleRemoveBasicAuth(CaddyClient& client, const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_AUTH_OPS_H_
