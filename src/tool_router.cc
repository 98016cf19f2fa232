/*
 * Holds the table of tools and decides which of them a run offers. parseToolFilter turns two
 * setting strings into a ToolFilter, checking listed names against the table through findTool.
 * toolCatalogue then renders a descriptor for each row the filter offers, and heldBack words the
 * refusal for a row it does not. Both rest on ToolFilter::offers, so the listing and the refusals
 * agree. The table is the one piece of shared state and is const once built; handlers are only
 * pointed to here, not called.
 */
#include "tool_router.h"

#include <algorithm>

#include "ascii.h"
#include "auth_ops.h"
#include "fileserver.h"
#include "format.h"
#include "headers.h"
#include "path_routes.h"
#include "routes_handler.h"
#include "site_modify.h"
#include "whole_config.h"

namespace routelark {

namespace {

// Argument rows that several tools share word for word. Editing one changes the schema of each
// tool that uses it; tools that need other wording, such as remove_site, spell out their own row.
constexpr ToolArg kDomain{"domain", "string", "Domain name", true};
constexpr ToolArg kHeader{"header", "string", "Header name", true};
constexpr ToolArg kValue{"value", "string", "Header value", true};

}  // namespace

std::span<const Tool> toolTable() {
  using enum Access;
  // Built on first use: rows hold vectors, and a static of another file
  // must never see this table half made.
  static const std::vector<Tool> kTools = {
      {"list_sites",
       kReadOnly,
       "List all configured Caddy sites with their upstreams",
       {},
       &handleListSites},
      {"get_site",
       kReadOnly,
       "Get detailed configuration for a specific site",
       {kDomain},
       &handleGetSite},
      {"get_site_routes",
       kReadOnly,
       "Get all routes (including path-based) for a site",
       {kDomain},
       &handleGetSiteRoutes},
      {"add_site",
       kWrites,
       "Add a new site with reverse proxy",
       {kDomain,
        {"upstream", "string", "Upstream address (e.g., %s:3000)", true}},
       &handleAddSite},
      {"remove_site",
       kWrites,
       "Remove a site configuration",
       {{"domain", "string", "Domain to remove", true}},
       &handleRemoveSite},
      {"update_upstream",
       kWrites,
       "Update the upstream address for a site",
       {kDomain, {"upstream", "string", "New upstream address", true}},
       &handleUpdateUpstream},
      {"add_path_route",
       kWrites,
       "Add a path-based route to a site (e.g., /api/* \u2192 %s:3000)",
       {kDomain,
        {"path", "string", "Path pattern (e.g., /api)", true},
        {"upstream", "string", "Upstream address", true}},
       &handleAddPathRoute},
      {"remove_path_route",
       kWrites,
       "Remove a path-based route from a site",
       {kDomain, {"path", "string", "Path pattern to remove", true}},
       &handleRemovePathRoute},
      {"add_basic_auth",
       kWrites,
       "Add basic authentication to a site",
       {kDomain,
        {"username", "string", "Username", true},
        {"password", "string", "Password (will be hashed)", true}},
       &handleAddBasicAuth},
      {"remove_basic_auth",
       kWrites,
       "Remove basic authentication from a site",
       {kDomain},
       &handleRemoveBasicAuth},
      {"add_request_header",
       kWrites,
       "Add a request header sent to upstream",
       {kDomain, kHeader, kValue},
       &handleAddRequestHeader},
      {"add_response_header",
       kWrites,
       "Add a response header sent to client",
       {kDomain, kHeader, kValue},
       &handleAddResponseHeader},
      {"add_file_server",
       kWrites,
       "Add a static file server for a domain",
       {kDomain,
        {"root", "string", "Root directory path", true},
        {"browse", "boolean", "Enable directory browsing", false}},
       &handleAddFileServer},
      {"update_file_root",
       kWrites,
       "Update the root directory for a file server",
       {kDomain, {"root", "string", "New root directory", true}},
       &handleUpdateFileRoot},
      {"add_wip_environment",
       kWrites,
       "Add a WIP review environment (e.g., /project/wip/* \u2192 port)",
       {{"project", "string", "Project name (e.g., my-project, frontend)",
         true},
        {"port", "number", "Port number", true}},
       &handleAddWipEnvironment},
      {"export_config",
       kReadOnly,
       "Export full Caddy configuration as JSON",
       {},
       &handleExportConfig},
      {"adapt_caddyfile",
       kReadOnly,
       "Convert Caddyfile format to JSON",
       {{"caddyfile", "string", "Caddyfile content", true}},
       &handleAdaptCaddyfile},
      {"caddy_status",
       kReadOnly,
       "Check Caddy server health and status",
       {},
       &handleCaddyStatus},
      {"validate_config",
       kReadOnly,
       "Validate a configuration without applying it",
       {{"config", "object", "Configuration to validate", true}},
       &handleValidateConfig},
      {"stop_caddy",
       kWrites,
       "Stop the Caddy server gracefully",
       {},
       &handleStopCaddy},
  };
  // The span views the static vector, so it and pointers to its rows stay valid after the call.
  return kTools;
}

// A linear scan over the table. The result points into the static table, so the caller does not
// own it.
const Tool* findTool(std::string_view name) {
  for (const Tool& t : toolTable()) {
    if (t.name == name)
      return &t;
  }
  return nullptr;
}

namespace {

// Builds properties and required in one pass over the arguments. For add_file_server, domain, root
// and browse all become properties, but only domain and root land in required. For list_sites,
// properties is an empty object and required is left out.
json::Value descriptor(const Tool& tool) {
  json::Value props = json::Value::object();
  json::Array required;
  for (const ToolArg& a : tool.args) {
    json::Value p = json::Value::object();
    // The table keeps the raw text; its %s is filled in here, each time a descriptor is rendered.
    p.set("description", formatText(a.description, kLoopbackHost));
    p.set("type", a.type);
    props.set(a.name, std::move(p));
    if (a.required)
      required.emplace_back(a.name);
  }
  json::Value schema = json::Value::object();
  schema.set("properties", std::move(props));
  if (!required.empty())
    schema.set("required", json::Value(std::move(required)));
  schema.set("type", "object");
  json::Value d = json::Value::object();
  d.set("description", formatText(tool.description, kLoopbackHost));
  d.set("inputSchema", std::move(schema));
  d.set("name", tool.name);
  return d;
}

}  // namespace

// The read-only value is checked first, so when both settings are bad the error is about that one.
// An error returns no filter at all, not a partly filled one.
Result<ToolFilter> parseToolFilter(const char* readOnly, const char* tools) {
  ToolFilter filter;
  if (readOnly != nullptr) {
    // A mistyped value must not leave a production Caddy writable unnoticed,
    // so only the usual spellings count, either way.
    std::string_view given = trimmedSpace(readOnly);
    // Only this copy is lowered, so the error below quotes the value in the letter case it was
    // given.
    std::string v = asciiLowered(given);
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
  // A blank value leaves allowed unset, which offers every tool, unlike a list that is present but
  // empty.
  if (tools != nullptr && !trimmedSpace(tools).empty()) {
    std::vector<std::string> names;
    std::string_view rest = tools;
    // Takes one item per round. "add_site, ,get_site" gives add_site, then a blank that is
    // skipped, then get_site, after which no comma is left and the loop ends.
    while (true) {
      std::size_t comma = rest.find(',');
      // Without a further comma, find gives npos and substr takes all that remains, so the last
      // item needs no case of its own.
      std::string_view name = trimmedSpace(rest.substr(0, comma));
      if (!name.empty()) {
        // An unknown name fails the whole setting, so a misspelt tool is reported rather than
        // quietly missing from the catalogue.
        if (findTool(name) == nullptr)
          return Error{
              formatText("ROUTELARK_TOOLS names an unknown tool: %s", name)};
        names.emplace_back(name);
      }
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
    // Reached by a value such as ",": it is not blank, yet holds no name. Storing the empty list
    // would hold back every tool.
    if (names.empty())
      return Error{"ROUTELARK_TOOLS names no tool"};
    filter.allowed = std::move(names);
  }
  return filter;
}

// The two limits are combined with "and": the list can narrow read-only mode but not widen it.
bool ToolFilter::offers(const Tool& tool) const {
  if (readOnly && !tool.readOnly())
    return false;
  // The order matters: allowed may be dereferenced only once it is known to be set.
  return !allowed || std::find(allowed->begin(), allowed->end(), tool.name) !=
                         allowed->end();
}

// With read-only on and the list "add_site,get_site", add_site gets the read-only message,
// get_site gets nullopt, and caddy_status gets the allow-list message.
std::optional<std::string> ToolFilter::heldBack(const Tool& tool) const {
  if (offers(tool))
    return std::nullopt;
  // Read-only first: naming a writing tool in the list would not bring it
  // back.
  if (readOnly && !tool.readOnly()) {
    return formatText(
        "%s is not available: routelark runs read-only (ROUTELARK_READ_ONLY)",
        tool.name);
  }
  // Here the tool was not offered and read-only is not the cause, so the list must have left it
  // out.
  return formatText(
      "%s is not available: routelark runs with a tool allow-list "
      "(ROUTELARK_TOOLS)",
      tool.name);
}

// Walks the table rather than the allow-list, so the order in which names were listed has no
// effect and a name listed twice still appears once.
json::Value toolCatalogue(const ToolFilter& filter) {
  json::Array t;
  for (const Tool& tool : toolTable()) {
    if (filter.offers(tool))
      t.push_back(descriptor(tool));
  }
  return json::Value(std::move(t));
}

}  // namespace routelark
