#include "path_routes.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "format.h"
#include "validators.h"

namespace routelark {

namespace {

// The review domain used when REVIEW_DOMAIN is unset or empty.
constexpr const char* kDefaultReviewDomain = "wip.localhost";

// Removes the matching path routes of the first routes array, inside the
// site route, that holds one; false when none does.
bool dropPathRoutes(json::Value& route, std::string_view path) {
  json::Array* handle = arrayIn(route, keys::kHandle);
  if (handle == nullptr)
    return false;
  for (json::Value& h : *handle) {
    if (!h.isObject() || !isHandler(h, keys::kSubroute))
      continue;
    json::Value* routes = h.find(keys::kRoutes);
    if (routes == nullptr || !routes->isArray())
      continue;
    json::Array& list = routes->arr();
    if (std::any_of(list.begin(), list.end(), [&](const json::Value& r) {
          return isMatchingPathRoute(r, path);
        })) {
      *routes = keepAllBut(list, [&](const json::Value& r) {
        return isMatchingPathRoute(r, path);
      });
      return true;
    }
    for (json::Value& r : list) {
      if (r.isObject() && dropPathRoutes(r, path))
        return true;
    }
  }
  return false;
}

ToolOutcome addPathRoute(CaddyClient& client, const std::string& domain,
                         const std::string& path, const std::string& dial,
                         const std::string& successText) {
  Result<std::vector<std::string>> done =
      editSite(client, domain, [&](SiteHit& hit) {
        return insertPathRoute(hit, domain, path, pathRoute(path, dial));
      });
  if (!done.ok())
    return done.takeError();
  return successText + alsoServes(*done);
}

}  // namespace

std::string reviewDomain() {
  std::string env = environmentValue("REVIEW_DOMAIN").value_or("");
  return !env.empty() ? env : std::string(kDefaultReviewDomain);
}

json::Value pathRoute(const std::string& path, const std::string& upstream) {
  json::Array paths;
  paths.emplace_back(path + "/*");
  json::Value entry = json::Value::object();
  entry.set(keys::kPath, json::Value(std::move(paths)));
  json::Array match;
  match.push_back(std::move(entry));
  json::Array handle;
  handle.push_back(proxySubroute(upstream));

  json::Value route = handleRoute(std::move(handle));
  route.set(keys::kGroup, "group1");
  route.set(keys::kMatch, json::Value(std::move(match)));
  return route;
}

Status insertPathRoute(SiteHit& site, const std::string& domain,
                       const std::string& path, json::Value route) {
  json::Value* subroute = firstHandler(*site.route, keys::kSubroute);
  if (subroute == nullptr)
    return Error{formatText(
        "the site route of %s has no subroute to hold a path route; nothing "
        "was changed",
        domain)};
  json::Value* routes = subroute->find(keys::kRoutes);
  if (routes == nullptr || !routes->isArray())
    routes = &subroute->set(keys::kRoutes, json::Value::array());
  std::string probe = path + "/";
  Chain chain = siteChain(site, domain, probe);
  if (!chain.unknown.empty())
    return Error{dependsOnMatcher(domain, probe, chain.unknown)};
  json::Array& list = routes->arr();
  std::size_t at = list.size();
  if (chain.answered) {
    const Step& responder = chain.steps.back();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (routeHolds(list[i], responder)) {
        at = i;
        break;
      }
    }
  }
  if (at < list.size()) {
    // The adapter puts a site's pass-through handlers and its responder into
    // one route ({"handle":[authentication, reverse_proxy]}): the handlers
    // in front of the responder keep running first, and the path route goes
    // between them and it.
    const Step& responder = chain.steps.back();
    json::Array* handle = arrayIn(list[at], keys::kHandle);
    std::size_t k = 0;
    while (handle != nullptr && k < handle->size()) {
      const json::Value& h = (*handle)[k];
      bool leads = &h == responder.handler;
      for (const json::Value& r : h[keys::kRoutes].asArray()) {
        leads = leads ||
                (isHandler(h, keys::kSubroute) && routeHolds(r, responder));
      }
      if (leads)
        break;
      ++k;
    }
    if (handle != nullptr && k > 0 && k < handle->size()) {
      json::Array tail(std::make_move_iterator(handle->begin() +
                                               static_cast<std::ptrdiff_t>(k)),
                       std::make_move_iterator(handle->end()));
      handle->resize(k);
      json::Array inner;
      inner.push_back(std::move(route));
      inner.push_back(handleRoute(std::move(tail)));
      handle->push_back(subrouteHandler(std::move(inner)));
      return okStatus();
    }
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(route));
  return okStatus();
}

bool isMatchingPathRoute(const json::Value& route, std::string_view path) {
  // A rule that only passes the request on (a path-only header rule) is no
  // path route.
  if (!route.isObject() || !mayAnswer(route))
    return false;
  std::string p(path);
  for (const json::Value& entry : route[keys::kMatch].asArray()) {
    if (entry.find(keys::kHost) != nullptr)
      continue;
    for (const json::Value& pattern : entry[keys::kPath].asArray()) {
      const std::string& s = pattern.asString();
      for (const std::string& form : {p, p + "/*", p + "*", p + "/"}) {
        if (sameHost(s, form))
          return true;
      }
    }
  }
  return false;
}

ToolOutcome handleAddPathRoute(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string path = argString(args, "path");
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  Status valid =
      firstRefusal(validateSiteDomain(domain), validatePath(path), dial);
  if (!valid.ok())
    return valid.takeError();
  return addPathRoute(
      client, domain, path, *dial,
      formatText("\u2705 Added %s%s/* \u2192 %s", domain, path, upstream));
}

ToolOutcome handleRemovePathRoute(CaddyClient& client,
                                  const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string path = argString(args, "path");
  Status valid = firstRefusal(validateSiteDomain(domain), validatePath(path));
  if (!valid.ok())
    return valid.takeError();
  std::string notFound =
      formatText("site or path not found: %s/%s", domain, path);
  Result<std::vector<std::string>> done =
      editSite(client, domain, [&](SiteHit& hit) {
        return dropPathRoutes(*hit.route, path) ? okStatus()
                                                : Status(Error{notFound});
      });
  if (!done.ok()) {
    return done.error() == siteNotFound(domain) ? Error{notFound}
                                                : done.takeError();
  }
  return formatText("\u2705 Removed %s%s/*", domain, path) + alsoServes(*done);
}

ToolOutcome handleAddWipEnvironment(CaddyClient& client,
                                    const json::Value& args) {
  std::string project = argString(args, "project");
  Result<std::int64_t> port = argPort(args, "port");
  if (!port.ok())
    return port.takeError();
  std::string domain = reviewDomain();
  std::string path = formatText("/%s/wip", project);
  std::string upstream =
      formatText("%s:%d", kLoopbackHost, static_cast<long long>(*port));
  return addPathRoute(client, domain, path, upstream,
                      formatText("\u2705 Added WIP https://%s%s/* \u2192 %s",
                                 domain, path, upstream));
}

}  // namespace routelark
