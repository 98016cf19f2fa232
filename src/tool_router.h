#ifndef ROUTELARK_TOOL_ROUTER_H_
#define ROUTELARK_TOOL_ROUTER_H_

// The tool table: one row per tool, in catalogue order, holding its wire
// name, description, arguments and handler. tools/list renders it and
// tools/call looks names up in it, so the two cannot disagree.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "server.h"
#include "tool_args.h"

namespace routelark {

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
  ToolHandler handler;
};

/// Every tool, in catalogue order.
std::span<const Tool> toolTable();

}  // namespace routelark

#endif  // ROUTELARK_TOOL_ROUTER_H_
