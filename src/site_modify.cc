#include "site_modify.h"

#include <algorithm>

#include "client.h"
#include "site_ops.h"

namespace routelark {

json::Value canonicalSiteRoute(const std::string& domain,
                               const std::string& upstream) {
  json::Array handle;
  handle.push_back(proxySubroute(upstream));
  return siteRoute(domain, std::move(handle));
}

bool updateUpstreamInRoute(json::Value& route, const std::string& upstream) {
  return anyHandlerTwoLevels(route, [&](json::Value& h) {
    if (!isHandler(h, cfg::kReverseProxy))
      return false;
    h.set("upstreams", reverseProxyHandler(upstream)["upstreams"]);
    return true;
  });
}

Status CaddyClient::AddSite(const std::string& domain,
                            const std::string& upstream) {
  return placeNewSite(canonicalSiteRoute(domain, upstream));
}

Status CaddyClient::RemoveSite(const std::string& domain) {
  Result<Snapshot> cfg = GetConfig();
  if (!cfg.ok())
    return cfg.takeError();
  auto isSite = [&](const json::Value& r) { return isSiteRoute(r, domain); };
  std::optional<Status> result;
  forEachServer(
      cfg->value, [&](const std::string& server, json::Value& routes) {
        json::Array& all = routes.arr();
        if (std::none_of(all.begin(), all.end(), isSite))
          return false;
        result = writeRoutes(server, keepAllBut(all, isSite), cfg->etag);
        return true;
      });
  if (!result)
    return Error{siteNotFound(domain)};
  return std::move(*result);
}

Status CaddyClient::UpdateUpstream(const std::string& domain,
                                   const std::string& upstream) {
  return editProxiedSite(*this, domain, [&](json::Value& route) {
    return updateUpstreamInRoute(route, upstream);
  });
}

}  // namespace routelark
