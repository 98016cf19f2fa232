#include "tool_router.h"

#include "auth_ops.h"
#include "fileserver.h"
#include "format.h"
#include "handlers.h"
#include "headers.h"
#include "path_routes.h"
#include "routes_handler.h"
#include "site_modify.h"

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

}  // namespace

std::span<const Tool> toolTable() { return tools(); }

void MCPServer::handleToolCall(const RequestId& id, const std::string& toolName,
                               const json::Value& args) {
  const Tool* tool = findTool(toolName);
  if (tool == nullptr) {
    return sendError(id, kMethodNotFound,
                     formatText("Unknown tool: %s", toolName));
  }
  sendOutcome(id, tool->handler(client, args));
}

}  // namespace routelark
