#ifndef ROUTELARK_SITE_OPS_H_
#define ROUTELARK_SITE_OPS_H_

// The site model every site tool shares, and site inspection. Sites live in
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
/// percent-encoded path segment; an error for a name the admin API cannot
/// address (one holding "/", or ".", "..", "").
Result<std::string> routesPath(std::string_view server);
/// `segment` percent-encoded as one path segment: RFC 3986 unreserved
/// characters pass, every other byte becomes %XX.
std::string encodePathSegment(std::string_view segment);
/// The index of the first element of `routes` that is an object without
/// "match" (it answers every request), else routes.size().
std::size_t catchAllIndex(const json::Array& routes);
/// Puts `route` directly before the first catch-all of `routes`, else at the
/// end, so every route before a catch-all stays reachable.
void insertBeforeCatchAll(json::Array& routes, json::Value route);

/// Calls fn(serverName, routesArray) for every server entry whose "routes"
/// is an array, in the servers object's order; stops when fn returns true.
template <class Fn>
bool forEachServer(json::Value& tree, Fn fn) {
  json::Value* apps = tree.find("apps");
  json::Value* http = apps ? apps->find("http") : nullptr;
  json::Value* servers = http ? http->find("servers") : nullptr;
  if (servers == nullptr || !servers->isObject())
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
    return Error{cfg.error()};
  std::optional<SiteHit> hit = findSite(cfg->value, domain, need);
  if (!hit)
    return Error{notFound};
  Status edited = edit(*hit);
  if (!edited.ok())
    return edited;
  return client.writeRoutes(hit->server, *hit->routes, cfg->etag);
}

/// A need for editSite: any site route of the domain will do.
inline bool anySiteRoute(const json::Value&) { return true; }

/// A subroute handler's catch-all route: its first route without "match"
/// (path routes stand before it), else its first element; null when the
/// handler has no routes.
const json::Value* catchAllRoute(const json::Value& subroute);
json::Value* catchAllRoute(json::Value& subroute);
/// The inner route: the catch-all route of the first subroute handler, in
/// "handle" order, whose "routes" is a non-empty array; null when none.
const json::Value* innerRoute(const json::Value& route);
json::Value* innerRoute(json::Value& route);
/// The index in route["handle"] of the subroute handler holding the inner
/// route, or npos.
std::size_t innerSubrouteIndex(const json::Value& route);

/// "handle" as an array to edit: made an empty array when missing or of
/// another kind. `route` must be an object.
json::Array& handleArray(json::Value& route);
/// Stores `items` in route[member], as null when empty (Caddy's own form).
void setArrayOrNull(json::Value& route, std::string_view member,
                    json::Array items);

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
