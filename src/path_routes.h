#ifndef ROUTELARK_PATH_ROUTES_H_
#define ROUTELARK_PATH_ROUTES_H_

// Path routes and review environments: add_path_route, remove_path_route
// and add_wip_environment.

#include <string>
#include <string_view>

#include "json.h"
#include "site_model.h"
#include "tool_args.h"

namespace routelark {

/// {"group":"group1","handle":[subroute [{handle:[reverse_proxy U]}]],
///  "match":[{"path":[P + "/*"]}]}
json::Value pathRoute(const std::string& path, const std::string& upstream);
/// Puts a path route for `path` on every place of the site where it gets
/// every request for its path: directly before the first route or handler
/// that may catch one of them (a responder, a rewrite, a route behind a
/// matcher that may match), after every guard in front of it. Inside the
/// site's own route it is a plain path route, or, where the responder
/// shares its route's handle with the guards before it, a subroute that
/// wraps the responder in place; outside it, a route of the name and path.
Status insertPathRoute(Site& site, const std::string& path,
                       const std::string& upstream);
/// The inverse of insertPathRoute: takes `path`, `path` + "/*", `path` +
/// "*" and `path` + "/" (letter case aside) out of the path lists of the
/// routes of the site that answer requests; a match entry whose list is
/// left empty goes, a route goes when no entry is left, and a wrap left
/// with the wrapped responder alone gives it back its place. "site or path
/// not found: %s%s" when no route has such a pattern.
Status removePathRoutes(Site& site, const std::string& path);

ToolOutcome handleAddPathRoute(CaddyClient& client, const json::Value& args);
ToolOutcome handleRemovePathRoute(CaddyClient& client, const json::Value& args);
ToolOutcome handleAddWipEnvironment(CaddyClient& client,
                                    const json::Value& args);

/// REVIEW_DOMAIN as set now, else "wip.localhost" (unset or empty).
std::string reviewDomain();

}  // namespace routelark

#endif  // ROUTELARK_PATH_ROUTES_H_
