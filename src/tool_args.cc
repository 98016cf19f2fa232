#include "tool_args.h"

#include <algorithm>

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

double argNumber(const json::Value& args, std::string_view name) {
  return args[name].asNumber();
}

Result<std::int64_t> argPort(const json::Value& args, std::string_view name) {
  const Error refused{"port must be a whole number from 1 to 65535"};
  const json::Value& v = args[name];
  if (v.isNumber()) {
    double d = v.asNumber();
    if (d >= 1 && d <= 65535 && d == static_cast<double>(static_cast<int>(d)))
      return static_cast<std::int64_t>(d);
    return refused;
  }
  if (!v.isString())
    return refused;
  const std::string& s = v.asString();
  if (s.empty())
    return refused;
  std::int64_t port = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return refused;
    // Past the range it stays past it, however long the text.
    port = std::min<std::int64_t>(port * 10 + (c - '0'), 65536);
  }
  if (port < 1 || port > 65535)
    return refused;
  return port;
}

}  // namespace routelark
