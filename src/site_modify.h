#ifndef ROUTELARK_SITE_MODIFY_H_
#define ROUTELARK_SITE_MODIFY_H_

// Reverse-proxy sites: add_site (by the new-site placement), remove_site
// (one name out of its route's host lists), update_upstream (the proxy that
// serves the site's "/"). Every write-back carries the ETag of the read it
// edited, so a change made by another client in between is refused rather
// than overwritten.

#include <string>

#include "json.h"
#include "site_ops.h"
#include "tool_args.h"

namespace routelark {

/// {"handle":[subroute [ {handle:[reverse_proxy dial]} ]],"match":[{host:[D]}],
///  "terminal":true}
json::Value canonicalSiteRoute(const std::string& domain,
                               const std::string& upstream);
/// Gives the site's proxy the single upstream: the proxy that answers a
/// plain GET of "/", else the site's only proxy. "no reverse proxy found
/// for: %s" when it has none; an error listing the proxies and the paths
/// they serve when it has several and none serves "/"; the resolver's
/// refusal when a matcher it cannot evaluate decides.
Status updateUpstreamIn(SiteHit& site, const std::string& domain,
                        const std::string& upstream);
/// Takes `domain` out of the host lists of the site routes naming it in the
/// site's server entry; a match entry left without hosts goes, and a route
/// left without names goes.
void removeName(SiteHit& site, const std::string& domain);

ToolOutcome handleAddSite(CaddyClient& client, const json::Value& args);
ToolOutcome handleRemoveSite(CaddyClient& client, const json::Value& args);
ToolOutcome handleUpdateUpstream(CaddyClient& client, const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_SITE_MODIFY_H_
