#ifndef ROUTELARK_SITE_MODIFY_H_
#define ROUTELARK_SITE_MODIFY_H_

// Reverse-proxy sites: add (by the new-site placement), remove, re-point.
// Every write-back carries the ETag of the read it edited, so a change made
// by another client in between is refused rather than overwritten.

#include <string>

#include "json.h"

namespace routelark {

/// {"handle":[subroute [ {handle:[reverse_proxy dial]} ]],"match":[{host:[D]}],
///  "terminal":true}
json::Value canonicalSiteRoute(const std::string& domain,
                               const std::string& upstream);
/// Gives the first reverse-proxy handler ("handle", then one subroute level
/// down) the single upstream; false when the route has none.
bool updateUpstreamInRoute(json::Value& route, const std::string& upstream);

}  // namespace routelark

#endif  // ROUTELARK_SITE_MODIFY_H_
