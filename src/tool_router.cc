#include "tool_router.h"

#include <array>
#include <utility>

#include "format.h"
#include "server.h"

namespace routelark {

namespace {

using WithArgs = void (MCPServer::*)(const RequestId&, const json::Value&);
using NoArgs = void (MCPServer::*)(const RequestId&);

struct Route {
  std::string_view name;
  WithArgs withArgs;
  NoArgs noArgs;
};

constexpr std::array<Route, 20> kRoutes = {{
    {tool::kListSites, nullptr, &MCPServer::handleListSites},
    {tool::kGetSite, &MCPServer::handleGetSite, nullptr},
    {tool::kGetSiteRoutes, &MCPServer::handleGetSiteRoutes, nullptr},
    {tool::kAddSite, &MCPServer::handleAddSite, nullptr},
    {tool::kRemoveSite, &MCPServer::handleRemoveSite, nullptr},
    {tool::kUpdateUpstream, &MCPServer::handleUpdateUpstream, nullptr},
    {tool::kAddPathRoute, &MCPServer::handleAddPathRoute, nullptr},
    {tool::kRemovePathRoute, &MCPServer::handleRemovePathRoute, nullptr},
    {tool::kAddBasicAuth, &MCPServer::handleAddBasicAuth, nullptr},
    {tool::kRemoveBasicAuth, &MCPServer::handleRemoveBasicAuth, nullptr},
    {tool::kAddRequestHeader, &MCPServer::handleAddRequestHeader, nullptr},
    {tool::kAddResponseHeader, &MCPServer::handleAddResponseHeader, nullptr},
    {tool::kAddFileServer, &MCPServer::handleAddFileServer, nullptr},
    {tool::kUpdateFileRoot, &MCPServer::handleUpdateFileRoot, nullptr},
    {tool::kAddWipEnvironment, &MCPServer::handleAddWipEnvironment, nullptr},
    {tool::kExportConfig, nullptr, &MCPServer::handleExportConfig},
    {tool::kAdaptCaddyfile, &MCPServer::handleAdaptCaddyfile, nullptr},
    {tool::kCaddyStatus, nullptr, &MCPServer::handleCaddyStatus},
    {tool::kValidateConfig, &MCPServer::handleValidateConfig, nullptr},
    {tool::kStopCaddy, nullptr, &MCPServer::handleStopCaddy},
}};

}  // namespace

std::string argString(const json::Value& args, std::string_view name) {
  return args[name].asString();
}

bool argBool(const json::Value& args, std::string_view name) {
  return args[name].asBool();
}

double argNumber(const json::Value& args, std::string_view name) {
  return args[name].asNumber();
}

const json::Value& argObject(const json::Value& args, std::string_view name) {
  static const json::Value kAbsent;
  const json::Value& v = args[name];
  return v.isObject() ? v : kAbsent;
}

void MCPServer::handleToolCall(const RequestId& id, const std::string& toolName,
                               const json::Value& args) {
  for (const Route& r : kRoutes) {
    if (r.name != toolName)
      continue;
    if (r.withArgs != nullptr) {
      (this->*r.withArgs)(id, args);
    } else {
      (this->*r.noArgs)(id);
    }
    return;
  }
  sendError(id, kMethodNotFound, formatText("Unknown tool: %s", toolName));
}

}  // namespace routelark
