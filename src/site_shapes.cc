/*
 * Builds the JSON objects for Caddy routes and handlers, from the inside out. proxySubroute nests
 * a proxy handler in a route in a subroute, while siteRoute takes handleRoute's bare route and
 * adds a host matcher and the terminal flag. Array and handler arguments are taken by value and
 * moved into the result, so a caller that is done with one should move it in.
 */
#include "site_shapes.h"

#include <utility>

#include "caddy_tree.h"

namespace routelark {

json::Value reverseProxyHandler(const std::string& upstream) {
  json::Value dial = json::Value::object();
  dial.set("dial", upstream);
  json::Array ups;
  ups.push_back(std::move(dial));
  json::Value h = json::Value::object();
  h.set(keys::kHandler, keys::kReverseProxy);
  h.set("upstreams", json::Value(std::move(ups)));
  return h;
}

json::Value subrouteHandler(json::Array routes) {
  json::Value h = json::Value::object();
  h.set(keys::kHandler, keys::kSubroute);
  h.set(keys::kRoutes, json::Value(std::move(routes)));
  return h;
}

json::Value handleRoute(json::Array handle) {
  json::Value r = json::Value::object();
  r.set(keys::kHandle, json::Value(std::move(handle)));
  return r;
}

json::Value proxySubroute(const std::string& upstream) {
  json::Array handle;
  handle.push_back(reverseProxyHandler(upstream));
  json::Array routes;
  routes.push_back(handleRoute(std::move(handle)));
  return subrouteHandler(std::move(routes));
}

json::Value nameRoute(const std::string& domain, json::Value handler) {
  json::Array handle;
  handle.push_back(std::move(handler));
  json::Value route = siteRoute(domain, std::move(handle));
  // In Caddy a terminal route ends routing for its request, so dropping the flag lets later
  // matching routes in the same list still run.
  route.erase(keys::kTerminal);
  return route;
}

json::Value siteRoute(const std::string& domain, json::Array handle) {
  json::Array hosts;
  hosts.emplace_back(domain);
  json::Value entry = json::Value::object();
  entry.set(keys::kHost, json::Value(std::move(hosts)));
  json::Array match;
  match.push_back(std::move(entry));
  json::Value route = handleRoute(std::move(handle));
  route.set(keys::kMatch, json::Value(std::move(match)));
  route.set(keys::kTerminal, true);
  return route;
}

}  // namespace routelark
