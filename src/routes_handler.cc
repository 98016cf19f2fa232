/*
 * Turns a Caddy configuration into site records and those into the tools' texts.
 * extractSitesFromConfig works in two passes: the first indexes each server entry's routes by host
 * and gathers the names, the second builds a Site per name, narrowed to the routes that may take
 * it, and has describeSite ask what is reachable. The tools for one site go through withSite
 * instead and work on the Site it hands them. Errors pass up unchanged through takeError.
 */
#include "routes_handler.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "format.h"

namespace routelark {

namespace {

// Keeps the order of first appearance and drops empty and repeated dials. `out` may already hold
// the dials of other proxies, since describeSite passes the same vector for every proxy reached.
void collectDials(const json::Value& proxy, std::vector<std::string>& out) {
  for (const json::Value& up : proxy["upstreams"].asArray()) {
    const std::string& dial = up["dial"].asString();
    if (!dial.empty() && std::find(out.begin(), out.end(), dial) == out.end())
      out.push_back(dial);
  }
}

// Where the names of one server entry's routes are: the routes of the
// entry that may take any host, those whose host patterns hold a wildcard
// or a placeholder, and per plain name the routes that give it.
struct ServerIndex {
  std::string server;
  // Points into the configuration tree, which must outlive the index; null when the entry has no
  // routes.
  json::Value* routes = nullptr;
  bool https = true;
  // A route stands in at most one of these two, but may stand in `exact` as well: the hosts
  // "*.x.com" and "a.com" put it in both `wild` and `exact`.
  std::vector<std::size_t> always, wild;
  // Keyed by hostKey, so a lookup needs a host in that same form.
  std::unordered_map<std::string, std::vector<std::size_t>> exact;
};

void indexTopRoute(const json::Value& route, std::size_t i, ServerIndex& idx,
                   MatchRules rules) {
  const json::Array& match = route[keys::kMatch].asArray();
  bool always = match.empty(), wild = false;
  for (const json::Value& entry : match) {
    const json::Value* hosts = entry.find(keys::kHost);
    if (hosts == nullptr || !hosts->isArray()) {
      // Entries are ORed, so one object without a host list opens the route to any host. An entry
      // that is no object matches nothing and opens nothing.
      always = always || entry.isObject();
      continue;
    }
    for (const json::Value& h : hosts->asArray()) {
      const std::string& p = h.asString();
      if (p.find_first_of("*{") != std::string::npos) {
        wild = true;
        continue;
      }
      std::vector<std::size_t>& at = idx.exact[hostKey(p, rules)];
      // Looking at the last index is enough, because a route's names are all added before the next
      // route's: a name given twice in route 3 is noted once.
      if (at.empty() || at.back() != i)
        at.push_back(i);
    }
  }
  // `always` wins over `wild`, since such a route is a candidate for every host without testing
  // its patterns.
  if (always)
    idx.always.push_back(i);
  else if (wild)
    idx.wild.push_back(i);
}

// The routes of the entry that may take `name`'s requests, in order.
std::vector<std::size_t> candidates(const ServerIndex& idx,
                                    const Request& req) {
  std::vector<std::size_t> out = idx.always;
  const json::Array& list = idx.routes->asArray();
  for (std::size_t i : idx.wild) {
    // Only a sure refusal drops a route; an undecided one stays, so that the resolver can fork on
    // it.
    if (matchRoute(list[i], req, nullptr) != Match::kNo)
      out.push_back(i);
  }
  auto own = idx.exact.find(req.host);
  if (own != idx.exact.end())
    out.insert(out.end(), own->second.begin(), own->second.end());
  // A wildcard request covers the plain names within it, so for "*.x.com" the routes that give
  // a.x.com belong here too.
  if (req.wildcard) {
    for (const auto& [name, at] : idx.exact) {
      if (hostMatches(req.host, name, req.rules))
        out.insert(out.end(), at.begin(), at.end());
    }
  }
  // The sources come one after another and the map has no order, while the walk needs route
  // indices in order, each once. With {0, 4} from `always` and {2, 4} from `exact` the result is
  // {0, 2, 4}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Two addresses ":80" and ":443" read ":80, :443"; an entry without any shows its own name.
std::string listenText(const json::Value& server, const std::string& name) {
  std::string out;
  for (const json::Value& a : server[keys::kListen].asArray())
    out += (out.empty() ? "" : ", ") + a.asString();
  return out.empty() ? name : out;
}

}  // namespace

// Appends to rec.upstreams without clearing it, so the record should come in with none; hasAuth is
// overwritten.
void describeSite(const Site& site, SiteRecord& rec) {
  for (const Reached& r : site.reachable(isSiteProxy))
    collectDials(*r.step.handler, rec.upstreams);
  rec.hasAuth = !site.reachable([](const json::Value& h) {
                       return isHandler(h, keys::kAuthentication);
                     })
                     .empty();
}

std::vector<SiteRecord> extractSitesFromConfig(const json::Value& config) {
  std::vector<SiteRecord> out;
  json::Value& tree = editable(config);
  json::Value* servers = serversIn(tree);
  if (servers == nullptr)
    return out;
  long httpPort = portOption(tree, "http_port", 80);
  long httpsPort = portOption(tree, "https_port", 443);
  std::vector<ServerIndex> index;
  // Shared by all the sites below, so a long host list is prepared once for the whole call and not
  // once per name.
  auto hosts = std::make_shared<HostLists>();
  MatchRules rules = rulesOf(tree);
  // Each name once, compared as Caddy compares hosts, with the entries
  // that give it.
  std::unordered_map<std::string, std::size_t> seen;
  // Keeps the spelling met first; `seen` maps the comparable form to the position here.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> names;
  std::vector<std::size_t> namesUpTo;  // per entry: names met so far
  for (json::MemberRef m : servers->members()) {
    json::Value* routes = m.value.find(keys::kRoutes);
    ServerIndex idx;
    idx.server = m.key;
    idx.routes = routes;
    // False only when the entry listens on the HTTP port and not on the HTTPS port. With the
    // default ports, ":80" alone gives false, while ":80" with ":443", or ":8443" alone, gives
    // true.
    idx.https =
        !(listensOn(m.value, httpPort) && !listensOn(m.value, httpsPort));
    // The number this entry gets when it is pushed below. Entries without routes are pushed too,
    // which keeps `index` in step with the members of `servers`.
    std::size_t s = index.size();
    if (routes != nullptr && routes->isArray()) {
      forEachRoute(*routes, [&](const RouteAt& at) {
        // Only top routes are indexed, as a place's `only` holds indices into the outer array.
        // Names given in nested routes still count as sites.
        if (at.depth == 0)
          indexTopRoute(at.route, at.index, idx, rules);
        for (const json::Value& entry : at.route[keys::kMatch].asArray()) {
          for (const json::Value& h : entry[keys::kHost].asArray()) {
            const std::string& name = h.asString();
            if (name.empty())
              continue;
            auto [it, fresh] = seen.emplace(hostKey(name, rules), names.size());
            if (fresh)
              names.push_back({name, {}});
            std::vector<std::size_t>& in = names[it->second].second;
            // `s` only grows, so the last element tells whether this entry is already noted for
            // the name.
            if (in.empty() || in.back() != s)
              in.push_back(s);
          }
        }
        return true;
      });
    }
    index.push_back(std::move(idx));
    namesUpTo.push_back(names.size());
  }
  // Named sites first, then each entry that answers every other host.
  std::vector<SiteRecord> others;
  std::size_t next = 0;
  for (std::size_t s = 0; s < index.size(); ++s) {
    // `next` carries over from entry to entry, so each name is described once, at the entry where
    // it was first met. With namesUpTo {2, 2, 5}, entry 0 yields names 0 and 1, entry 1 none and
    // entry 2 names 2 to 4. The first pass must be complete by now, because a name's places may
    // include later entries.
    for (; next < namesUpTo[s]; ++next) {
      Site site;
      site.hosts = hosts;
      site.rules = rules;
      site.name = names[next].first;
      for (std::size_t at : names[next].second) {
        const ServerIndex& idx = index[at];
        SitePlace place{idx.server, idx.routes, idx.https};
        place.only = candidates(idx, site.request(place, "/", true));
        site.places.push_back(std::move(place));
      }
      // One flag per place, so this has to follow the loop that fills the places.
      site.touched.assign(site.places.size(), false);
      SiteRecord rec;
      rec.domain = site.name;
      describeSite(site, rec);
      out.push_back(std::move(rec));
    }
    // A route without a host matcher answers every other host.
    const ServerIndex& idx = index[s];
    if (idx.always.empty())
      continue;
    Site site;
    site.hosts = hosts;
    site.rules = rules;
    site.otherHost = true;
    site.places.push_back(
        SitePlace{idx.server, idx.routes, idx.https, idx.always});
    site.touched.assign(1, false);
    // An entry whose open routes only pass requests on, such as one that just sets headers,
    // answers no other host and gets no record.
    if (site.reachable([](const json::Value& h) { return !passesOn(h); })
            .empty())
      continue;
    SiteRecord rec;
    rec.domain = listenText(servers->asObject()[s].value, idx.server) +
                 " (every other host)";
    rec.server = idx.server;
    describeSite(site, rec);
    others.push_back(std::move(rec));
  }
  for (SiteRecord& rec : others) out.push_back(std::move(rec));
  return out;
}

Result<std::vector<SiteRecord>> listSites(CaddyClient& client) {
  Result<Snapshot> tree = client.GetConfig();
  if (!tree.ok())
    return tree.takeError();
  // The records hold their own strings, so they stay valid after the snapshot is gone.
  return extractSitesFromConfig(tree->value);
}

Result<SiteRecord> getSite(CaddyClient& client, const std::string& domain) {
  return withSite(
      client, domain, [&](Snapshot&, Site& site) -> Result<SiteRecord> {
        SiteRecord rec;
        // The name as the caller gave it, which may be spelled differently from the configuration.
        rec.domain = domain;
        for (const SitePlace& p : site.places)
          rec.server += (rec.server.empty() ? "" : ", ") + p.server;
        for (const json::Value* route : site.ownRoutes()) {
          // Takes the handlers as they stand in the route: a subroute is listed as one handler and
          // not unfolded. They are copied, so the tree is still whole for describeSite.
          for (const json::Value& h : (*route)[keys::kHandle].asArray()) {
            if (h.isObject())
              rec.handlers.push_back(h);
          }
        }
        describeSite(site, rec);
        return rec;
      });
}

std::string siteListText(const std::vector<SiteRecord>& sites) {
  if (sites.empty())
    return "No sites configured\n";
  std::string out;
  for (const SiteRecord& s : sites) {
    out += formatText("\U0001F4CD %s\n", s.domain);
    if (!s.upstreams.empty())
      out += formatText("   \u2192 %v\n", s.upstreams);
    if (s.hasAuth)
      out += "   \U0001F512 Auth enabled\n";
    out += "\n";
  }
  return out;
}

std::string siteText(const SiteRecord& site) {
  // Stays a default value when there are no handlers, rather than becoming an empty array.
  json::Value handlers;
  if (!site.handlers.empty())
    handlers = json::Value(site.handlers);
  return formatText(
      "Domain: %s\nServer: %s\nUpstreams: %v\nAuth: %v\nHandlers: %s\n",
      site.domain, site.server, site.upstreams, site.hasAuth,
      json::toIndented(handlers));
}

std::string statusText(const Result<std::vector<SiteRecord>>& sites) {
  // ok() must be tested first, since answered() and error() read the error and would throw on a
  // result that holds a value. A refusal from Caddy is told apart from no answer at all.
  if (!sites.ok() && sites.answered())
    return formatText("\u274C Caddy answered with an error: %v", sites.error());
  if (!sites.ok())
    return formatText("\u274C Caddy unreachable: %v", sites.error());
  return formatText("\u2705 Caddy running (%d sites configured)",
                    sites->size());
}

ToolOutcome handleListSites(CaddyClient& client, const json::Value&) {
  Result<std::vector<SiteRecord>> sites = listSites(client);
  if (!sites.ok())
    return sites.takeError();
  return siteListText(*sites);
}

ToolOutcome handleGetSite(CaddyClient& client, const json::Value& args) {
  Result<SiteRecord> site = getSite(client, argString(args, "domain"));
  if (!site.ok())
    return site.takeError();
  return siteText(*site);
}

ToolOutcome handleGetSiteRoutes(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  return withSite(client, domain, [&](Snapshot&, Site& site) -> ToolOutcome {
    std::vector<json::Value*> routes = site.ownRoutes();
    json::Value shown;
    if (routes.size() == 1) {
      // Moving empties the route inside the snapshot's tree, so nothing after this may read the
      // site's routes. One route is shown as the object itself; several, or none, are shown as an
      // array.
      shown = std::move(*routes.front());
    } else {
      json::Array all;
      for (json::Value* r : routes) all.push_back(std::move(*r));
      shown = json::Value(std::move(all));
    }
    // The JSON is appended after formatting, so a percent sign in it is not read as a format
    // directive.
    return formatText("Routes for %s:\n\n", domain) + json::toIndented(shown);
  });
}

}  // namespace routelark
