#ifndef ROUTELARK_HANDLERS_H_
#define ROUTELARK_HANDLERS_H_

// The tool handlers of MCPServer (declared in server.h). A handler reads its
// arguments leniently, runs its validators, calls one CaddyClient operation
// and gives its outcome as a value: a text, or the operation's error text
// unchanged. sendOutcome (reply.h) alone turns that into the reply line.

#include <string>

namespace routelark {

/// REVIEW_DOMAIN as set now, else "wip.localhost" (unset or empty).
std::string reviewDomain();

}  // namespace routelark

#endif  // ROUTELARK_HANDLERS_H_
