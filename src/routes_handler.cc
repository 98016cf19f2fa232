#include "routes_handler.h"

#include "format.h"
#include "server.h"
#include "site_ops.h"
#include "tool_router.h"

namespace routelark {

std::string routesText(const std::string& domain, const json::Value& route) {
  return formatText("Routes for %s:\n\n", domain) + json::toIndented(route);
}

void MCPServer::handleGetSiteRoutes(const RequestId& id,
                                    const json::Value& args) {
  std::string domain = argString(args, "domain");
  Result<Snapshot> cfg = client.GetConfig();
  if (!cfg.ok())
    return sendError(id, kToolError, cfg.error());
  std::optional<SiteHit> hit = findSite(cfg->value, domain);
  if (!hit) {
    return sendError(id, kToolError, formatText("site not found: %s", domain));
  }
  sendTextResult(id, routesText(domain, *hit->route));
}

}  // namespace routelark
