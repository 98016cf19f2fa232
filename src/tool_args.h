#ifndef ROUTELARK_TOOL_ARGS_H_
#define ROUTELARK_TOOL_ARGS_H_

// What every tool handler shares: the handler type, the lenient argument
// readers (a missing or mistyped member reads as the empty value of the
// expected kind and never fails), the first refusal among a handler's
// checks, and the end of most handlers.

#include <cstdint>
#include <string>
#include <string_view>

#include "client.h"
#include "json.h"
#include "reply.h"
#include "result.h"

namespace routelark {

/// A tool's handler: reads its arguments, validates, calls the admin API and
/// gives its outcome as a value.
using ToolHandler = ToolOutcome (*)(CaddyClient& client,
                                    const json::Value& args);

/// The string member `name` of `args`, else "".
std::string argString(const json::Value& args, std::string_view name);
/// The JSON boolean, or the string "true" or "false" as that boolean (what
/// some clients send); anything else is false.
bool argBool(const json::Value& args, std::string_view name);
/// A port: a whole JSON number or a JSON string of decimal digits, from 1 to
/// 65535; else "port must be a whole number from 1 to 65535".
Result<std::int64_t> argPort(const json::Value& args, std::string_view name);

/// The first refusal among the checks of a handler's arguments, given in the
/// order the tool checks them (validators have no effects, so all may run).
template <class... Checks>
Status firstRefusal(const Checks&... checks) {
  Status out = okStatus();
  ((out.ok() && !checks.ok() ? (void)(out = Error{checks.error()}) : (void)0),
   ...);
  return out;
}

/// The success text when `status` is fine, else its error.
inline ToolOutcome textOnSuccess(Status status, ToolText successText) {
  if (!status.ok())
    return status.takeError();
  return successText;
}

}  // namespace routelark

#endif  // ROUTELARK_TOOL_ARGS_H_
