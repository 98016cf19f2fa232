#ifndef ROUTELARK_TOOL_ROUTER_H_
#define ROUTELARK_TOOL_ROUTER_H_

// The tool table: one row per tool, in catalogue order, holding its wire
// name, whether it changes anything, description, arguments and handler.
// The catalogue (tools/list) is rendered from it and tools/call looks names
// up in it, so the two cannot disagree. A tool filter (read-only mode,
// allow-list) decides which rows a run offers; the server holds one.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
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

/// What a tool does to the managed Caddy (or anything else).
enum class Access {
  // Changes nothing: reads Caddy (GET), or asks for an answer that changes
  // nothing (adapt, validate). Only these are offered in read-only mode.
  kReadOnly,
  kWrites,
};

/// One row of the tool table. A description's %s stands for kLoopbackHost.
struct Tool {
  std::string_view name;
  Access access;
  std::string_view description;
  std::vector<ToolArg> args;
  ToolHandler handler;

  bool readOnly() const { return access == Access::kReadOnly; }
};

/// The row named `name` (exact bytes), or null.
const Tool* findTool(std::string_view name);

/// Which tools a run offers: with readOnly only those that change nothing,
/// with an allow-list only those it names, with both only the read-only
/// tools it names. The default offers every tool.
struct ToolFilter {
  bool readOnly = false;
  std::optional<std::vector<std::string>> allowed;

  /// The tool error of a call of `tool` that this filter holds back,
  /// "NAME is not available: routelark runs read-only (ROUTELARK_READ_ONLY)"
  /// or "NAME is not available: routelark runs with a tool allow-list
  /// (ROUTELARK_TOOLS)"; nullopt when the tool is offered.
  std::optional<std::string> heldBack(const Tool& tool) const;
  /// Whether this filter offers `tool`.
  bool offers(const Tool& tool) const;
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

/// The tools/list descriptors of the rows `filter` offers, in table order:
/// name, description and input schema ("required" lists the required
/// arguments in table order, left out when there is none).
json::Value toolCatalogue(const ToolFilter& filter);

// For testing -----------------------------------------------------------------

/// Every row, in catalogue order.
std::span<const Tool> toolTable();

}  // namespace routelark

#endif  // ROUTELARK_TOOL_ROUTER_H_
