#include "routes_handler.h"

#include "format.h"

namespace routelark {

namespace {

// The current tree's site route of `domain`, with its server's name.
Result<SiteRecord> fetchSite(CaddyClient& client, const std::string& domain) {
  return withSite(client, domain,
                  [&](Snapshot&, SiteHit& hit) -> Result<SiteRecord> {
                    SiteRecord rec;
                    rec.domain = domain;
                    rec.server = hit.server;
                    rec.route = std::move(*hit.route);
                    return rec;
                  });
}

}  // namespace

Result<SiteRecord> getSite(CaddyClient& client, const std::string& domain) {
  Result<SiteRecord> rec = fetchSite(client, domain);
  if (!rec.ok())
    return rec;
  rec->handlers = extractHandlers(rec->route);
  rec->upstreams = siteUpstreams(rec->route, domain);
  rec->hasAuth = siteHasAuth(rec->route, domain);
  return rec;
}

ToolOutcome handleListSites(CaddyClient& client, const json::Value&) {
  Result<std::vector<SiteRecord>> sites = listSites(client);
  if (!sites.ok())
    return sites.takeError();
  return siteListText(*sites);
}

ToolOutcome handleGetSite(CaddyClient& client, const json::Value& args) {
  Result<SiteRecord> site = getSite(client, argString(args, "domain"));
  if (!site.ok())
    return site.takeError();
  return siteText(*site);
}

ToolOutcome handleGetSiteRoutes(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  Result<SiteRecord> site = fetchSite(client, domain);
  if (!site.ok())
    return site.takeError();
  return formatText("Routes for %s:\n\n", domain) +
         json::toIndented(site->route);
}

}  // namespace routelark
