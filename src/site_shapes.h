#ifndef ROUTELARK_SITE_SHAPES_H_
#define ROUTELARK_SITE_SHAPES_H_

// The shapes the site tools write into Caddy's configuration.

#include <string>

#include "json.h"

namespace routelark {

/// A reverse-proxy handler with one upstream.
json::Value reverseProxyHandler(const std::string& upstream);
/// {"handler":"subroute","routes":routes}
json::Value subrouteHandler(json::Array routes);
/// {"handle":handle}
json::Value handleRoute(json::Array handle);
/// A subroute handler with one route proxying to `upstream`.
json::Value proxySubroute(const std::string& upstream);
/// {"handle":[handler],"match":[{"host":[domain]}]}: a route of the name
/// alone that runs `handler` for each of its requests that reach it.
json::Value nameRoute(const std::string& domain, json::Value handler);
/// {"handle":handle,"match":[{"host":[domain]}],"terminal":true}
json::Value siteRoute(const std::string& domain, json::Array handle);

}  // namespace routelark

#endif  // ROUTELARK_SITE_SHAPES_H_
