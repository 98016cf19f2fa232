#ifndef ROUTELARK_SITE_MODEL_H_
#define ROUTELARK_SITE_MODEL_H_

// The site of a name: every route, in every server entry, that can take a
// request for it, and the handlers Caddy can run for those requests on any
// path, method, header and scheme. A name is a site where a host matcher
// (at any depth) names it; the server entries that hold such a matcher are
// its places. Reads and edits go through the resolver on each place, so a
// handler no request of the name reaches is never shown and never changed.
// Edits happen in place in one fetched tree and go back as the changed
// server entries' routes, guarded by the fetch's ETag.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caddy_tree.h"
#include "client.h"
#include "json.h"
#include "resolver.h"
#include "result.h"
#include "route_match.h"

namespace routelark {

/// One server entry that serves the name.
struct SitePlace {
  std::string server;   // the server entry's name
  json::Value* routes;  // that entry's routes array
  bool https = true;    // the scheme its requests come in on
  /// When set, the only routes of the entry that may take the name's
  /// requests (indices in order); else every route is looked at.
  std::optional<std::vector<std::size_t>> only{};
};

/// A handler a request of the name can reach, where it was reached.
struct Reached {
  Step step;
  std::size_t place;  // index in Site::places
};

/// The site of one name in a fetched tree.
struct Site {
  std::string name;  // as asked
  /// The requests of hosts no host matcher names, instead of the name's.
  bool otherHost = false;
  std::vector<SitePlace> places;
  std::vector<bool> touched;  // per place: changed by the edit
  /// How the running Caddy compares names, as its configuration shows.
  MatchRules rules = MatchRules::kCurrent;
  /// Long host lists, provisioned once for every request of the call.
  std::shared_ptr<HostLists> hosts = std::make_shared<HostLists>();
  std::vector<std::string> shared;  // other names of the routes it changed

  /// The request for `path` on `place`; a plain GET unless `anyRequest`.
  Request request(const SitePlace& place, std::string_view path,
                  bool anyRequest) const;
  /// Every outcome of that request.
  std::vector<Chain> chains(const SitePlace& place, std::string_view path,
                            bool anyRequest) const;
  /// The paths that reach every part of the place for the name: "/" and a
  /// path taken from each path pattern the place's routes hold.
  std::vector<std::string> probes(const SitePlace& place) const;
  /// The handlers for which keep(handler) holds that some request of the
  /// name runs, each once, places in order and configuration order within.
  template <class Keep>
  std::vector<Reached> reachable(Keep keep) const;

  /// Whether the route's host matcher names this site's name.
  bool names(const json::Value& route) const;
  /// The innermost route around `step` (its own route included) that names
  /// the name, or null.
  const json::Value* siteRouteOf(const Step& step) const;
  /// The routes that name the name and sit in no other such route, places
  /// in order and configuration order within.
  /// With `place`, that place's alone.
  std::vector<json::Value*> ownRoutes(
      std::optional<std::size_t> place = std::nullopt) const;
  /// Puts `route` into a place's own routes array before its route at
  /// each index of `at` (the array's size: at its end), the last first.
  void insertTop(std::size_t place, std::vector<std::size_t> at,
                 const json::Value& route);
  /// Marks a place changed, and the route's other names as sharing the
  /// change.
  void touch(std::size_t place, const json::Value* route);
};

/// A reverse proxy that answers requests (not a forward_auth gate).
bool isSiteProxy(const json::Value& handler);

/// Which server entries a site takes as its places.
enum class Reach {
  kNamed,       // those where a host matcher names it
  kEveryEntry,  // those too that serve it by a route for every host
};

/// The site of `name`, or none when no host matcher names it.
std::optional<Site> findSite(json::Value& tree, std::string_view name,
                             Reach reach = Reach::kNamed);
/// The refusal when whether `name` is served depends on the running Caddy
/// converting Unicode host patterns to punycode, and no host list of the
/// configuration shows whether it does; empty when that decides nothing.
std::string conversionDecides(json::Value& tree, std::string_view name);
/// Whether a host matcher of `route` (any entry, any position) names
/// `name`, compared as Caddy compares hosts.
bool namesHost(const json::Value& route, std::string_view name,
               MatchRules rules = MatchRules::kCurrent);
/// The matching rules the configuration shows: a host list that a Caddy
/// converting names to punycode would have refused was loaded by one that
/// does not. Only names beyond plain ASCII are told apart by them.
MatchRules rulesOf(json::Value& tree);
/// Whether every request a route takes names one of its hosts: each match
/// entry has a host matcher. A route with an entry without one serves
/// every other host too.
bool hostBound(const json::Value& route);
/// The names of the route's host matchers other than `name`, in
/// configuration order, each once.
std::vector<std::string> otherNames(const json::Value& route,
                                    std::string_view name,
                                    MatchRules rules = MatchRules::kCurrent);
/// " (also serves: A, B)" for other names, else "".
std::string alsoServes(const std::vector<std::string>& names);
/// The matchers of a route but host, as errors name a part of a site
/// ("/api/*", "header matcher"); empty when it has none.
std::string describeMatch(const json::Value& route);
/// The nearest matchers but host around a step, as describeMatch gives
/// them; empty when it runs for every request of the site.
std::string partOf(const Step& step);

/// "site not found: %s", the error of every tool that finds no site.
std::string siteNotFound(std::string_view domain);
/// "no reverse proxy found for: %s".
std::string noReverseProxy(std::string_view domain);
/// The refusal when a matcher decides: "cannot tell which handlers Caddy
/// runs for https://%s%s: that depends on a %s matcher; nothing was
/// changed".
std::string dependsOnMatcher(std::string_view domain, std::string_view path,
                             std::string_view matcher);

/// The configuration path of a server entry's routes, the name as one
/// percent-encoded path segment; an error for a name the admin API cannot
/// address (one holding "/", or ".", "..", "").
Result<std::string> routesPath(std::string_view server);
/// Writes `routes` back to the server entry's routes, guarded by `etag`.
Status writeRoutes(CaddyClient& client, const std::string& server,
                   const json::Value& routes, std::string_view etag);

/// Reads the current tree and gives `use(snapshot, site)` for the site of
/// `domain`; `notFound` (by default "site not found: %s") when there is
/// none.
template <class Use>
auto withSite(CaddyClient& client, const std::string& domain, Use use,
              std::string notFound = {}, Reach reach = Reach::kNamed)
    -> decltype(use(std::declval<Snapshot&>(), std::declval<Site&>())) {
  Result<Snapshot> tree = client.GetConfig();
  if (!tree.ok())
    return tree.takeError();
  if (std::string unknown = conversionDecides(tree->value, domain);
      !unknown.empty())
    return Error{std::move(unknown)};
  std::optional<Site> site = findSite(tree->value, domain, reach);
  if (!site)
    return Error{notFound.empty() ? siteNotFound(domain) : std::move(notFound)};
  return use(*tree, *site);
}

/// Writes back the places an edit changed: one server entry's routes, or
/// the servers whole when it changed several, guarded by `etag`.
Status writeSite(CaddyClient& client, Snapshot& tree, const Site& site);

/// The editing road every site tool takes: fetch the tree, find the site
/// of `domain` (else "site not found: %s"), let edit(site) change it in
/// place (its error ends the call with nothing written), and write back
/// what it changed. The result: the other names of the routes it changed.
template <class Edit>
Result<std::vector<std::string>> editSite(CaddyClient& client,
                                          const std::string& domain, Edit edit,
                                          std::string notFound = {},
                                          Reach reach = Reach::kNamed) {
  return withSite(
      client, domain,
      [&](Snapshot& tree, Site& site) -> Result<std::vector<std::string>> {
        Status edited = edit(site);
        if (!edited.ok())
          return edited.takeError();
        Status written = writeSite(client, tree, site);
        if (!written.ok())
          return written.takeError();
        return site.shared;
      },
      std::move(notFound), reach);
}

/// Places a new site route. The server entry: the one listening on the http
/// app's https_port (443), else on its http_port (80), else among those
/// without listen addresses the first with routes, else the first; with none
/// of these, a new entry srvN (the first free N) listening on the HTTPS
/// port. In it, the route goes directly before the first route that would
/// catch the domain's requests (no matcher, or a host wildcard covering it).
/// "site already exists: %s (use update_upstream or remove_site)" when a
/// host matcher names the domain; nothing is written on any error.
Status placeNewSite(CaddyClient& client, const std::string& domain,
                    json::Value route);

template <class Keep>
std::vector<Reached> Site::reachable(Keep keep) const {
  std::vector<Reached> out;
  for (std::size_t p = 0; p < places.size(); ++p) {
    std::size_t first = out.size();
    for (const std::string& path : probes(places[p])) {
      for (const Chain& c : chains(places[p], path, true)) {
        for (const Step& s : c.steps) {
          if (s.kind != Step::Kind::kRun || !keep(*s.handler))
            continue;
          bool seen = false;
          for (std::size_t i = first; i < out.size() && !seen; ++i)
            seen = out[i].step.handler == s.handler;
          if (!seen)
            out.push_back(Reached{s, p});
        }
      }
    }
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first),
                     out.end(), [](const Reached& a, const Reached& b) {
                       return comesBefore(a.step, b.step);
                     });
  }
  return out;
}

}  // namespace routelark

#endif  // ROUTELARK_SITE_MODEL_H_
