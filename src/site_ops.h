#ifndef ROUTELARK_SITE_OPS_H_
#define ROUTELARK_SITE_OPS_H_

// The site model every site tool shares: how Caddy routes a host. Sites live
// in apps.http.servers.<name>.routes; the site route of a name is the first
// route, at any depth, whose host matcher names it (compared as Caddy
// compares hosts). The resolver answers which handlers Caddy runs for a plain
// `GET https://HOST/PATH`: routes in order, match sets as an OR of ANDs,
// groups, nested subroutes, and the handlers that pass the request on until
// the first responder. A matcher it cannot evaluate for such a request makes
// the answer unknown wherever the outcome depends on it. Reading is lenient
// (a member of the wrong kind is the empty value); edits happen in place in
// a fetched tree and go back as one server entry's routes array, guarded by
// the fetch's ETag.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client.h"
#include "json.h"

namespace routelark {

/// Member names and handler kinds of Caddy's configuration.
namespace keys {
inline constexpr std::string_view kHandler = "handler";
inline constexpr std::string_view kHandle = "handle";
inline constexpr std::string_view kRoutes = "routes";
inline constexpr std::string_view kMatch = "match";
inline constexpr std::string_view kHost = "host";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kGroup = "group";
inline constexpr std::string_view kTerminal = "terminal";
inline constexpr std::string_view kListen = "listen";
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kSubroute = "subroute";
inline constexpr std::string_view kReverseProxy = "reverse_proxy";
inline constexpr std::string_view kAuthentication = "authentication";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kVars = "vars";
inline constexpr std::string_view kFileServer = "file_server";
}  // namespace keys

/// True when `v` is an object whose "handler" is `kind`.
bool isHandler(const json::Value& v, std::string_view kind);
/// The "routes" member of `h` when `h` is a subroute handler, else null.
json::Value* subrouteRoutes(json::Value& h);
/// The first handler of `kind` in route["handle"], or null.
const json::Value* firstHandler(const json::Value& route,
                                std::string_view kind);
json::Value* firstHandler(json::Value& route, std::string_view kind);
/// The array member `key` of `v`, or null when `v` has none of that kind.
const json::Array* arrayIn(const json::Value& v, std::string_view key);
json::Array* arrayIn(json::Value& v, std::string_view key);

/// The tree's apps.http.servers value, or null when a level is missing.
const json::Value* serversIn(const json::Value& tree);
json::Value* serversIn(json::Value& tree);

// Matching -----------------------------------------------------------------

/// A plain `GET https://host/path`, without a query, a body or headers
/// beyond Host.
struct PlainGet {
  std::string host;
  std::string path = "/";
  /// Set once a rewrite that may or may not run has made the path unknown:
  /// the matcher it depends on.
  std::string pathUnknownBecause{};
};

/// What a matcher says of a request.
enum class Match { kNo, kYes, kUnknown };

/// Caddy's host pattern test: case-insensitive, "*" standing for one label.
bool hostMatches(std::string_view pattern, std::string_view host);
/// Caddy's path pattern test: case-insensitive; "*" alone, a prefix "P*", a
/// suffix "*S", a substring "*M*", else a glob (exact when it has no "*").
bool pathMatches(std::string_view pattern, std::string_view path);
/// A route's "match" for the request: no member (or an empty list) takes
/// every request; entries are OR-ed, an entry's matchers AND-ed. For
/// kUnknown, `why` gets the first matcher it could not evaluate.
Match matchRoute(const json::Value& route, const PlainGet& request,
                 std::string* why);

// The resolver ---------------------------------------------------------------

/// One handler the request runs through.
struct Step {
  const json::Value* handler;
  const json::Value* route;   // the route whose "handle" holds it
  const json::Value* routes;  // the routes array holding that route
  std::size_t index;          // the route's index in it
  std::size_t depth;          // 0 for a route of the server entry itself
};

/// The handlers Caddy runs for one request through one routes array.
struct Chain {
  std::vector<Step> steps;  // in run order; subroute handlers are left out
  bool answered = false;    // the last step is a responder
  std::string unknown;      // non-empty: the matcher the outcome depends on
};

/// True for the handlers that pass the request on (headers,
/// authentication, encode, vars, rewrite and the like); every other kind
/// answers it.
bool passesOn(const json::Value& handler);
/// Whether a route can end a request: a responder in it, at any depth, or
/// "terminal".
bool mayAnswer(const json::Value& route);
/// The chain of `request` through `routes` (an array value).
Chain resolve(const json::Value& routes, const PlainGet& request);

// Sites ----------------------------------------------------------------------

/// A site found in a fetched tree.
struct SiteHit {
  std::string server;   // the server entry's name
  json::Value* routes;  // that entry's routes array (an array)
  json::Value* route;   // the site route (at any depth)
  json::Value* holder;  // the routes array holding the site route
  std::size_t depth;    // 0 when the site route is a route of the entry
};

/// Host names compared as Caddy compares them: ASCII letters in any case.
bool sameHost(std::string_view a, std::string_view b);
/// Whether a host matcher of `route` (any entry, any position) names
/// `domain`, compared case-insensitively.
bool namesHost(const json::Value& route, std::string_view domain);
/// True for a domain that is one leading "*." label and a domain.
bool isWildcard(std::string_view domain);
/// The site route of `domain`: the first route, in server order, routes in
/// order and nested routes before the next, whose host matcher names it.
std::optional<SiteHit> findSite(json::Value& tree, std::string_view domain);
/// The names of the site route other than `domain`, in configuration order,
/// each once.
std::vector<std::string> otherNames(const json::Value& route,
                                    std::string_view domain);
/// " (also serves: A, B)" for other names, else "".
std::string alsoServes(const std::vector<std::string>& names);

/// The request chain of `path` for the site: the resolver on the site's
/// server entry, host `domain`.
Chain siteChain(const SiteHit& site, std::string_view domain,
                std::string_view path);
/// Whether `step` runs inside the site route.
bool insideSite(const SiteHit& site, const Step& step);

/// Whether the route holds the step: its own handler, or one of a route
/// nested in it at any depth.
bool routeHolds(const json::Value& route, const Step& step);

/// Whether a request for `host` may reach a route: no matcher, or some match
/// entry whose host matcher (if any) takes `host`.
bool mayServeHost(const json::Value& route, std::string_view host);

/// A handler of one kind inside a site.
struct SiteHandler {
  const json::Value* handler;
  const json::Value* route;  // the route whose "handle" holds it
  std::string part;  // the nearest enclosing matcher but host ("/api/*");
                     // empty when it runs for the whole site
};
/// The handlers of `kind` inside the site route (its own "handle" and nested
/// subroutes at any depth, in configuration order) that a request for `host`
/// may reach.
std::vector<SiteHandler> siteHandlers(const json::Value& route,
                                      std::string_view host,
                                      std::string_view kind);

/// Reverse-proxy dials of the site route, in configuration order, each once.
std::vector<std::string> siteUpstreams(const json::Value& route,
                                       std::string_view host);
/// An authentication handler anywhere in the site.
bool siteHasAuth(const json::Value& route, std::string_view host);

/// "site not found: %s", the error of every tool that finds no site.
std::string siteNotFound(std::string_view domain);
/// "no reverse proxy found for: %s".
std::string noReverseProxy(std::string_view domain);
/// The refusal when a matcher decides: "cannot tell which handlers Caddy
/// runs for https://%s%s: that depends on a %s matcher; nothing was
/// changed".
std::string dependsOnMatcher(std::string_view domain, std::string_view path,
                             std::string_view matcher);
/// The matchers of a route but host, as errors name a part of a site
/// ("/api/*", "header matcher"); empty when it has none.
std::string describeMatch(const json::Value& route);

/// The editing road every site tool takes: fetch the tree, find the site
/// of `domain` (else "site not found: %s"), let edit(hit) change it in place
/// (its error ends the call with nothing written), and write that server
/// entry's routes back under the fetch's ETag. The result is the list of the
/// site route's other names.
template <class Edit>
Result<std::vector<std::string>> editSite(CaddyClient& client,
                                          const std::string& domain, Edit edit);

// Writing --------------------------------------------------------------------

/// The configuration path of a server entry's routes, the name as one
/// percent-encoded path segment (RFC 3986 unreserved characters pass, every
/// other byte becomes %XX); an error for a name the admin API cannot address
/// (one holding "/", or ".", "..", "").
Result<std::string> routesPath(std::string_view server);
/// Writes `routes` back to the server entry's routes, guarded by `etag`;
/// the error of routesPath, with nothing sent, for a name without a path.
Status writeRoutes(CaddyClient& client, const std::string& server,
                   const json::Value& routes, std::string_view etag);
/// Places a new site route. The server entry: the one listening on the http
/// app's https_port (443), else on its http_port (80), else among those
/// without listen addresses the first with routes, else the first; with none
/// of these, a new entry srvN (the first free N) listening on the HTTPS
/// port. In it, the route goes directly before the first route that would
/// catch the domain's requests (no matcher, or a host wildcard covering it).
/// "site already exists: %s (use update_upstream or remove_site)" when a
/// site route names the domain; nothing is written on any error.
Status placeNewSite(CaddyClient& client, const std::string& domain,
                    json::Value route);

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
/// A value of the tree as one to change: the resolver reads the tree it is
/// given, and the tools change that same tree.
inline json::Value& editable(const json::Value& v) {
  return const_cast<json::Value&>(v);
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

/// One record per name of every site route, in configuration order.
std::vector<SiteRecord> extractSitesFromConfig(const json::Value& config);
/// The route's handler objects, in order.
json::Array extractHandlers(const json::Value& route);
/// Every site record of the current configuration.
Result<std::vector<SiteRecord>> listSites(CaddyClient& client);

/// The texts of list_sites, get_site and caddy_status.
std::string siteListText(const std::vector<SiteRecord>& sites);
std::string siteText(const SiteRecord& site);
std::string statusText(const Result<std::vector<SiteRecord>>& sites);

// Templates ----------------------------------------------------------------

/// Reads the current tree and gives `use(snapshot, hit)` for the site route
/// of `domain`; "site not found: %s" when there is none.
template <class Use>
auto withSite(CaddyClient& client, const std::string& domain, Use use)
    -> decltype(use(std::declval<Snapshot&>(), std::declval<SiteHit&>())) {
  Result<Snapshot> tree = client.GetConfig();
  if (!tree.ok())
    return tree.takeError();
  std::optional<SiteHit> hit = findSite(tree->value, domain);
  if (!hit)
    return Error{siteNotFound(domain)};
  return use(*tree, *hit);
}

template <class Edit>
Result<std::vector<std::string>> editSite(CaddyClient& client,
                                          const std::string& domain,
                                          Edit edit) {
  return withSite(
      client, domain,
      [&](Snapshot& tree, SiteHit& hit) -> Result<std::vector<std::string>> {
        // Read first: an edit may move the route.
        std::vector<std::string> others = otherNames(*hit.route, domain);
        Status edited = edit(hit);
        if (!edited.ok())
          return edited.takeError();
        Status written =
            writeRoutes(client, hit.server, *hit.routes, tree.etag);
        if (!written.ok())
          return written.takeError();
        return others;
      });
}

}  // namespace routelark

#endif  // ROUTELARK_SITE_OPS_H_
