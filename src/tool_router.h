#ifndef ROUTELARK_TOOL_ROUTER_H_
#define ROUTELARK_TOOL_ROUTER_H_

// The tool table: one row per tool, in catalogue order, holding its wire
// name, description, arguments and handler. tools/list renders it and
// tools/call looks names up in it, so the two cannot disagree. Also the
// lenient argument extraction every handler uses: a missing or mistyped
// member reads as the empty value of the expected kind and never fails.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "reply.h"

namespace routelark {

class MCPServer;

/// One argument of a tool's input schema.
struct ToolArg {
  std::string_view name;
  std::string_view type;  // "string", "number", "boolean" or "object"
  std::string_view description;
  bool required;
};

/// One row of the tool table. A description's %s stands for kLoopbackHost.
struct Tool {
  std::string_view name;
  std::string_view description;
  std::vector<ToolArg> args;
  ToolOutcome (MCPServer::*handler)(const json::Value& args);
};

/// Every tool, in catalogue order.
std::span<const Tool> toolTable();

/// The string member `name` of `args`, else "".
std::string argString(const json::Value& args, std::string_view name);
/// True only for the JSON boolean true.
bool argBool(const json::Value& args, std::string_view name);
/// The number member, else 0.
double argNumber(const json::Value& args, std::string_view name);

}  // namespace routelark

#endif  // ROUTELARK_TOOL_ROUTER_H_
