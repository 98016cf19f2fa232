#ifndef ROUTELARK_PATH_ROUTES_H_
#define ROUTELARK_PATH_ROUTES_H_

// Path routes inside a site's subroute: add_path_route, remove_path_route
// and add_wip_environment. A subroute runs its routes in order and the first
// responder that matches ends the request, so a new path route goes directly
// before the first route that would answer its path; routes that only pass
// the request on (site-wide authentication, header rules) stay in front of
// it and still apply.

#include <string>
#include <string_view>

#include "json.h"
#include "site_ops.h"
#include "tool_args.h"

namespace routelark {

/// {"group":"group1","handle":[subroute [{handle:[reverse_proxy U]}]],
///  "match":[{"path":[P + "/*"]}]}
json::Value pathRoute(const std::string& path, const std::string& upstream);
/// Puts the path route for `path` into the site's first subroute, directly
/// before the route holding the first responder that answers `path` + "/";
/// at the end when none does. "the site route of %s has no subroute to hold
/// a path route; nothing was changed" when it has none; the resolver's refusal
/// when a matcher it cannot evaluate decides.
Status insertPathRoute(SiteHit& site, const std::string& domain,
                       const std::string& path, json::Value route);
/// A route that answers requests, without a host matcher, one of whose path
/// patterns is exactly
/// `path`, `path` + "/*", `path` + "*" or `path` + "/" (letter case aside).
bool isMatchingPathRoute(const json::Value& route, std::string_view path);

ToolOutcome handleAddPathRoute(CaddyClient& client, const json::Value& args);
ToolOutcome handleRemovePathRoute(CaddyClient& client, const json::Value& args);
ToolOutcome handleAddWipEnvironment(CaddyClient& client,
                                    const json::Value& args);

/// REVIEW_DOMAIN as set now, else "wip.localhost" (unset or empty).
std::string reviewDomain();

}  // namespace routelark

#endif  // ROUTELARK_PATH_ROUTES_H_
