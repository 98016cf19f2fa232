#ifndef ROUTELARK_ROUTES_HANDLER_H_
#define ROUTELARK_ROUTES_HANDLER_H_

// Site inspection: list_sites (every name of every site route, in
// configuration order, with the site's upstreams), get_site (one site found
// by any of its names) and get_site_routes (its site route shown whole as
// indented JSON, after the header line "Routes for %s:" and an empty line,
// with no final line feed).

#include "json.h"
#include "site_ops.h"
#include "tool_args.h"

namespace routelark {

/// The record of one site with handlers, upstreams and hasAuth, or
/// "site not found: %s".
Result<SiteRecord> getSite(CaddyClient& client, const std::string& domain);

ToolOutcome handleListSites(CaddyClient& client, const json::Value& args);
ToolOutcome handleGetSite(CaddyClient& client, const json::Value& args);
ToolOutcome handleGetSiteRoutes(CaddyClient& client, const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_ROUTES_HANDLER_H_
