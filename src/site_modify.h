#ifndef ROUTELARK_SITE_MODIFY_H_
#define ROUTELARK_SITE_MODIFY_H_

// Reverse-proxy sites: add_site, remove_site, update_upstream.

#include <string>

#include "json.h"
#include "site_model.h"
#include "tool_args.h"

namespace routelark {

/// {"handle":[subroute [ {handle:[reverse_proxy dial]} ]],"match":[{host:[D]}],
///  "terminal":true}
json::Value canonicalSiteRoute(const std::string& domain,
                               const std::string& upstream);
/// Gives the site's proxy the single upstream: on every place, the proxy
/// that answers a plain GET of "/"; with none, the only proxy Caddy can
/// reach for the name. "no reverse proxy found for: %s" when it has none;
/// an error listing the proxies and the paths they serve when it has
/// several and none serves "/"; the refusal naming the matcher that decides
/// which proxy answers "/"; an error naming an upstream chosen at request
/// time (a placeholder), which is never rewritten.
Status updateUpstreamIn(Site& site, const std::string& upstream);
/// Takes the name out of every host list that names it, in every place; a
/// match entry left without hosts goes, and a route left without names
/// goes.
void removeName(Site& site);

ToolOutcome handleAddSite(CaddyClient& client, const json::Value& args);
ToolOutcome handleRemoveSite(CaddyClient& client, const json::Value& args);
ToolOutcome handleUpdateUpstream(CaddyClient& client, const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_SITE_MODIFY_H_
