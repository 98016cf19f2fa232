#ifndef ROUTELARK_TOOL_ROUTER_H_
#define ROUTELARK_TOOL_ROUTER_H_

// The tool table: one row per tool, in catalogue order, holding its wire
// name, description, arguments and handler. tools/list renders it and
// tools/call looks names up in it, so the two cannot disagree.
// The tool filter (read-only mode, allow-list) decides which rows a run
// offers: a row it holds back is neither listed nor run.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "reply.h"
#include "result.h"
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

/// Which tools a run offers: with readOnly only those that change nothing,
/// with an allow-list only those it names, with both only the read-only
/// tools it names. The default offers every tool.
struct ToolFilter {
  bool readOnly = false;
  std::optional<std::vector<std::string>> allowed;
};

/// The filter from the values of ROUTELARK_READ_ONLY and ROUTELARK_TOOLS
/// (null: unset). Read-only is on for 1, true, yes, on; off for unset,
/// empty, 0, false, no, off (any letter case); anything else is the error
/// "ROUTELARK_READ_ONLY must be on (1, true, yes, on) or off (0, false, no,
/// off, empty): VALUE". The allow-list is comma-separated, blanks around a
/// name and empty items ignored, unset or empty meaning none; errors
/// "ROUTELARK_TOOLS names an unknown tool: NAME" and "ROUTELARK_TOOLS names
/// no tool".
Result<ToolFilter> parseToolFilter(const char* readOnly, const char* tools);

/// Makes `filter` the one tools/list and tools/call apply. Called once at
/// start, before any message is read (and by tests).
void setToolFilter(ToolFilter filter);

/// The tool error of a call of `tool` that the current filter holds back,
/// "NAME is not available: routelark runs read-only (ROUTELARK_READ_ONLY)"
/// or "NAME is not available: routelark runs with a tool allow-list
/// (ROUTELARK_TOOLS)"; nullopt when the tool is offered.
std::optional<std::string> toolHeldBack(const Tool& tool);

/// Whether the current filter offers `tool`.
inline bool toolOffered(const Tool& tool) {
  return !toolHeldBack(tool).has_value();
}

/// The tools that change nothing, by name, in catalogue order.
std::span<const std::string_view> readOnlyToolNames();

}  // namespace routelark

#endif  // ROUTELARK_TOOL_ROUTER_H_
