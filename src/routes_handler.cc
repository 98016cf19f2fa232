#include "routes_handler.h"

#include "format.h"
#include "server.h"
#include "tool_router.h"

namespace routelark {

namespace {

std::string routesText(const std::string& domain, const json::Value& route) {
  return formatText("Routes for %s:\n\n", domain) + json::toIndented(route);
}

}  // namespace

ToolOutcome MCPServer::handleGetSiteRoutes(const json::Value& args) {
  std::string domain = argString(args, "domain");
  Result<json::Value> route = client.GetSiteRoutes(domain);
  if (!route.ok())
    return route.takeError();
  return routesText(domain, *route);
}

}  // namespace routelark
