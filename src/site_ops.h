#ifndef ROUTELARK_SITE_OPS_H_
#define ROUTELARK_SITE_OPS_H_

// The site model every site tool shares, and site inspection: the walks, the
// route and handler shapes the tools write, the new-site placement and the
// routes write-back. The feature modules sit on it side by side. Sites live in
// apps.http.servers.<name>.routes; a route is the site of D when one of its
// match entries has a host list whose first element is D. Reading is lenient
// (a member of the wrong kind is the empty value) and odd shapes never fail;
// edits happen in place in a fetched tree and go back as one server entry's
// routes array, guarded by the fetch's ETag.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "json.h"

namespace routelark {

namespace cfg {
inline constexpr std::string_view kHandler = "handler";
inline constexpr std::string_view kHandle = "handle";
inline constexpr std::string_view kRoutes = "routes";
inline constexpr std::string_view kMatch = "match";
inline constexpr std::string_view kHost = "host";
inline constexpr std::string_view kSubroute = "subroute";
inline constexpr std::string_view kReverseProxy = "reverse_proxy";
inline constexpr std::string_view kAuthentication = "authentication";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kVars = "vars";
inline constexpr std::string_view kFileServer = "file_server";
}  // namespace cfg

/// A site route found in a fetched tree.
struct SiteHit {
  std::string server;   // the server entry's name
  json::Value* routes;  // that entry's routes array (an array)
  json::Value* route;   // the site route (an object)
};

/// True when `v` is an object whose "handler" is `kind`.
bool isHandler(const json::Value& v, std::string_view kind);
/// The first handler of `kind` in route["handle"], or null.
const json::Value* firstHandler(const json::Value& route,
                                std::string_view kind);
json::Value* firstHandler(json::Value& route, std::string_view kind);
/// The site test: some match entry's host list starts with `domain`.
bool isSiteRoute(const json::Value& route, std::string_view domain);
/// The configuration path of a server entry's routes, the name as one
/// percent-encoded path segment (RFC 3986 unreserved characters pass, every
/// other byte becomes %XX); an error for a name the admin API cannot address
/// (one holding "/", or ".", "..", "").
Result<std::string> routesPath(std::string_view server);
/// Puts `route` directly before the first catch-all of `routes` (an object
/// without "match", which answers every request), else at the end, so every
/// route before a catch-all stays reachable.
void insertBeforeCatchAll(json::Array& routes, json::Value route);
/// "site not found: %s", the error of every tool that finds no site.
std::string siteNotFound(std::string_view domain);
/// "no reverse proxy found for: %s".
std::string noReverseProxy(std::string_view domain);

/// The array member `key` of `v`, or null when `v` has none of that kind.
inline const json::Array* arrayIn(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->isArray() ? &m->asArray() : nullptr;
}
inline json::Array* arrayIn(json::Value& v, std::string_view key) {
  json::Value* m = v.find(key);
  return m != nullptr && m->isArray() ? &m->arr() : nullptr;
}

/// The tree's apps.http.servers value, or null when a level is missing; the
/// one walk down to the server entries. `V` is json::Value or const
/// json::Value.
template <class V>
V* serversIn(V& tree) {
  V* apps = tree.find("apps");
  V* http = apps != nullptr ? apps->find("http") : nullptr;
  return http != nullptr ? http->find("servers") : nullptr;
}

/// Calls fn(serverName, routesArray) for every server entry whose "routes"
/// is an array, in the servers object's order; stops when fn returns true.
template <class Fn>
bool forEachServer(json::Value& tree, Fn fn) {
  json::Value* servers = serversIn(tree);
  if (servers == nullptr)
    return false;
  for (json::MemberRef m : servers->members()) {
    json::Value* routes = m.value.find(cfg::kRoutes);
    if (routes == nullptr || !routes->isArray())
      continue;
    if (fn(m.key, *routes))
      return true;
  }
  return false;
}

/// The first site route of `domain`, in walk order, for which need(route)
/// holds; nullopt when there is none.
template <class Need>
std::optional<SiteHit> findSite(json::Value& tree, std::string_view domain,
                                Need need) {
  std::optional<SiteHit> hit;
  forEachServer(tree, [&](const std::string& server, json::Value& routes) {
    for (json::Value& route : routes.arr()) {
      if (isSiteRoute(route, domain) && need(route)) {
        hit = SiteHit{server, &routes, &route};
        return true;
      }
    }
    return false;
  });
  return hit;
}

/// A need for findSite and editSite: any site route of the domain will do.
inline bool anySiteRoute(const json::Value&) { return true; }

/// The first site route of `domain`, whatever it holds.
std::optional<SiteHit> findSite(json::Value& tree, std::string_view domain);

/// The editing road every site tool takes: fetch the tree, find the first
/// site route of `domain` that need(route) accepts (else the error
/// `notFound`), let edit(hit) change it in place (its error ends the call
/// with nothing written), and write that server entry's routes back under
/// the fetch's ETag.
template <class Need, class Edit>
Status editSite(CaddyClient& client, const std::string& domain, Need need,
                const std::string& notFound, Edit edit) {
  Result<Snapshot> cfg = client.GetConfig();
  if (!cfg.ok())
    return cfg.takeError();
  std::optional<SiteHit> hit = findSite(cfg->value, domain, need);
  if (!hit)
    return Error{notFound};
  Status edited = edit(*hit);
  if (!edited.ok())
    return edited;
  return client.writeRoutes(hit->server, *hit->routes, cfg->etag);
}

/// editSite on the first site route of `domain` with a change that needs a
/// reverse proxy: change(route) false (route unchanged) is the error "no
/// reverse proxy found for: %s", and nothing is written.
template <class Change>
Status editProxiedSite(CaddyClient& client, const std::string& domain,
                       Change change) {
  return editSite(client, domain, anySiteRoute, siteNotFound(domain),
                  [&](SiteHit& hit) {
                    // Writing back an unchanged route would report a change
                    // that never happened.
                    if (!change(*hit.route))
                      return Status(Error{noReverseProxy(domain)});
                    return okStatus();
                  });
}

/// Calls fn(handler) for each handler object of route["handle"] and, for a
/// subroute handler, of each of its routes' "handle", one level down; stops
/// when fn returns true. `V` is json::Value or const json::Value.
template <class V, class Fn>
bool anyHandlerTwoLevels(V& route, Fn fn) {
  auto* handle = arrayIn(route, cfg::kHandle);
  if (handle == nullptr)
    return false;
  for (auto& h : *handle) {
    if (!h.isObject())
      continue;
    if (fn(h))
      return true;
    if (!isHandler(h, cfg::kSubroute))
      continue;
    auto* routes = arrayIn(h, cfg::kRoutes);
    if (routes == nullptr)
      continue;
    for (auto& inner : *routes) {
      auto* innerHandle = arrayIn(inner, cfg::kHandle);
      if (innerHandle == nullptr)
        continue;
      for (auto& h2 : *innerHandle) {
        if (h2.isObject() && fn(h2))
          return true;
      }
    }
  }
  return false;
}

/// A subroute handler's catch-all route: its first route without "match"
/// (path routes stand before it), else its first element; null when the
/// handler has no routes.
const json::Value* catchAllRoute(const json::Value& subroute);
json::Value* catchAllRoute(json::Value& subroute);
/// The inner route: the catch-all route of the first subroute handler, in
/// "handle" order, whose "routes" is a non-empty array; null when none.
const json::Value* innerRoute(const json::Value& route);
json::Value* innerRoute(json::Value& route);

/// "handle" as an array to edit: made an empty array when missing or of
/// another kind. `route` must be an object.
json::Array& handleArray(json::Value& route);
/// The elements of `items` that drop(element) refuses, moved out, as an
/// array; null when none is left (Caddy's own form of an emptied list).
template <class Drop>
json::Value keepAllBut(json::Array& items, Drop drop) {
  json::Array kept;
  for (json::Value& v : items) {
    if (!drop(v))
      kept.push_back(std::move(v));
  }
  if (kept.empty())
    return json::Value();
  return json::Value(std::move(kept));
}

// Shapes the tools write ---------------------------------------------------

/// A reverse-proxy handler with one upstream.
json::Value reverseProxyHandler(const std::string& upstream);
/// {"handler":"subroute","routes":routes}
json::Value subrouteHandler(json::Array routes);
/// {"handle":handle}
json::Value handleRoute(json::Array handle);
/// A subroute handler with one route proxying to `upstream`.
json::Value proxySubroute(const std::string& upstream);
/// {"handle":handle,"match":[{"host":[domain]}],"terminal":true}
json::Value siteRoute(const std::string& domain, json::Array handle);

// Inspection ---------------------------------------------------------------

/// Records for every match entry with a non-empty host list.
std::vector<SiteRecord> extractSitesFromConfig(const json::Value& config);
/// The route's handler objects, in order.
json::Array extractHandlers(const json::Value& route);
/// Dials of reverse-proxy handlers in "handle" and one subroute level down.
std::vector<std::string> extractUpstreams(const json::Value& route);
/// An authentication handler in "handle" or one subroute level down.
bool hasBasicAuth(const json::Value& route);

/// The texts of list_sites, get_site and caddy_status.
std::string siteListText(const std::vector<SiteRecord>& sites);
std::string siteText(const SiteRecord& site);
std::string statusText(const Result<std::vector<SiteRecord>>& sites);

}  // namespace routelark

#endif  // ROUTELARK_SITE_OPS_H_
