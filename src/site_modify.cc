#include "site_modify.h"

#include <algorithm>

#include "format.h"
#include "site_shapes.h"
#include "validators.h"

namespace routelark {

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

Status updateUpstreamIn(Site& site, const std::string& upstream) {
  const std::string& domain = site.name;
  // On each place, the proxy a plain GET of "/" reaches.
  std::vector<Reached> chosen;
  for (std::size_t p = 0; p < site.places.size(); ++p) {
    const Reached* one = nullptr;
    std::vector<Reached> here;
    for (const Chain& c : site.chains(site.places[p], "/", false)) {
      if (c.cut)
        return Error{dependsOnMatcher(domain, "/", c.dependsOn)};
      const Step* r = c.responder();
      // A proxy outside the name's routes serves other hosts too.
      if (r == nullptr || !isSiteProxy(*r->handler) ||
          site.siteRouteOf(*r) == nullptr)
        continue;
      if (std::none_of(here.begin(), here.end(), [&](const Reached& x) {
            return x.step.handler == r->handler;
          }))
        here.push_back(Reached{*r, p});
      if (here.size() > 1)
        return Error{dependsOnMatcher(domain, "/", c.dependsOn)};
    }
    one = here.empty() ? nullptr : &here.front();
    if (one != nullptr)
      chosen.push_back(*one);
  }
  if (chosen.empty()) {
    std::vector<Reached> all = site.reachable(isSiteProxy);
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
  for (const Reached& r : chosen) {
    for (const std::string& dial : dialsOf(*r.step.handler)) {
      if (dial.find('{') != std::string::npos)
        return Error{
            formatText("the upstream of %s is chosen per request (%s), which "
                       "update_upstream does not rewrite; nothing was changed",
                       domain, dial)};
    }
  }
  for (const Reached& r : chosen) {
    editable(*r.step.handler)
        .set("upstreams", reverseProxyHandler(upstream)["upstreams"]);
    site.touch(r.place, site.siteRouteOf(r.step));
  }
  return okStatus();
}

namespace {

// Takes the name out of one route; true when the route has no name left.
bool dropName(json::Value& route, const std::string& domain, MatchRules rules) {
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

// True when a route of `routes`, at any depth, lost the name.
bool dropNameIn(json::Value& routes, const std::string& domain,
                MatchRules rules) {
  json::Array* list = routes.isArray() ? &routes.arr() : nullptr;
  if (list == nullptr)
    return false;
  bool changed = false, emptied = false;
  std::vector<bool> gone(list->size(), false);
  for (std::size_t i = 0; i < list->size(); ++i) {
    json::Value& route = (*list)[i];
    if (!route.isObject())
      continue;
    if (namesHost(route, domain, rules)) {
      changed = true;
      gone[i] = dropName(route, domain, rules);
      emptied = emptied || gone[i];
      if (gone[i])
        continue;
    }
    json::Array* handle = arrayIn(route, keys::kHandle);
    if (handle == nullptr)
      continue;
    for (json::Value& h : *handle) {
      json::Value* inner = subrouteRoutes(h);
      if (inner != nullptr)
        changed = dropNameIn(*inner, domain, rules) || changed;
    }
  }
  if (emptied) {
    std::size_t i = 0;
    routes = keepAllBut(*list, [&](const json::Value&) { return gone[i++]; });
  }
  return changed;
}

}  // namespace

void removeName(Site& site) {
  for (std::size_t p = 0; p < site.places.size(); ++p) {
    if (dropNameIn(*site.places[p].routes, site.name, site.rules))
      site.touch(p, nullptr);
  }
}

ToolOutcome handleAddSite(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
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
  Result<std::vector<std::string>> done =
      editSite(client, domain,
               [&](Site& site) { return updateUpstreamIn(site, *dial); });
  if (!done.ok())
    return done.takeError();
  return formatText("\u2705 Updated %s \u2192 %s", domain, upstream) +
         alsoServes(*done);
}

}  // namespace routelark
