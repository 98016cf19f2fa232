#include "site_modify.h"

#include <algorithm>

#include "format.h"
#include "validators.h"

namespace routelark {

json::Value canonicalSiteRoute(const std::string& domain,
                               const std::string& upstream) {
  json::Array handle;
  handle.push_back(proxySubroute(upstream));
  return siteRoute(domain, std::move(handle));
}

Status updateUpstreamIn(SiteHit& site, const std::string& domain,
                        const std::string& upstream) {
  Chain chain = siteChain(site, domain, "/");
  const json::Value* proxy = nullptr;
  if (chain.answered &&
      isHandler(*chain.steps.back().handler, keys::kReverseProxy) &&
      insideSite(site, chain.steps.back())) {
    proxy = chain.steps.back().handler;
  }
  if (proxy == nullptr) {
    std::vector<SiteHandler> all =
        siteHandlers(*site.route, domain, keys::kReverseProxy);
    if (all.empty())
      return Error{noReverseProxy(domain)};
    if (all.size() == 1) {
      // Whatever serves "/", this one is the site's proxy.
      proxy = all.front().handler;
    } else if (!chain.unknown.empty()) {
      return Error{dependsOnMatcher(domain, "/", chain.unknown)};
    } else {
      std::string list;
      for (const SiteHandler& h : all) {
        std::vector<std::string> dials;
        for (const json::Value& up : (*h.handler)["upstreams"].asArray())
          dials.push_back(up["dial"].asString());
        list += formatText("%s%v for %s", list.empty() ? "" : "; ", dials,
                           h.part.empty() ? "every request" : h.part);
      }
      return Error{formatText(
          "no reverse proxy of %s serves /, and it has %d, so which to change "
          "is unclear: %s; nothing was changed",
          domain, all.size(), list)};
    }
  }
  editable(*proxy).set("upstreams", reverseProxyHandler(upstream)["upstreams"]);
  return okStatus();
}

namespace {

// Takes the name out of one route; true when the route has no name left.
bool dropName(json::Value& route, const std::string& domain) {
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
                                  return sameHost(h.asString(), domain);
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

void dropNameIn(json::Value& routes, const std::string& domain) {
  json::Array* list = routes.isArray() ? &routes.arr() : nullptr;
  if (list == nullptr)
    return;
  bool emptied = false;
  std::vector<bool> gone(list->size(), false);
  for (std::size_t i = 0; i < list->size(); ++i) {
    json::Value& route = (*list)[i];
    if (!route.isObject())
      continue;
    if (namesHost(route, domain)) {
      gone[i] = dropName(route, domain);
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
        dropNameIn(*inner, domain);
    }
  }
  if (!emptied)
    return;
  std::size_t i = 0;
  routes = keepAllBut(*list, [&](const json::Value&) { return gone[i++]; });
}

}  // namespace

void removeName(SiteHit& site, const std::string& domain) {
  dropNameIn(*site.routes, domain);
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
      editSite(client, domain, [&](SiteHit& hit) {
        removeName(hit, domain);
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
  Result<std::vector<std::string>> done = editSite(
      client, domain,
      [&](SiteHit& hit) { return updateUpstreamIn(hit, domain, *dial); });
  if (!done.ok())
    return done.takeError();
  return formatText("\u2705 Updated %s \u2192 %s", domain, upstream) +
         alsoServes(*done);
}

}  // namespace routelark
