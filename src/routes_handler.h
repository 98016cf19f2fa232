#ifndef ROUTELARK_ROUTES_HANDLER_H_
#define ROUTELARK_ROUTES_HANDLER_H_

// Site inspection: list_sites (every name a host matcher gives, once, in
// configuration order, and every server entry that answers hosts no host
// matcher names, each with the upstreams Caddy can reach for it and whether
// an authentication handler guards it), get_site (one site found by any of
// its names), get_site_routes (its routes shown whole as indented JSON,
// after the header line "Routes for %s:" and an empty line, with no final
// line feed) and the count caddy_status gives.

#include <string>
#include <vector>

#include "json.h"
#include "site_model.h"
#include "tool_args.h"

namespace routelark {

/// What the inspection tools show of one site.
struct SiteRecord {
  std::string domain;  // the name, or the listen addresses of a catch-all
  std::string server;  // the server entries serving it, ", " between
  std::vector<std::string> upstreams;
  bool hasAuth = false;
  json::Array handlers;  // get_site only
};

/// One record per name, and per server entry answering every other host.
std::vector<SiteRecord> extractSitesFromConfig(const json::Value& config);
/// Every site record of the current configuration.
Result<std::vector<SiteRecord>> listSites(CaddyClient& client);
/// The upstreams and authentication Caddy can reach for the site.
void describeSite(const Site& site, SiteRecord& rec);
/// The record of one site with handlers, upstreams and hasAuth, or
/// "site not found: %s".
Result<SiteRecord> getSite(CaddyClient& client, const std::string& domain);

/// The texts of list_sites, get_site and caddy_status.
std::string siteListText(const std::vector<SiteRecord>& sites);
std::string siteText(const SiteRecord& site);
std::string statusText(const Result<std::vector<SiteRecord>>& sites);

ToolOutcome handleListSites(CaddyClient& client, const json::Value& args);
ToolOutcome handleGetSite(CaddyClient& client, const json::Value& args);
ToolOutcome handleGetSiteRoutes(CaddyClient& client, const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_ROUTES_HANDLER_H_
