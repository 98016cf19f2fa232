#ifndef ROUTELARK_PATH_ROUTES_H_
#define ROUTELARK_PATH_ROUTES_H_

// Path routes inside a site's subroute handler. A subroute runs its routes in
// order and the site's catch-all route has no matcher, so a path route is
// placed before the catch-all route to be reachable at all.

#include <string>
#include <string_view>

#include "json.h"

namespace routelark {

/// {"group":"group1","handle":[subroute [{handle:[reverse_proxy U]}]],
///  "match":[{"path":[P + "/*"]}]}
json::Value pathRoute(const std::string& path, const std::string& upstream);
/// Puts `route` before the subroute handler's first route without "match"
/// (at the end when all have one); a missing "routes" becomes [route].
void insertPathRoute(json::Value& subroute, json::Value route);
/// An object with a "path" matcher entry starting with `prefix`.
bool isMatchingPathRoute(const json::Value& route, std::string_view prefix);

}  // namespace routelark

#endif  // ROUTELARK_PATH_ROUTES_H_
