/*
 * Reads tool arguments out of JSON, turning absent or mistyped text and flags into defaults but a
 * bad port into an error.
 */
#include "tool_args.h"

#include <optional>

#include "validators.h"

namespace routelark {

std::string argString(const json::Value& args, std::string_view name) {
  return args[name].asString();
}

bool argBool(const json::Value& args, std::string_view name) {
  const json::Value& v = args[name];
  if (v.isString())
    return v.asString() == "true";
  return v.asBool();
}

Result<std::int64_t> argPort(const json::Value& args, std::string_view name) {
  const json::Value& v = args[name];
  std::optional<int> port;
  // The cast runs only on a number isPortNumber has accepted; 443 and "443" both give 443.
  if (v.isNumber() && isPortNumber(v.asNumber())) {
    port = static_cast<int>(v.asNumber());
  } else if (v.isString()) {
    port = portFromDigits(v.asString());
  }
  if (!port)
    return Error{"port must be a whole number from 1 to 65535"};
  return std::int64_t{*port};
}

}  // namespace routelark
