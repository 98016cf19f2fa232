#ifndef ROUTELARK_HANDLERS_H_
#define ROUTELARK_HANDLERS_H_

// The reply writers and the tool handlers of MCPServer (declared in
// server.h). A handler reads its arguments leniently, runs its validators,
// calls one CaddyClient operation and writes exactly one reply: a text result
// or a tool error carrying the operation's error text unchanged.

#include <string>

#include "json.h"

namespace routelark {

/// {"content":[{"text":text,"type":"text"}]}
json::Value textResult(std::string text);

/// The review domain used when REVIEW_DOMAIN is unset or empty.
inline constexpr const char* kDefaultReviewDomain = "wip.localhost";
/// REVIEW_DOMAIN as set now, else the default.
std::string reviewDomain();

}  // namespace routelark

#endif  // ROUTELARK_HANDLERS_H_
