/*
 * Adds a reverse-proxy site, removes one, or gives one a new upstream. Adding builds a complete
 * route and leaves its placement to placeNewSite. Removal and upstream changes run as callbacks of
 * editSite, which fetches the tree, passes in the Site and writes back only when the callback
 * returns no error. The callbacks edit that fetched tree in place and report what they changed
 * through the Site, so a changed place that is not reported there would not be written.
 */
#include "site_modify.h"

#include <algorithm>

#include "format.h"
#include "site_shapes.h"
#include "validators.h"

namespace routelark {

// siteRoute adds the host match and "terminal": true, so a request for the name ends here instead
// of going on to later routes that might also match.
json::Value canonicalSiteRoute(const std::string& domain,
                               const std::string& upstream) {
  json::Array handle;
  handle.push_back(proxySubroute(upstream));
  return siteRoute(domain, std::move(handle));
}

namespace {

std::vector<std::string> dialsOf(const json::Value& proxy) {
  std::vector<std::string> dials;
  for (const json::Value& up : proxy["upstreams"].asArray())
    dials.push_back(up["dial"].asString());
  return dials;
}

}  // namespace

// Works in two phases: every refusal is decided while the tree is still unchanged, then the edits
// run.
Status updateUpstreamIn(Site& site, const std::string& upstream) {
  const std::string& domain = site.name;
  // On each place, the proxy a plain GET of "/" reaches.
  std::vector<Reached> chosen;
  for (std::size_t p = 0; p < site.places.size(); ++p) {
    const Reached* one = nullptr;
    std::vector<Reached> here;
    for (const Chain& c : site.chains(site.places[p], "/", false)) {
      // One undecidable outcome refuses the whole edit, even when another outcome has already
      // found a proxy.
      if (c.cut)
        return Error{dependsOnMatcher(domain, "/", c.dependsOn)};
      const Step* r = c.responder();
      // An outcome answered by something other than a proxy is passed over, not refused.
      if (r == nullptr || !isSiteProxy(*r->handler))
        continue;
      // Proxies are compared by address: outcomes ending in A and A count as one proxy, while A
      // and B leave the choice to a matcher and are refused below.
      if (std::none_of(here.begin(), here.end(), [&](const Reached& x) {
            return x.step.handler == r->handler;
          }))
        here.push_back(Reached{*r, p});
      if (here.size() > 1)
        return Error{dependsOnMatcher(domain, "/", c.dependsOn)};
    }
    one = here.empty() ? nullptr : &here.front();
    // A place without a proxy for "/" adds nothing. If the HTTPS entry proxies and the HTTP entry
    // only redirects, just the first is changed.
    if (one != nullptr)
      chosen.push_back(*one);
  }
  if (chosen.empty()) {
    std::vector<Reached> all = site.reachable(isSiteProxy);
    // Drops proxies reached only through routes that do not name the site. Whatever is chosen here
    // therefore lies in a route of the name, and the copying step below passes over it.
    std::erase_if(all, [&](const Reached& r) {
      return site.siteRouteOf(r.step) == nullptr;
    });
    if (all.empty())
      return Error{noReverseProxy(domain)};
    if (all.size() > 1) {
      std::string list;
      for (const Reached& h : all) {
        std::string part = partOf(h.step);
        list += formatText("%s%v for %s", list.empty() ? "" : "; ",
                           dialsOf(*h.step.handler),
                           part.empty() ? "every request" : part);
      }
      return Error{formatText(
          "no reverse proxy of %s serves /, and it has %d, so which to change "
          "is unclear: %s; nothing was changed",
          domain, all.size(), list)};
    }
    chosen = all;
  }
  // All chosen proxies are checked before any is changed, so one placeholder dial on one place
  // refuses the edit for every place.
  for (const Reached& r : chosen) {
    for (const std::string& dial : dialsOf(*r.step.handler)) {
      if (dial.find('{') != std::string::npos)
        return Error{
            formatText("the upstream of %s is chosen per request (%s), which "
                       "update_upstream does not rewrite; nothing was changed",
                       domain, dial)};
    }
  }
  // A proxy outside the name's routes serves other hosts too: the name
  // gets a copy of its route of its own, in front of it, whose proxy is
  // the one to change. Only a route of the server entry can be copied so.
  std::vector<std::vector<std::size_t>> tops(site.places.size());
  // Both vectors are indexed by place. A place that needs no copy keeps an empty index list.
  std::vector<json::Value> copies(site.places.size());
  for (const Reached& r : chosen) {
    if (site.siteRouteOf(r.step) != nullptr)
      continue;
    // The index recorded below is a position in the server entry's own array, so a nested route
    // cannot use it. The second test holds each place to the one copy it has room for.
    if (!r.step.outer.empty() || !tops[r.place].empty())
      return Error{formatText(
          "the proxy that serves / for %s serves other hosts too, inside a "
          "route of theirs; nothing was changed",
          domain)};
    json::Value copy = *r.step.route;
    json::Value& handler = handleArray(copy)[r.step.slot];
    // Only the upstreams are replaced; the copied proxy keeps its other settings.
    handler.set("upstreams", reverseProxyHandler(upstream)["upstreams"]);
    json::Array match;
    // Each entry keeps its other matchers and is narrowed to this name: for a.test,
    // {"method":["GET"]} gains "host":["a.test"], and a host list already present is replaced.
    for (const json::Value& entry : (*r.step.route)[keys::kMatch].asArray()) {
      json::Value own = entry.isObject() ? entry : json::Value::object();
      own.set(keys::kHost, json::Value(json::Array{domain}));
      match.push_back(std::move(own));
    }
    // A route without match entries takes every request, so the copy needs an entry of its own to
    // stay limited to the name.
    if (match.empty())
      match.push_back(json::Value(json::Object{
          json::Member{std::string(keys::kHost), json::Array{domain}}}));
    copy.set(keys::kMatch, json::Value(std::move(match)));
    copies[r.place] = std::move(copy);
    tops[r.place].push_back(r.step.index);
  }
  for (const Reached& r : chosen) {
    if (site.siteRouteOf(r.step) == nullptr)
      continue;
    editable(*r.step.handler)
        .set("upstreams", reverseProxyHandler(upstream)["upstreams"]);
    site.touch(r.place, site.siteRouteOf(r.step));
  }
  // Inserting can move the routes that the steps in chosen point into, so it comes after their
  // last use.
  for (std::size_t p = 0; p < tops.size(); ++p)
    site.insertTop(p, tops[p], copies[p]);
  return okStatus();
}

namespace {

// Takes the name out of one route; true when the route has no name left.
bool dropName(json::Value& route, const std::string& domain, MatchRules rules) {
  // With a.test removed, hosts ["a.test","b.test"] become ["b.test"] and the route stays. With
  // ["a.test"] alone the entry goes too, and the result is true: the caller must then erase the
  // route, since an empty match would take every request.
  json::Array* match = arrayIn(route, keys::kMatch);
  if (match == nullptr)
    return false;
  bool touched = false;
  for (json::Value& entry : *match) {
    json::Array* hosts =
        entry.isObject() ? arrayIn(entry, keys::kHost) : nullptr;
    if (hosts == nullptr)
      continue;
    std::size_t before = hosts->size();
    hosts->erase(std::remove_if(hosts->begin(), hosts->end(),
                                [&](const json::Value& h) {
                                  return sameName(h.asString(), domain, rules);
                                }),
                 hosts->end());
    touched = touched || hosts->size() != before;
  }
  // A route that never held the name is left exactly as it was.
  if (!touched)
    return false;
  // An entry left without hosts goes: {"host":[]} would match nothing, and
  // taking the member out would leave an entry that matches every request.
  match->erase(std::remove_if(match->begin(), match->end(),
                              [](const json::Value& e) {
                                const json::Value* h = e.find(keys::kHost);
                                return h != nullptr && h->isArray() &&
                                       h->asArray().empty();
                              }),
               match->end());
  // The route goes with its last name.
  return std::none_of(match->begin(), match->end(), [](const json::Value& e) {
    return !e[keys::kHost].asArray().empty();
  });
}

// True when a route of `routes`, at any depth, lost the name. Routes left
// without a name go, the last first so the indices before stay; an
// emptied array becomes null.
bool dropNameIn(json::Value& routes, const std::string& domain,
                MatchRules rules) {
  bool changed = false;
  std::vector<std::pair<json::Value*, std::size_t>> gone;
  forEachRoute(routes, [&](const RouteAt& at) {
    if (!namesHost(at.route, domain, rules))
      return true;
    changed = true;
    if (!dropName(at.route, domain, rules))
      return true;
    // Only noted here, because erasing during the walk would shift the array being walked.
    gone.emplace_back(&at.holder, at.index);
    return false;
  });
  // With indices 1 and 3 of one array, erasing 3 first leaves 1 valid; the other way round, 3
  // would have become 2.
  for (auto g = gone.rbegin(); g != gone.rend(); ++g) {
    json::Array& list = g->first->arr();
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(g->second));
    // placeNewSite accepts such a null and puts a new array in its place.
    if (list.empty())
      *g->first = json::Value();
  }
  return changed;
}

}  // namespace

void removeName(Site& site) {
  for (std::size_t p = 0; p < site.places.size(); ++p) {
    // Passing no route to touch marks the place for writing without naming other hosts as sharing
    // the change.
    if (dropNameIn(*site.places[p].routes, site.name, site.rules))
      site.touch(p, nullptr);
  }
}

ToolOutcome handleAddSite(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  // Both arguments are checked before Caddy is contacted, and *dial is read only after this has
  // passed.
  Status valid = firstRefusal(validateDomain(domain), dial);
  if (!valid.ok())
    return valid.takeError();
  return textOnSuccess(
      placeNewSite(client, domain, canonicalSiteRoute(domain, *dial)),
      formatText("\u2705 Added %s \u2192 %s", domain, upstream));
}

ToolOutcome handleRemoveSite(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  Result<std::vector<std::string>> done =
      editSite(client, domain, [&](Site& site) {
        removeName(site);
        return okStatus();
      });
  if (!done.ok())
    return done.takeError();
  return formatText("\u2705 Removed %s", domain);
}

ToolOutcome handleUpdateUpstream(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  if (!dial.ok())
    return dial.takeError();
  // kEveryEntry also takes in server entries that serve the name only through a route for every
  // host; updateUpstreamIn gives the name its own copy there.
  Result<std::vector<std::string>> done = editSite(
      client, domain, [&](Site& site) { return updateUpstreamIn(site, *dial); },
      {}, Reach::kEveryEntry);
  if (!done.ok())
    return done.takeError();
  return formatText("\u2705 Updated %s \u2192 %s", domain, upstream) +
         alsoServes(*done);
}

}  // namespace routelark
