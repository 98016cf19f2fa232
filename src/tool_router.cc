#include "tool_router.h"

#include <algorithm>
#include <cctype>

#include "auth_ops.h"
#include "fileserver.h"
#include "format.h"
#include "headers.h"
#include "path_routes.h"
#include "routes_handler.h"
#include "server.h"
#include "site_modify.h"
#include "whole_config.h"

namespace routelark {

namespace {

constexpr ToolArg kDomain{"domain", "string", "Domain name", true};
constexpr ToolArg kHeader{"header", "string", "Header name", true};
constexpr ToolArg kValue{"value", "string", "Header value", true};

const std::vector<Tool>& tools() {
  // Built on first use: rows hold vectors, and a static of another file
  // must never see this table half made.
  static const std::vector<Tool> kTools = {
      {"list_sites",
       "List all configured Caddy sites with their upstreams",
       {},
       &handleListSites},
      {"get_site",
       "Get detailed configuration for a specific site",
       {kDomain},
       &handleGetSite},
      {"get_site_routes",
       "Get all routes (including path-based) for a site",
       {kDomain},
       &handleGetSiteRoutes},
      {"add_site",
       "Add a new site with reverse proxy",
       {kDomain,
        {"upstream", "string", "Upstream address (e.g., %s:3000)", true}},
       &handleAddSite},
      {"remove_site",
       "Remove a site configuration",
       {{"domain", "string", "Domain to remove", true}},
       &handleRemoveSite},
      {"update_upstream",
       "Update the upstream address for a site",
       {kDomain, {"upstream", "string", "New upstream address", true}},
       &handleUpdateUpstream},
      {"add_path_route",
       "Add a path-based route to a site (e.g., /api/* \u2192 %s:3000)",
       {kDomain,
        {"path", "string", "Path pattern (e.g., /api)", true},
        {"upstream", "string", "Upstream address", true}},
       &handleAddPathRoute},
      {"remove_path_route",
       "Remove a path-based route from a site",
       {kDomain, {"path", "string", "Path pattern to remove", true}},
       &handleRemovePathRoute},
      {"add_basic_auth",
       "Add basic authentication to a site",
       {kDomain,
        {"username", "string", "Username", true},
        {"password", "string", "Password (will be hashed)", true}},
       &handleAddBasicAuth},
      {"remove_basic_auth",
       "Remove basic authentication from a site",
       {kDomain},
       &handleRemoveBasicAuth},
      {"add_request_header",
       "Add a request header sent to upstream",
       {kDomain, kHeader, kValue},
       &handleAddRequestHeader},
      {"add_response_header",
       "Add a response header sent to client",
       {kDomain, kHeader, kValue},
       &handleAddResponseHeader},
      {"add_file_server",
       "Add a static file server for a domain",
       {kDomain,
        {"root", "string", "Root directory path", true},
        {"browse", "boolean", "Enable directory browsing", false}},
       &handleAddFileServer},
      {"update_file_root",
       "Update the root directory for a file server",
       {kDomain, {"root", "string", "New root directory", true}},
       &handleUpdateFileRoot},
      {"add_wip_environment",
       "Add a WIP review environment (e.g., /project/wip/* \u2192 port)",
       {{"project", "string", "Project name (e.g., my-project, frontend)",
         true},
        {"port", "number", "Port number", true}},
       &handleAddWipEnvironment},
      {"export_config",
       "Export full Caddy configuration as JSON",
       {},
       &handleExportConfig},
      {"adapt_caddyfile",
       "Convert Caddyfile format to JSON",
       {{"caddyfile", "string", "Caddyfile content", true}},
       &handleAdaptCaddyfile},
      {"caddy_status",
       "Check Caddy server health and status",
       {},
       &handleCaddyStatus},
      {"validate_config",
       "Validate a configuration without applying it",
       {{"config", "object", "Configuration to validate", true}},
       &handleValidateConfig},
      {"stop_caddy", "Stop the Caddy server gracefully", {}, &handleStopCaddy},
  };
  return kTools;
}

// The row named `name` (exact bytes), or null.
const Tool* findTool(std::string_view name) {
  for (const Tool& t : tools()) {
    if (t.name == name)
      return &t;
  }
  return nullptr;
}

// The tools that only read: from Caddy (GET), or through an answer that
// changes nothing (adapt, the local validate run).
constexpr std::string_view kReadOnlyTools[] = {
    "list_sites",      "get_site",        "get_site_routes", "export_config",
    "adapt_caddyfile", "validate_config", "caddy_status",
};

ToolFilter& currentFilter() {
  static ToolFilter filter;
  return filter;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isReadOnly(std::string_view name) {
  return std::find(std::begin(kReadOnlyTools), std::end(kReadOnlyTools),
                   name) != std::end(kReadOnlyTools);
}

}  // namespace

std::span<const Tool> toolTable() { return tools(); }

std::span<const std::string_view> readOnlyToolNames() { return kReadOnlyTools; }

Result<ToolFilter> parseToolFilter(const char* readOnly, const char* tools) {
  ToolFilter filter;
  if (readOnly != nullptr) {
    // A mistyped value must not leave a production Caddy writable unnoticed,
    // so only the usual spellings count, either way.
    std::string_view given = trimmedSpace(readOnly);
    std::string v = lowered(given);
    if (v == "1" || v == "true" || v == "yes" || v == "on") {
      filter.readOnly = true;
    } else if (!(v.empty() || v == "0" || v == "false" || v == "no" ||
                 v == "off")) {
      return Error{
          formatText("ROUTELARK_READ_ONLY must be on (1, true, yes, "
                     "on) or off (0, false, no, off, empty): %s",
                     given)};
    }
  }
  if (tools != nullptr && !trimmedSpace(tools).empty()) {
    std::vector<std::string> names;
    std::string_view rest = tools;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view name = trimmedSpace(rest.substr(0, comma));
      if (!name.empty()) {
        if (findTool(name) == nullptr)
          return Error{
              formatText("ROUTELARK_TOOLS names an unknown tool: %s", name)};
        names.emplace_back(name);
      }
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
    if (names.empty())
      return Error{"ROUTELARK_TOOLS names no tool"};
    filter.allowed = std::move(names);
  }
  return filter;
}

void setToolFilter(ToolFilter filter) { currentFilter() = std::move(filter); }

std::optional<std::string> toolHeldBack(const Tool& tool) {
  const ToolFilter& f = currentFilter();
  // Read-only first: naming a writing tool in the list would not bring it
  // back.
  if (f.readOnly && !isReadOnly(tool.name)) {
    return formatText(
        "%s is not available: routelark runs read-only (ROUTELARK_READ_ONLY)",
        tool.name);
  }
  if (f.allowed && std::find(f.allowed->begin(), f.allowed->end(), tool.name) ==
                       f.allowed->end()) {
    return formatText(
        "%s is not available: routelark runs with a tool allow-list "
        "(ROUTELARK_TOOLS)",
        tool.name);
  }
  return std::nullopt;
}

bool MCPServer::handleToolCall(const RequestId& id, const std::string& toolName,
                               const json::Value& args) {
  const Tool* tool = findTool(toolName);
  if (tool == nullptr) {
    return reply_.sendError(id, kMethodNotFound,
                            formatText("Unknown tool: %s", toolName));
  }
  // A held-back tool is refused before its handler, so nothing is sent.
  if (std::optional<std::string> refusal = toolHeldBack(*tool)) {
    return reply_.sendOutcome(id, Error{std::move(*refusal)});
  }
  return reply_.sendOutcome(id, tool->handler(client, args));
}

}  // namespace routelark
